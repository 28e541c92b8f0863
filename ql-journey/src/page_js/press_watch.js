// The last few trusted presses with their paths, numbered, so a click can tell whether its
// own arrived and where. A document opened again (document.open) loses every listener of its
// window, the watch's too: `listening` tells, by an event of a name only the watch knows.
(win, late) => {
  const watch = { seq: 0, recent: [], late };
  const note = (event) => {
    if (!event.isTrusted) return;
    watch.recent.push({ seq: ++watch.seq, path: event.composedPath() });
    if (watch.recent.length > 8) watch.recent.shift();
  };
  const types = ['pointerdown', 'mousedown'];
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
  watch.stop = () => {
    for (const t of types) win.removeEventListener(t, note, true);
    win.removeEventListener(ping, hear);
  };
  return watch;
}
