function readText() {
  var el = this.nodeType === 1 ? this : this.parentElement;
  if (!el) return '';
  var tag = (el.localName || '').toLowerCase();
  if (tag === 'input' || tag === 'textarea') {
    return String(el.type || '').toLowerCase() === 'password' ? '' : String(el.value);
  }
  var t = el.innerText;
  if (!t) t = el.textContent;
  if (!t) t = '';
  return String(t).slice(0, 65536);
}
