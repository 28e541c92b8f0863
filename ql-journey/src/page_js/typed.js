// Run on the field with the value as the value is typed into it, and `landed` once the text
// is known to be in: waits to hear the text arrive, tells the page the field changed and
// reads it back. A field may shape what it is given (upper case, a mask, a length limit), so
// it took the text unless it stayed empty or as it was; an editor that draws what it was
// given a frame later is looked at once more then. Answers "done", { refused, form } naming
// the field, or "unheard" when no input was heard a while after the call (run it again with
// `landed` once the text is in).
async function typed(v, landed) {
  var el = this.nodeType === 1 ? this : this.parentElement;
  if (!el) return 'done';
  var win = el.ownerDocument.defaultView;
  var key = Symbol.for('ql-fill-before');
  var before = el[key];
  var tag = (el.localName || '').toLowerCase();
  var field = tag === 'input' || tag === 'textarea';
  var held = function () { return field ? String(el.value) : String(el.innerText || ''); };
  var heard = Symbol.for('ql-fill-arrival');
  var arrival = el[heard];
  // A field that changed has had its text, whether or not a listener let the event be heard.
  if (arrival && !arrival.seen && !landed && held() === before) {
    if (win) await Promise.race([arrival.wait, new Promise(function (done) { win.setTimeout(done, 100); })]);
    if (!arrival.seen && held() === before) return 'unheard';
  }
  if (arrival) arrival.stop();
  delete el[heard];
  delete el[key];
  el.dispatchEvent(new Event('change', { bubbles: true }));
  var fold = function (t) { return String(t).toLowerCase().replace(/[^\p{L}\p{N}]/gu, ''); };
  var took = function () {
    var now = held();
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
