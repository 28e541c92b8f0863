// Run on the aim's answer after the press was sent: "down", "other" and what got it, "none"
// (surely not arrived: the watch runs before anything of the page), or "unverified" (a frame
// of another origin, or a watch set only now, after listeners of the page that may stop it).
async function () {
  const look = () => {
    if (!this.watch) return 'unverified';
    const fresh = this.watch.recent.filter((p) => p.seq > this.since);
    if (!fresh.length) return '';
    if (this.frame || fresh.some((p) => p.path.includes(this.aim))) return 'down';
    const t = fresh[0].path[0];
    return 'other ' + this.name(t && t.localName ? t : this.aim);
  };
  let seen = look();
  if (!seen) {
    await new Promise((done) => setTimeout(done, 50));
    seen = look();
  }
  if (this.watch && this.watch.late) this.watch.stop();
  if (!seen) return this.watch.late ? 'unverified' : 'none';
  return seen;
}
