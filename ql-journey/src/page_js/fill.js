// Run on the field with the value. Answers "type" once the text to replace is selected (the
// value is then typed as a person types it), "done" for a field that took the value here, a
// word for a field not ready yet ("disabled", "readonly", "detached": the fill waits), or an
// object: { missing, count } (no option of a select has the value or the text), { disabled }
// (the option that has it is disabled: its text), { refused, form } (the field set the value
// aside; it is left as it was), { cannot } (a field no text goes into). Anything else is
// "not-editable".
function fill(v) {
  var el = this.nodeType === 1 ? this : this.parentElement;
  if (!el || !el.isConnected) return 'detached';
  var tag = (el.localName || '').toLowerCase();
  var type = tag === 'input' ? String(el.type || '').toLowerCase() : '';
  if (type === 'checkbox' || type === 'radio' || type === 'file' || type === 'button' ||
      type === 'submit' || type === 'reset' || type === 'image') {
    return { cannot: type };
  }
  var field = tag === 'input' || tag === 'textarea' || tag === 'select';
  if (field && el.matches(':disabled')) return 'disabled';
  // Range and colour ignore readonly: a person can still set them.
  if ((tag === 'input' || tag === 'textarea') && el.readOnly && type !== 'range' && type !== 'color') {
    return 'readonly';
  }
  if (!field && !el.isContentEditable) return 'not-editable';
  var norm = function (t) { return String(t).replace(/\s+/g, ' ').trim(); };
  var told = function (x) {
    x.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
    x.dispatchEvent(new Event('change', { bubbles: true }));
  };
  if (tag === 'select') {
    // Authors write what they see: the value first, then the text, exact before any case. Of
    // the options a way finds, one that can be chosen; a disabled one (sold out) is never
    // chosen, but named.
    var options = Array.prototype.slice.call(el.options);
    var wanted = norm(v);
    var ways = [
      function (o) { return o.value === v; },
      function (o) { return norm(o.label) === wanted; },
      function (o) { return norm(o.label).toLowerCase() === wanted.toLowerCase(); }
    ];
    var pick;
    for (var i = 0; i < ways.length && !pick; ++i) {
      var found = options.filter(ways[i]);
      pick = found.find(function (o) { return !o.matches(':disabled'); });
      if (!pick && found.length) return { disabled: norm(found[0].label).slice(0, 1000) };
    }
    if (!pick) {
      // Cut well past what a message shows: a secret cut here would pass its redaction.
      return {
        missing: options.slice(0, 10).map(function (o) { return norm(o.label).slice(0, 1000); }),
        count: options.length
      };
    }
    if (el.focus) el.focus();
    el.selectedIndex = pick.index;
    told(el);
    return 'done';
  }
  // A number field drops text that is no number as it is typed: refused before anything changes.
  if (type === 'number' && isNaN(Number(String(v).trim()))) return { refused: type, form: 'a number' };
  var forms = {
    date: 'YYYY-MM-DD', time: 'HH:MM', 'datetime-local': 'YYYY-MM-DDTHH:MM', month: 'YYYY-MM',
    week: 'YYYY-Www', color: '#rrggbb'
  };
  var win = el.ownerDocument.defaultView;
  // What is shown, drawn or opened while the text goes in (a dialog with a field of its own, a
  // field drawn anew), for the read-back to tell a field the page put in this one's place from
  // one it only sent the focus to. Watched in every root around the field.
  if (String(v) !== '' && type !== 'range' && !forms[type] && win && win.MutationObserver) {
    var changes = [];
    var watcher = new win.MutationObserver(function (records) { changes.push.apply(changes, records); });
    for (var root = el.getRootNode(); root; root = root.host ? root.host.getRootNode() : null) {
      watcher.observe(root, {
        subtree: true, childList: true, attributes: true,
        attributeFilter: ['open', 'hidden', 'style', 'class', 'aria-hidden']
      });
    }
    el[Symbol.for('ql-fill-changes')] = function () {
      changes.push.apply(changes, watcher.takeRecords());
      watcher.disconnect();
      return changes;
    };
  }
  if (el.scrollIntoView) el.scrollIntoView({ block: 'center', inline: 'center' });
  if (el.focus) el.focus();
  // The prototype's setter: a framework's value tracker on the element itself would take a
  // plain assignment for its own and drop the events that follow.
  var setValue = function (x) {
    var p = Object.getPrototypeOf(el), d;
    while (p && !(d = Object.getOwnPropertyDescriptor(p, 'value'))) p = Object.getPrototypeOf(p);
    if (d && d.set) d.set.call(el, x); else el.value = x;
  };
  // A colour field turns any colour a style takes into #rrggbb, and what it cannot read into
  // black.
  var black = function (c) {
    var g = el.ownerDocument.createElement('canvas').getContext('2d');
    g.fillStyle = '#010203';
    g.fillStyle = c;
    return g.fillStyle === '#000000';
  };
  if (type === 'range' || forms[type]) {
    // Typing does not reach these: the value is set, as a picker sets it.
    var w = String(v).trim();
    var before = el.value;
    setValue(w);
    var took;
    if (type === 'range') took = w !== '' && Number(el.value) === Number(w);
    else if (type === 'color') took = el.value !== '#000000' || black(w);
    else took = el.value !== '' || w === '';
    if (!took) {
      setValue(before);
      var form = forms[type];
      if (type === 'range') {
        var min = el.min || '0', step = el.step || '1';
        var whole = step === '1' && Number.isInteger(Number(min));
        form = (whole ? 'a whole number' : 'a number') + ' from ' + min + ' to ' + (el.max || '100') +
            (whole || step === 'any' ? '' : ' in steps of ' + step);
      }
      return { refused: type, form: form };
    }
    told(el);
    return 'done';
  }
  // What the field holds now, for the read-back after typing.
  el[Symbol.for('ql-fill-before')] = field ? el.value : el.innerText;
  // The read-back is sent with the text and may reach the page first: it waits to hear the
  // text arrive, which the first input event anywhere in the window tells (a listener of the
  // page's own may stop it before the field).
  if (String(v) !== '' && win) {
    var arrival = { seen: false };
    arrival.wait = new Promise(function (done) {
      var heard = function (e) {
        if (!e.isTrusted) return;
        arrival.seen = true;
        win.removeEventListener('input', heard, true);
        // Once the page's own listeners have had the event too: as it leaves the window, or
        // in a task of its own when one of them stops it on the way.
        var after = function () {
          win.removeEventListener('input', after);
          done();
        };
        win.addEventListener('input', after);
        win.setTimeout(after, 0);
      };
      arrival.stop = function () {
        win.removeEventListener('input', heard, true);
        done();
      };
      win.addEventListener('input', heard, true);
    });
    el[Symbol.for('ql-fill-arrival')] = arrival;
  }
  if (field) {
    if (el.select) el.select();
    return 'type';
  }
  var range = el.ownerDocument.createRange();
  range.selectNodeContents(el);
  var sel = el.ownerDocument.defaultView.getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
  return 'type';
}
