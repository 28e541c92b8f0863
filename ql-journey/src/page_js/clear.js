function clear() {
  var el = this.nodeType === 1 ? this : this.parentElement;
  if (!el) return false;
  if (el.focus) el.focus();
  var tag = (el.localName || '').toLowerCase();
  if (tag === 'input' || tag === 'textarea') {
    var d = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value');
    if (d && d.set) d.set.call(el, ''); else el.value = '';
  } else if (el.isContentEditable) {
    el.textContent = '';
  } else {
    return false;
  }
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
  return true;
}
