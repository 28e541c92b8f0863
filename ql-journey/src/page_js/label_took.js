// Run on a checkbox or radio after a press on its label: whether it now holds what the press
// was to make of it, at once or within half a second (a page may set it itself, a moment later).
// A page that rebuilt the control in answer is read from the control that took its place (by
// its id), and one rebuilt past finding took the press.
async function (want) {
  const now = () => (this.isConnected ? this : (this.id && this.ownerDocument.getElementById(this.id)) || null);
  for (let i = 0; now() && now().checked !== want && i < 10; ++i)
    await new Promise((done) => setTimeout(done, 50));
  return !now() || now().checked === want;
}
