// Run on the field with the value as the value is typed into it, and `landed` once the text is
// known to be in: waits to hear the text arrive, reads the field back and tells the field that
// has the text of the change. The text goes where the focus is: a page may hand it to a field
// or editor of its own as the element takes the focus (a layer's search field, a rich editor,
// a field drawn anew), so the field that holds the focus then is read too where it stands in
// for the element. A field may shape what it is given (upper case, a mask, a length limit), so
// it took the text unless it stayed empty or as it was; an editor that draws what it was given
// a frame later is looked at once more then, and a field that sets aside what it is told of
// (a coupon it does not know, cleared on change) is read once more after the change. Answers
// "done", { refused, form, focus } naming the element (and where the page sent the focus), or
// "unheard" when no input was heard a while after the call (run it again with `landed` once
// the text is in).
async function typed(v, landed) {
  var el = this.nodeType === 1 ? this : this.parentElement;
  if (!el) return 'done';
  var win = el.ownerDocument.defaultView;
  var key = Symbol.for('ql-fill-before');
  var before = el[key];
  var isField = function (x) {
    var t = (x.localName || '').toLowerCase();
    return t === 'input' || t === 'textarea';
  };
  var holds = function (x) { return isField(x) ? String(x.value) : String(x.innerText || ''); };
  var field = isField(el);
  var heard = Symbol.for('ql-fill-arrival');
  var arrival = el[heard];
  // A field that changed has had its text, whether or not a listener let the event be heard.
  if (arrival && !arrival.seen && !landed && holds(el) === before) {
    if (win) await Promise.race([arrival.wait, new Promise(function (done) { win.setTimeout(done, 100); })]);
    if (!arrival.seen && holds(el) === before) return 'unheard';
  }
  if (arrival) arrival.stop();
  var start = el[Symbol.for('ql-fill-shown')];
  delete el[Symbol.for('ql-fill-shown')];
  delete el[heard];
  delete el[key];
  // The focused element, through open shadow roots and frames of this origin.
  var focused = el.ownerDocument.activeElement;
  for (;;) {
    var inner = null;
    try {
      inner = focused && focused.shadowRoot ? focused.shadowRoot.activeElement
          : focused && focused.contentDocument ? focused.contentDocument.activeElement : null;
    } catch (e) {}
    if (!inner || inner === focused) break;
    focused = inner;
  }
  // A field text goes into.
  var textual = function (x) {
    return x.localName === 'textarea' || (x.localName === 'input' &&
        !/^(checkbox|radio|file|button|submit|reset|image|hidden|range|color)$/i.test(x.type));
  };
  var typable = function (x) {
    if (!x || x === el || x.contains(el)) return false;
    return x.isContentEditable || textual(x);
  };
  var up = function (n) { return (n.nodeType === 11 && n.host) || n.parentNode; };
  var holdsEl = function (x) {
    for (var n = el; n; n = up(n)) if (n === x) return true;
    return false;
  };
  var words = function (t) { return String(t || '').replace(/\s+/g, ' ').trim(); };
  // A field's name as a person reads it from the field's own markup: its labels, aria-label or
  // aria-labelledby. A placeholder or title is an example, not a name: two fields that share
  // one (an e-mail and its confirmation) are still two fields.
  var named = function (x) {
    var root = x.getRootNode();
    var by = (x.getAttribute('aria-labelledby') || '').split(/\s+/).map(function (id) {
      var n = id && root.getElementById ? root.getElementById(id) : null;
      return n ? n.textContent : '';
    }).join(' ');
    var labels = Array.prototype.map.call(x.labels || [], function (l) { return l.textContent; }).join(' ');
    return words(by) || words(x.getAttribute('aria-label')) || words(labels);
  };
  var same = function (a, b) { return !!a && a === b; };
  // Where a person's typing lands stands in for the element, except another field of the form
  // that was shown before the text went in, named otherwise or not at all: there the page only
  // sent the focus on (to the next field, to a confirmation). A field shown or added as the text
  // went in (a layer's, a dialog's, drawn anew), any field once the element is hidden, collapsed
  // or gone, an editor, and a field of the element's id, name or name stand in.
  var kin = function (a, b) {
    return same(a.id, b.id) || same(a.getAttribute('name'), b.getAttribute('name'));
  };
  // A field shown before that the page drew anew (gone, and one of its id or name in its place).
  var drawnFrom = function (x) {
    if (start.fields.has(x)) return x;
    for (var f of start.fields) if (!f.isConnected && kin(f, x)) return f;
    return null;
  };
  // A field as it stands now in `root`: drawn anew, the field that carries its id or name.
  var anew = function (x, root) {
    if (x.isConnected) return x;
    var found = (x.id && root.getElementById && root.getElementById(x.id)) ||
        (x.getAttribute('name') && root.querySelector('[name="' + CSS.escape(x.getAttribute('name')) + '"]'));
    return found && isField(found) ? found : x;
  };
  var current = function () { return anew(el, el.ownerDocument); };
  // A search field as a person knows one: typed or marked as one, or the one field of a search
  // landmark (a row of fields there, from and to, is a form like any other).
  var role = function (x) { return (x.getAttribute('role') || '').trim().split(/\s+/)[0].toLowerCase(); };
  var searching = function (x) {
    if (!isField(x)) return false;
    if ((x.localName === 'input' && String(x.type).toLowerCase() === 'search') || role(x) === 'searchbox') return true;
    if (x.localName !== 'input' || String(x.type).toLowerCase() !== 'text') return false;
    for (var n = up(x); n && n.nodeType !== 9; n = up(n)) {
      if (n.nodeType !== 1 || (n.localName !== 'search' && role(n) !== 'search')) continue;
      return Array.prototype.filter.call(n.querySelectorAll('input, textarea'), textual).length === 1;
    }
    return false;
  };
  var standsIn = function (x) {
    if (!isField(x) || !start) return true;
    var was = drawnFrom(x);
    if (!was || was === el || !start.shown(current())) return true;
    // Words typed in one search field that show in the page's other one have been searched;
    // two of one form are a row (from and to).
    var now = current();
    return kin(x, el) || same(named(x), named(el)) ||
        (searching(x) && searching(now) && !(x.form && x.form === now.form));
  };
  var other = typable(focused) && standsIn(focused) ? focused : null;
  // The page sent the focus on to another field a person saw before: the element took the text
  // only if it was typed into, not for holding the value already.
  var sentOn = typable(focused) && !other;
  var fold = function (t) { return String(t).toLowerCase().replace(/[^\p{L}\p{N}]/gu, ''); };
  // What `x` held before is known for the element only (`self`: `x` is the element, or it
  // drawn anew): another field passes on the value itself, shaped or cut.
  var took = function (x, self) {
    var now = holds(x);
    if (now === v) return true;
    if (isField(x) ? now === '' : now.trim() === '') return false;
    if ((self || x === el) && now !== before) return true;
    // Left as it was: taken only if it held the value already, as its mask or case shows
    // it, or is full to its length limit with the part of the value that fits.
    if (fold(v) !== '' && fold(now) === fold(v)) return true;
    var max = isField(x) ? x.maxLength : -1;
    return max >= 0 && now.length >= max && String(v).toLowerCase().startsWith(now.toLowerCase());
  };
  // An element that changed had the text (if the page then took it away or moved the focus
  // on, the browser told the page of the change as it lost the focus); else the other had it.
  var typedInto = holds(el) !== before || (arrival && arrival.target === el);
  var candidates = !other ? (sentOn && !typedInto ? [] : [el]) : typedInto ? [el, other] : [other, el];
  var holder = function () { return candidates.find(function (x) { return took(x); }); };
  // The field that has the text is told of the change; a fill that fails tells none. A page
  // may judge what it is told of (a coupon code, a quantity): read once more after its change
  // listeners, and the work they put off to a microtask as frameworks do (a few turns deep),
  // have run. A task would wait out the frame a large page draws. Emptied or put back as it
  // was, it did not take the text; shaped (a mask, upper case, a trimmed space), it did.
  var told = async function (x) {
    var root = x.getRootNode();
    x.dispatchEvent(new Event('change', { bubbles: true }));
    for (var turn = 0; turn < 10; ++turn) await null;
    var now = anew(x, root);
    return took(now, x === el) ? 'done' : null;
  };
  var has = holder();
  if (!has && win) {
    await new Promise(function (done) {
      win.requestAnimationFrame(done);
      win.setTimeout(done, 100);
    });
    has = holder();
  }
  if (has && (await told(has))) return 'done';
  var tag = (el.localName || '').toLowerCase();
  var type = tag === 'input' ? String(el.type || 'text').toLowerCase() : '';
  var refused = { refused: field ? type || tag : 'editable', form: type === 'number' ? 'a number' : '' };
  // Where the page sent the focus instead, as a person would look for it.
  if (focused && focused !== el && !holdsEl(focused) && !other && focused.localName !== 'body' &&
      focused.localName !== 'html') {
    var classes = typeof focused.className === 'string' ? focused.className.trim().split(/\s+/).filter(Boolean) : [];
    refused.focus = (focused.localName + (focused.id ? '#' + focused.id : '') +
        classes.slice(0, 3).map(function (c) { return '.' + c; }).join('')).slice(0, 100);
  }
  return refused;
}
