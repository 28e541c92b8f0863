async function f() {
  await page.click(sel);
}
fetch(u); console.error(1); app.clik(1); app["x"];
