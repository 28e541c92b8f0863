// Brings the element to the middle of the view: a sticky header or footer covers only the
// edges.
function () {
  const e = this.nodeType === Node.ELEMENT_NODE ? this : this.parentElement;
  if (e) e.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
}
