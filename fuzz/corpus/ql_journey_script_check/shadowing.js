var o = { await: 1, fetch: 2 };
const page = app;
page.click(sel);
function g(cy) { cy.get(); }
