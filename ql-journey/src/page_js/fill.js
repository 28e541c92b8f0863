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
  // Whether a person could see `x`: a box more than a pixel each way (the usual visually
  // hidden style is a clipped pixel), not hidden or transparent, not off the page's top or left
  // nor, held by a fixed box, off the view (a drawer parked beside it), not cut away by a
  // container that clips it (a layer collapsed to no height), and, where it lies in the view, not
  // under the page's own content (a layer put under the page, one cut away by a clip path, a
  // layer opened over the field). A bar, header, banner or chat bubble fixed or stuck over the
  // page hides nothing a person takes for gone. `clips` keeps what each container does, for a
  // look at many fields; there a field in the page's flow is taken as on the page whatever
  // floats over it, and only one in a layer of its own (fixed or absolute) is looked under.
  var shown = function (x, clips) {
    if (!x.isConnected) return false;
    if (x.checkVisibility ? !x.checkVisibility({ visibilityProperty: true, opacityProperty: true })
        : !x.getClientRects().length) return false;
    var w = x.ownerDocument.defaultView;
    var r = x.getBoundingClientRect();
    var box = { l: r.left, t: r.top, r: r.right, b: r.bottom };
    var open = function () { return box.r - box.l > 1 && box.b - box.t > 1; };
    var many = !!clips;
    clips = clips || new Map();
    var scrolled = clips.get(w);
    if (!scrolled) clips.set(w, scrolled = { x: w.scrollX, y: w.scrollY });
    if (!open() || box.r + scrolled.x <= 0 || box.b + scrolled.y <= 0) return false;
    var look = function (n) {
      var c = clips.get(n);
      if (!c) {
        var s = w.getComputedStyle(n);
        c = { position: s.position, rect: s.overflowX !== 'visible' || s.overflowY !== 'visible' ? n.getBoundingClientRect() : null };
        clips.set(n, c);
      }
      return c;
    };
    // A container clips what its boxes hold: not a fixed box, nor an absolute one it does not
    // position. The page's own scrolling (the root and body) clips nothing away.
    var from = w.getComputedStyle(x).position;
    var outOfFlow = function (p) { return p === 'fixed' || p === 'absolute'; };
    var layer = outOfFlow(from) ? x : null;
    for (var n = x.parentNode; n; n = n.parentNode) {
      if (n.nodeType === 11) n = n.host;
      if (!n || n.nodeType !== 1 || n === x.ownerDocument.body || n === x.ownerDocument.documentElement) break;
      if (from === 'fixed') break;
      var c = look(n);
      if (!layer && outOfFlow(c.position)) layer = n;
      var holds = from !== 'absolute' || c.position !== 'static';
      if (holds && c.rect) {
        box.l = Math.max(box.l, c.rect.left);
        box.t = Math.max(box.t, c.rect.top);
        box.r = Math.min(box.r, c.rect.right);
        box.b = Math.min(box.b, c.rect.bottom);
        if (!open()) return false;
      }
      if (holds) from = c.position;
    }
    // A fixed box does not scroll: what lies outside the view stays out of sight.
    if (from === 'fixed') {
      box.l = Math.max(box.l, 0);
      box.t = Math.max(box.t, 0);
      box.r = Math.min(box.r, w.innerWidth);
      box.b = Math.min(box.b, w.innerHeight);
      if (!open()) return false;
    }
    if (!layer && many) return true;
    var cx = (Math.max(box.l, 0) + Math.min(box.r, w.innerWidth)) / 2;
    var cy = (Math.max(box.t, 0) + Math.min(box.b, w.innerHeight)) / 2;
    if (cx <= 0 || cy <= 0 || cx >= w.innerWidth || cy >= w.innerHeight) return true;
    var root = x.getRootNode();
    var hit = root.elementFromPoint ? root.elementFromPoint(cx, cy) : null;
    // A floating label drawn over the field is the field's own, and so is what holds it in
    // its layer; the page beneath a layer cut away is not.
    var own = function (h) {
      return h === x || x.contains(h) || (h.contains(x) && (!layer || layer.contains(h))) ||
          Array.prototype.some.call(x.labels || [], function (l) { return l.contains(h); });
    };
    if (!hit || own(hit)) return true;
    // What lies over the field, up to what holds both: the first box fixed or stuck there
    // decides, inside a component's open shadow root too (a consent banner drawn in one). One
    // that covers the whole view is a layer over the page, unless the pointer passes through
    // it (what holds banners and toasts); one that does not reach the point is a dialog's
    // backdrop.
    for (var d; hit.shadowRoot && (d = hit.shadowRoot.elementFromPoint(cx, cy)) && d !== hit &&
        d.getRootNode() === hit.shadowRoot;) hit = d;
    var view = x.ownerDocument.documentElement;
    for (var o = hit; o && o.nodeType === 1 && !o.contains(x);
        o = o.parentNode && o.parentNode.nodeType === 11 && o.parentNode !== root ? o.parentNode.host : o.parentNode) {
      var p = look(o).position;
      if (p !== 'fixed' && p !== 'sticky') continue;
      var b = o.getBoundingClientRect();
      var whole = b.left <= 0 && b.top <= 0 && b.right >= view.clientWidth - 1 && b.bottom >= view.clientHeight - 1 &&
          w.getComputedStyle(o).pointerEvents !== 'none';
      return !whole && b.left <= cx && cx <= b.right && b.top <= cy && cy <= b.bottom;
    }
    return false;
  };
  // The fields text can land in shown in a document, its open shadow roots and the frames of
  // its origin shown in it. A page's DOM is large: a tag's own list and a bare walk cost least,
  // and a grid's boxes, buttons and hidden inputs are passed over before any look at the page.
  var noText = /^(checkbox|radio|file|button|submit|reset|image|hidden|range|color)$/i;
  var shownFields = function (doc) {
    var found = new Set(), clips = new Map();
    var visit = function (root) {
      var owner = root.ownerDocument || root;
      var lists = root.getElementsByTagName
        ? ['input', 'textarea', 'iframe', 'frame'].map(function (t) { return root.getElementsByTagName(t); })
        : [root.querySelectorAll('input, textarea, iframe, frame')];
      lists.forEach(function (list) {
        for (var i = 0; i < list.length; ++i) {
          var f = list[i];
          if ((f.localName === 'input' && noText.test(f.type)) || f.disabled || !shown(f, clips)) continue;
          if (f.localName !== 'iframe' && f.localName !== 'frame') {
            found.add(f);
            continue;
          }
          var inner = null;
          try { inner = f.contentDocument; } catch (e) {}
          if (inner) visit(inner);
        }
      });
      var walk = owner.createTreeWalker(root, NodeFilter.SHOW_ELEMENT);
      for (var n = walk.nextNode(); n; n = walk.nextNode()) if (n.shadowRoot) visit(n.shadowRoot);
    };
    visit(doc);
    return found;
  };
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
  // The fields a person could see before the text goes in, for the read-back to tell a field
  // the page showed or added as the text went in (a layer's, a dialog's, drawn anew) from one
  // it only sent the focus to.
  if (String(v) !== '' && type !== 'range' && !forms[type] && win) {
    el[Symbol.for('ql-fill-shown')] = { fields: shownFields(el.ownerDocument), shown: shown };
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
        arrival.target = e.composedPath()[0];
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
