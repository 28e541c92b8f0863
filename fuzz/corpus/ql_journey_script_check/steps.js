app.step('open');
app.goto('https://shop.test/');
app.click({ role: 'button', name: 'Buy' });
app.assert(app.find({ text: 'Thanks' }), 'no thanks');
