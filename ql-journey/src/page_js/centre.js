// Brings the element to the middle of the view: a sticky header or footer covers only the
// edges.
