if (ok) /it's/.test(s)
var s = "a\
b";
