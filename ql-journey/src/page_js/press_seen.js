// Run on the aim's answer after the press was sent: "down", "kept" and what it would have
// reached (the watch kept it from the page), "other" and what got it, "none" (surely not
// arrived: the watch runs before anything of the page), or "unverified" (a frame of another
// origin, or a watch set only now, after listeners of the page that may stop it), or
// "unchanged": a checkbox or radio it reached (native, or drawn and saying its state in
// aria-checked) did not take the press (its click went elsewhere, with its release, and it holds
// what it held), or "gone" when that box was drawn anew past finding by its id.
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
  // where the page set it.
  const took = await (BOXES).settles(this.want, this.want.box);
  return took === true ? seen : took === false ? 'unchanged' : took;
}
