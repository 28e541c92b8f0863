// Run on the field after the value was typed into it, with the value: tells the page the
// field changed and reads it back. A field may shape what it is given (upper case, a mask, a
// length limit), so it took the text unless it stayed empty or as it was; an editor that
// draws what it was given a frame later is looked at once more then. Answers "done", or
// { refused, form } naming the field.
async function typed(v) {
  var el = this.nodeType === 1 ? this : this.parentElement;
  if (!el) return 'done';
  el.dispatchEvent(new Event('change', { bubbles: true }));
  var key = Symbol.for('ql-fill-before');
  var before = el[key];
  delete el[key];
  var tag = (el.localName || '').toLowerCase();
  var field = tag === 'input' || tag === 'textarea';
  var took = function () {
    var now = field ? String(el.value) : String(el.innerText || '');
    if (now === v) return true;
    var empty = field ? now === '' : now.trim() === '';
    var kept = now === before && !String(v).toLowerCase().startsWith(now.toLowerCase());
    return !empty && !kept;
  };
  if (took()) return 'done';
  var win = el.ownerDocument.defaultView;
  if (win) {
    await new Promise(function (done) {
      win.requestAnimationFrame(done);
      win.setTimeout(done, 100);
    });
    if (took()) return 'done';
  }
  var type = tag === 'input' ? String(el.type || 'text').toLowerCase() : '';
  return { refused: field ? type || tag : 'editable', form: type === 'number' ? 'a number' : '' };
}
