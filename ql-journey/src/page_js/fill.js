function fill(v) {
  var el = this.nodeType === 1 ? this : this.parentElement;
  if (!el) return 'not-editable';
  if (el.scrollIntoView) el.scrollIntoView({ block: 'center', inline: 'center' });
  if (el.focus) el.focus();
  var tag = (el.localName || '').toLowerCase();
  if (tag === 'select') {
    el.value = v;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
    return 'done';
  }
  if (tag === 'input' || tag === 'textarea') {
    if (el.readOnly || el.disabled) return 'not-editable';
    if (el.select) el.select();
    return 'type';
  }
  if (el.isContentEditable) {
    var range = document.createRange();
    range.selectNodeContents(el);
    var sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    return 'type';
  }
  return 'not-editable';
}
