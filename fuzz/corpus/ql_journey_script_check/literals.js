var r = /a+b/g.test("ab");
var n = 10n ** 3n;
var t = `a${1 + `b${2}`}c`;
