// Run on the element, in the press watch's world where the page cannot reach, with the point
// its click aims at. A disabled control waits, as does one that it or a container around it
// marks aria-disabled. Unless told not to, the box must be where it was after the next frame
// (or a short wait where no frame comes, as behind another page): animations, of style or of
// script, move it by then.
// The point is tested inside the element's own shadow root, so a cover there is a cover. It
// must hit the element, something inside it, or one of its labels (which pass the click on)
// where no link, button or field inside the label takes the press; in a closed root the press
// is watched at its host (the press's path stops there). An element that takes no pointer
// events lets the press through to the link or button it is part of (an icon in a button),
// never to a plain container. A checkbox or radio whose own point is hidden or covered is
// worked through a label that is shown, unless this aim is at that label's point already:
// the word "label" and, as JSON, where to press it and what the control holds now. Then the
// watch of the document the press lands in is taken as it stands, and answered as an object;
// else a word: "detached", "disabled", "moving", "outside", "through" and what would get the
// press, or "covered" and what covers it. A checkbox or radio pressed itself, or a control the
// page draws with aria-checked, carries what it held and must hold once pressed.
async function (x, y, still, isolated, viaLabel, presses) {
  const e = this.nodeType === Node.ELEMENT_NODE ? this : this.parentElement;
  if (!e || !e.isConnected) return 'detached';
  const win = e.ownerDocument.defaultView;
  const up = (n) => (n.nodeType === 11 && n.host) || n.parentNode;
  const off = (of) => {
    const control = of.closest('button, input, select, textarea, option, optgroup');
    if (control && control.matches(':disabled')) return true;
    // aria-disabled holds for everything inside, across shadow roots; the nearest that says wins.
    for (let n = of; n; n = up(n)) {
      const said = n.nodeType === 1 ? (n.getAttribute('aria-disabled') || '').toLowerCase() : '';
      if (said === 'true') return true;
      if (said === 'false') break;
    }
    return false;
  };
  const boxes = BOXES;
  const pressed = boxes.of(e);
  // Pressed on a label or its words: the label's control is waited for and read back.
  const worded = pressed.label;
  if (off(e) || (worded && worded.control && off(worded.control))) return 'disabled';
  if (still) {
    const box = () => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].join(); };
    const before = box();
    await new Promise((done) => {
      win.requestAnimationFrame(done);
      win.setTimeout(done, 100);
    });
    if (!e.isConnected) return 'detached';
    if (box() !== before) return 'moving';
  }
  const name = (n) => {
    const classes = typeof n.className === 'string' ? n.className.trim().split(/\s+/).filter(Boolean) : [];
    const text = n.localName + (n.id ? '#' + n.id : '') + classes.slice(0, 3).map((c) => '.' + c).join('');
    return text.slice(0, 100);
  };
  const within = (n, of) => {
    for (; n; n = up(n)) if (n === of) return true;
    return false;
  };
  // The roots the element lies in, the document's first: the hit test goes down through them.
  const roots = [];
  for (let r = e.getRootNode(); r.host; r = r.host.getRootNode()) roots.unshift(r);
  const hitAt = (px, py) => {
    let hit = e.ownerDocument.elementFromPoint(px, py);
    for (const r of roots) {
      if (!hit || hit !== r.host) break;
      hit = r.elementFromPoint(px, py) || hit;
    }
    while (hit && hit.shadowRoot) {
      const inner = hit.shadowRoot.elementFromPoint(px, py);
      if (!inner || inner === hit) break;
      hit = inner;
    }
    return hit;
  };
  const takes = (hit, label) => {
    for (let n = hit; n; n = up(n)) {
      if (n === label) return true;
      if (n !== e && n.nodeType === 1 && n.matches(boxes.interactive)) return false;
    }
    return false;
  };
  // Only the labels of the element itself: a press on a label around it works that label's
  // control, not the link or button inside it.
  const labels = Array.from(e.labels || []);
  const hit = hitAt(x, y);
  let aim = hit && within(hit, e) ? e : null;
  if (hit && !aim) aim = labels.find((l) => takes(hit, l)) || null;
  const toggle = pressed.toggle;
  if (!aim && !viaLabel && toggle) {
    const inView = ([px, py]) => px >= 0 && py >= 0 && px < win.innerWidth && py < win.innerHeight;
    const centre = (r) =>
      (r && r.width > 0 && r.height > 0 ? [r.left + r.width / 2, r.top + r.height / 2] : null);
    // The label's centre, else that of a text of its own (a person clicks the words).
    const spots = (l) => {
      const found = [centre(l.getClientRects()[0])];
      const texts = e.ownerDocument.createTreeWalker(l, NodeFilter.SHOW_TEXT);
      for (let t = texts.nextNode(); t && found.length < 8; t = texts.nextNode()) {
        if (!t.data.trim()) continue;
        const range = e.ownerDocument.createRange();
        range.selectNodeContents(t);
        found.push(centre(range.getClientRects()[0]));
      }
      return found.filter((p) => p);
    };
    const shown = (l, where) => where.find((p) => inView(p) && takes(hitAt(p[0], p[1]), l));
    for (const l of labels) {
      const where = spots(l);
      let at = shown(l, where);
      // A label out of view is brought into it, as the element was.
      if (!at && where.length && !where.some(inView)) {
        l.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
        at = shown(l, spots(l));
      }
      const radio = e.type === 'radio';
      if (at) return 'label ' + JSON.stringify({ x: at[0], y: at[1], checked: e.checked, radio, named: boxes.named(e) });
    }
  }
  if (!hit) return 'outside';
  const passes = !aim && within(e, hit) && win.getComputedStyle(e).pointerEvents === 'none';
  if (passes) {
    const owner = e.closest('a, button, [role=button], [role=link]');
    if (owner && owner !== e && within(hit, owner)) aim = hit;
  }
  if (!aim) return (passes ? 'through ' : 'covered ') + name(hit);
  const sealed = roots.find((r) => r.mode === 'closed');
  if (sealed) aim = sealed.host;
  // The press goes into a frame's own document: watched there when it is of this origin.
  let on = win, frame = false;
  if (['iframe', 'frame', 'object', 'embed'].includes(hit.localName)) {
    frame = true;
    try {
      on = hit.contentWindow;
      on.document.documentElement;
    } catch (_) {
      on = null;
    }
  }
  let watch = null;
  if (on) {
    // The page's own world could forge a watch: one is read only where the page cannot write.
    if (isolated) watch = on[WORLD_KEY] || null;
    // One that no longer hears (its document opened again) gives way to one set up now.
    if (watch && !watch.listening()) watch = null;
    if (!watch) {
      try {
        watch = (WATCH)(on, true);
      } catch (_) {
        watch = null;
      }
    }
  }
  // Only a watch that hears before the page can keep a stray press from it. A press on the
  // element, on what it holds or on one of its labels is its own; not one on a link, button or
  // field inside a label, which that one takes.
  const own = (path) => path.some((n) => n === e || (n === aim && !labels.includes(aim))) ||
    labels.some((l) => path.includes(l) && takes(path[0], l));
  if (watch && !watch.late && !frame) watch.arm(own, presses);
  // A checkbox or radio pressed itself or by its label's words is read back once pressed, as is a
  // control the page draws that says its state in aria-checked (a checkbox, switch, radio or such
  // a menu item), pressed itself or on what it holds: what it held, whether it must hold checked
  // (a radio) or only another state, and its role and name, by which a box drawn anew in its
  // place is known.
  const { box, drawn, radio } = pressed;
  const want = box && !viaLabel && (radio || presses % 2 === 1)
    ? { box, drawn, radio, was: drawn ? box.getAttribute('aria-checked') : box.checked, named: boxes.named(box) }
    : undefined;
  // Whether the click itself reached the box: one the page then kept as it was (ticked only from
  // a dialog the press opens, a confirmation turned down) took the press.
  let clicked = null;
  if (want !== undefined) {
    clicked = { seen: false };
    const heard = (event) => { if (event.isTrusted && event.composedPath().includes(e)) clicked.seen = true; };
    win.addEventListener('click', heard, true);
    clicked.stop = () => win.removeEventListener('click', heard, true);
  }
  return { aim, own, frame, name, watch, since: watch ? watch.seq : 0, e, want, clicked };
}
