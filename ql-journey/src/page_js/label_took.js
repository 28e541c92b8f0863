// Run on a checkbox or radio after a press on its label, with what the press was to make of it
// (checked or not) and how it is named: whether it now holds that, at once or within half a
// second (a page may set it itself, a moment later), or "gone" where the page drew it anew past
// finding by its id.
async function (want, named) {
  // Checked or not: another state than the one it must not hold.
  return (BOXES).settles({ drawn: false, radio: false, was: !want, named }, this);
}
