function () {
  const e = this.nodeType === Node.ELEMENT_NODE ? this : this.parentElement;
  if (!e || !e.isConnected) return false;
  const s = getComputedStyle(e);
  if (s.visibility === 'hidden' || s.visibility === 'collapse' || s.display === 'none') return false;
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
}
