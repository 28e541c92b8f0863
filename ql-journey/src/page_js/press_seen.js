// Run on the aim's answer after the press was sent: "down", "kept" and what it would have
// reached (the watch kept it from the page), "other" and what got it, "none" (surely not
// arrived: the watch runs before anything of the page), or "unverified" (a frame of another
// origin, or a watch set only now, after listeners of the page that may stop it).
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
  if (!seen) return this.watch.late ? 'unverified' : 'none';
  return seen;
}
