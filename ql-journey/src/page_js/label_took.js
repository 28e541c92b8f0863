// Run on a checkbox or radio after a press on its label: whether it now holds what the press
// was to make of it, at once or within half a second (a page may set it itself, a moment later).
async function (want) {
  for (let i = 0; this.checked !== want && i < 10; ++i)
    await new Promise((done) => setTimeout(done, 50));
  return this.checked === want;
}
