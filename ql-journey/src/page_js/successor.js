// Run on what the step's selector finds once the box its click pressed is gone, drawn anew
// without an id, with what that box was to hold, its role and name and its row: whether the box
// drawn in its place holds it, at once or within half a second. Only a box of that role and
// name standing among the same words stands in for it: where none does (a menu closed on the
// click, a list that took the item away or put it elsewhere), the press counts as taken.
async function (gone) {
  const boxes = BOXES;
  const e = this.nodeType === Node.ELEMENT_NODE ? this : this.parentElement;
  const found = e && e.isConnected ? boxes.of(e) : null;
  if (!found || !found.box || found.drawn !== gone.drawn || boxes.named(found.box) !== gone.named) return true;
  const row = boxes.row(found.box, gone.row.height);
  if (row.height !== gone.row.height || row.words !== gone.row.words) return true;
  return (await boxes.settles(gone, found.box)) !== false;
}
