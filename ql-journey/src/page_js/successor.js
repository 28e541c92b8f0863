// Run on what the step's selector finds once the box its click pressed is gone, drawn anew
// without an id, with what that box was to hold and its role and name: whether the box drawn
// in its place holds it, at once or within half a second. Where no box of that role and name
// stands in its place (a menu closed on the click), the press counts as taken.
async function (gone) {
  const boxes = BOXES;
  const e = this.nodeType === Node.ELEMENT_NODE ? this : this.parentElement;
  const found = e && e.isConnected ? boxes.of(e) : null;
  if (!found || !found.box || found.drawn !== gone.drawn || boxes.named(found.box) !== gone.named) return true;
  return (await boxes.settles(gone, found.box)) !== false;
}
