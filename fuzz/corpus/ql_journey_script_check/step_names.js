app.step("a\u0041\x42\n");
app.step(`b`);
app.step(x);
// app.step("c")
/* app.step("d") */
