// The last few trusted presses with their paths, numbered, so a click can tell whether its
// own arrived and where. A document opened again (document.open) loses every listener of its
// window, the watch's too: `listening` tells, by an event of a name only the watch knows.
// A click's aim arms the watch with what its presses may land on. A press is judged at its
// pointerdown, before anything of the page hears it: one that lands elsewhere (the element
// moved after the aim) is kept from the page whole (its mousedown and the focus that would
// follow, the ups, click and dblclick), up to the click's last press; one press more ends the
// arming. A press the element took is the click: its release and the click's further presses
// go where the browser sends them, as a hand's do, wherever the page moved things as it was
// pressed.
(win, late) => {
  const watch = { seq: 0, recent: [], late };
  let armed = null;
  const note = (event) => {
    if (!event.isTrusted) return;
    const type = event.type;
    if (armed && type === 'pointerdown') {
      if (++armed.downs > armed.presses) armed = null;
      else if (!armed.kept) armed.kept = !armed.own(event.composedPath());
    }
    const kept = !!armed && armed.kept;
    // Taken: the rest of the click, its further presses too, goes where the browser sends it.
    if (armed && !kept && type === 'pointerdown') armed = null;
    if (kept) {
      event.stopImmediatePropagation();
      // Not the pointerdown's: that would leave out the mousedown, which takes the focus along.
      if (type !== 'pointerdown') event.preventDefault();
    }
    if (type !== 'pointerdown' && type !== 'mousedown') return;
    watch.recent.push({ seq: ++watch.seq, path: event.composedPath(), kept });
    if (watch.recent.length > 8) watch.recent.shift();
  };
  const types = ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click', 'dblclick', 'auxclick'];
  const ping = 'ql-watch-' + Math.random().toString(36).slice(2);
  let heard = false;
  const hear = () => { heard = true; };
  for (const t of types) win.addEventListener(t, note, true);
  win.addEventListener(ping, hear);
  watch.listening = () => {
    heard = false;
    win.dispatchEvent(new Event(ping));
    return heard;
  };
  // `own` tells by a press's path whether it is the click's.
  watch.arm = (own, presses) => { armed = { own, presses, downs: 0, kept: false }; };
  watch.disarm = () => { armed = null; };
  watch.stop = () => {
    for (const t of types) win.removeEventListener(t, note, true);
    win.removeEventListener(ping, hear);
  };
  return watch;
}
