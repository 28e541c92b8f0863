// The last few trusted presses with their paths, numbered, so a click can tell whether its
// own arrived and where. A document opened again (document.open) loses every listener of its
// window, the watch's too: `listening` tells, by an event of a name only the watch knows.
