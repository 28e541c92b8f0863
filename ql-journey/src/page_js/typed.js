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
  var fold = function (t) { return String(t).toLowerCase().replace(/[^\p{L}\p{N}]/gu, ''); };
  var took = function () {
    var now = field ? String(el.value) : String(el.innerText || '');
    if (now === v) return true;
    if (field ? now === '' : now.trim() === '') return false;
    if (now !== before) return true;
    // Left as it was: taken only if it held the value already, as its mask or case shows
    // it, or is full to its length limit with the part of the value that fits.
    if (fold(v) !== '' && fold(now) === fold(v)) return true;
    var max = field ? el.maxLength : -1;
    return max >= 0 && now.length >= max && String(v).toLowerCase().startsWith(now.toLowerCase());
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
