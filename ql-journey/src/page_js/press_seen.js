// Run on the aim's answer after the press was sent: "down", "kept" and what it would have
// reached (the watch kept it from the page), "other" and what got it, "none" (surely not
// arrived: the watch runs before anything of the page), or "unverified" (a frame of another
// origin, or a watch set only now, after listeners of the page that may stop it), or
// "unchanged": a checkbox or radio it reached (native, or drawn and saying its state in
// aria-checked) did not take the press (its click went elsewhere, with its release, and it holds
// what it held).
async function () {
  const look = () => {
    if (!this.watch) return 'unverified';
    const fresh = this.watch.recent.filter((p) => p.seq > this.since);
    if (!fresh.length) return '';
    const landed = fresh.filter((p) => !p.kept);
    if (this.frame || landed.some((p) => this.own(p.path))) return 'down';
    const t = (landed[0] || fresh[0]).path[0];
    return (landed.length ? 'other ' : 'kept ') + this.name(t && t.localName ? t : this.aim);
  };
  let seen = look();
  if (!seen) {
    await new Promise((done) => setTimeout(done, 50));
    seen = look();
  }
  if (this.watch) this.watch.disarm();
  if (this.watch && this.watch.late) this.watch.stop();
  const clicked = this.clicked;
  if (clicked) clicked.stop();
  if (!seen) return this.watch.late ? 'unverified' : 'none';
  if (seen !== 'down' || this.want === undefined || clicked.seen) return seen;
  // A checkbox or radio whose click went elsewhere (its release did) holds what it was to only
  // where the page set it, at once or within half a second; one drawn anew is read where it
  // stands now.
  const want = this.want, e = want.box;
  const now = () => (e.isConnected ? e : (e.id && e.ownerDocument.getElementById(e.id)) || null);
  const held = (x) => {
    const state = want.drawn ? x.getAttribute('aria-checked') : x.checked;
    return want.radio ? state === true || String(state).trim().toLowerCase() === 'true' : state !== want.was;
  };
  for (let i = 0; now() && !held(now()) && i < 10; ++i)
    await new Promise((done) => setTimeout(done, 50));
  return !now() || held(now()) ? seen : 'unchanged';
}
