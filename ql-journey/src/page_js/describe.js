function () {
  const e = this.nodeType === Node.ELEMENT_NODE ? this : this.parentElement;
  if (!e) return { tag: '', text: '' };
  let t = e.innerText;
  if (!t) t = e.textContent || '';
  return { tag: e.tagName.toLowerCase(), text: t.replace(/\s+/g, ' ').trim().slice(0, 200) };
}
