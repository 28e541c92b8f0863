// Run on the element, in the press watch's world where the page cannot reach, with the point
// its click aims at. A disabled control waits. Unless told not to, the box must be where it
// was after the next frame (or a short wait where no frame comes, as behind another page):
// animations, of style or of script, move it by then.
// The point must hit the element, something inside it, one of its labels (which pass the
// click on), or the host of the closed shadow root it lies in (the hit test and the press's
// path both stop there). Then the watch of the document the press lands in is taken as it
// stands, and answered as an object; else a word: "detached", "disabled", "moving",
// "outside", or "covered" and what covers it.
async function (x, y, still, isolated) {
  const e = this.nodeType === Node.ELEMENT_NODE ? this : this.parentElement;
  if (!e || !e.isConnected) return 'detached';
  const win = e.ownerDocument.defaultView;
  const control = e.closest('button, input, select, textarea, option, optgroup');
  if (control && control.matches(':disabled')) return 'disabled';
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
  const up = (n) => (n.nodeType === 11 && n.host) || n.parentNode;
  const within = (n, of) => {
    for (; n; n = up(n)) if (n === of) return true;
    return false;
  };
  let hit = e.ownerDocument.elementFromPoint(x, y);
  while (hit && hit.shadowRoot) {
    const inner = hit.shadowRoot.elementFromPoint(x, y);
    if (!inner || inner === hit) break;
    hit = inner;
  }
  if (!hit) return 'outside';
  let aim = within(hit, e) ? e : null;
  if (!aim) {
    const labels = Array.from(e.labels || []);
    const holder = e.closest('label');
    if (holder) labels.push(holder);
    aim = labels.find((l) => within(hit, l)) || null;
  }
  for (let n = e; !aim && n; n = up(n))
    if (n.nodeType === 11 && n.mode === 'closed' && n.host === hit) aim = hit;
  // An element that takes no pointer events passes the click on to what lies under it.
  if (!aim && win.getComputedStyle(e).pointerEvents === 'none' && within(e, hit)) aim = hit;
  if (!aim) return 'covered ' + name(hit);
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
  return { aim, frame, name, watch, since: watch ? watch.seq : 0 };
}
