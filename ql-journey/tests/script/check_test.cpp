/*
 * Pins the static check of journey scripts: the problems it reports, the tokens it works from and
 * the step names it lists. Expected results are compared as exact text in most tests, so wording,
 * order and line numbers are part of the contract. The tests call check_script, tokenize_script
 * and list_declared_steps directly, and the kinds helper flattens a token list into one string for
 * comparison. Further tests cover deep nesting, use from a second thread, a script of a megabyte
 * and random bytes.
 */
#include "ql_journey/script/check.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ql_journey;

namespace {

using Problems = std::vector<std::string>;

// In the table this follows a syntax error or the NUL refusal. An async or await in a script that
// parses gets the shorter "is not supported" message instead, once for each word.
const std::string kAsyncHint =
    "the journey API is synchronous: no async or await (app.click(sel), not await "
    "page.click(sel); see /catalog/journey/api.d.ts)";
// Expected for a string, number, object or plain template literal as the condition. The literal
// true, a literal that only starts an expression ('a' + x) and a template with a substitution are
// accepted.
const std::string kLiteralAssert =
    "app.assert with a literal condition never fails; assert on a value, e.g. "
    "app.assert(app.find({ text: \"monatlich\" }), \"price missing\")";

std::string not_defined(const char* name) {
  return std::string(name) +
         " is not defined: journey scripts use the journey API, app.* (app.click({ role: "
         "\"button\", name: \"\xE2\x80\xA6\" }); see /catalog/journey/api.d.ts)";
}

TEST(Check, Problems) {
  struct Case {
    // A std::string rather than a C string, because two cases end in a NUL that only an explicit
    // length keeps: ten characters plus the NUL give 11.
    std::string script;
    Problems problems;
  } cases[] = {
      {"", {}},
      // What the compiler itself must know: regular expression and BigInt literals.
      {"var r = /a+b/g.test('ab');\nvar n = 10n ** 3n;\n", {}},
      {"app.step('a');\napp.click({ role: 'button', name: 'Go' });\nprint(app.find('x'));\n", {}},
      {"await page.click(sel)", {"line 1: syntax error: SyntaxError: expecting ';'",
                                 "line 1: " + kAsyncHint}},
      {"var x = 1;\nasync function f() {\n  await app.click(sel);\n}\n",
       {"line 2: async is not supported; the journey API is synchronous",
        "line 3: await is not supported; the journey API is synchronous"}},
      {"page.click(sel);\n", {"line 1: " + not_defined("page")}},
      {"var o = {};\ndriver(1); cy.get('a'); browser.url; puppeteer.launch(); playwright.x;\n",
       {"line 2: " + not_defined("driver"), "line 2: " + not_defined("cy"),
        "line 2: " + not_defined("browser"), "line 2: " + not_defined("puppeteer"),
        "line 2: " + not_defined("playwright")}},
      {"const page = app;\npage.click(sel);\n", {}},
      {"var obj = {};\nobj.page.click();\n", {}},
      {"function f(page) { page.click(1); }\n", {"line 1: " + not_defined("page")}},
      {"page.a();\nvar page = app;\npage.b();\nlet cy;\ncy.get();\ndriver.x();\n",
       {"line 1: " + not_defined("page"), "line 6: " + not_defined("driver")}},
      {"var o = { fetch: 1, a: 2 };\n", {}},
      {"fetch(url);\nx.fetch();\n", {"line 1: fetch is not available in journey scripts"}},
      {"var o = { await: 1 };\n", {"line 1: await is not supported; the journey API is synchronous"}},
      {"console.error(x);\nconsole.log(x);\nconsole['warn'](x);\n",
       {"line 1: console.error is not available; use console.log or print"}},
      {"app.clik(sel);\napp?.clik(sel);\napp['click'](sel);\n",
       {"line 1: app.clik is not part of the journey API",
        "line 2: app.clik is not part of the journey API",
        "line 3: dynamic access to app is not allowed"}},
      {"app.assert('x');\napp.assert(1, 'm');\napp.assert(`t`);\napp.assert({ a: 1 });\n",
       {"line 1: " + kLiteralAssert, "line 2: " + kLiteralAssert, "line 3: " + kLiteralAssert,
        "line 4: " + kLiteralAssert}},
      {"app.assert(true);\napp.assert(x);\napp.assert('a' + x);\napp.assert(`a${x}`);\n", {}},
      {"var s = 'a\\\nb';\nsetTimeout(f, 1);\n", {"line 3: setTimeout is not available in journey scripts"}},
      {"import x from 'y';\n", {"line 1: syntax error: SyntaxError: expecting '('"}},
      {"var a = globalThis;\nvar b = { eval: 1, Function: 2 };\nrequire('x'); process.exit();\n",
       {"line 1: globalThis is not available in journey scripts",
        "line 3: require is not available in journey scripts",
        "line 3: process is not available in journey scripts"}},
      // A valid regular expression after a closing parenthesis is misread as division.
      {"if (ok) /it's/.test(s)\n", {"line 1: unterminated string"}},
      {"if (ok) /`/.test(s)", {"line 1: unterminated template literal"}},
      {std::string("var a = 1;\0", 11), {"syntax error: script contains a NUL byte"}},
      {std::string("await x;\0", 9), {"syntax error: script contains a NUL byte", "line 1: " + kAsyncHint}},
      {"\n\nvar = 1;\n", {"line 3: syntax error: SyntaxError: variable name expected"}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_script(c.script), c.problems) << c.script;
}

TEST(Check, DeepNestingIsAProblemNotACrash) {
  std::string deep(200000, '(');
  auto problems = check_script(deep);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("stack overflow"), std::string::npos) << problems[0];
  // The brackets balance, so depth is the only reason left to refuse this script, whereas the open
  // parentheses above are also a syntax error.
  std::string arrays = "var a = " + std::string(100000, '[') + std::string(100000, ']') + ";";
  EXPECT_FALSE(check_script(arrays).empty());
}

// The check's engine is reused: a check from another thread (another stack) still compiles,
// still bounds its nesting, and a failed check leaves nothing that fails the next one.
TEST(Check, ReusedEngineServesEveryThread) {
  const std::string deep(200000, '(');
  EXPECT_EQ(check_script("var a = 1;\n"), Problems{});
  // Joined at once, so the two threads check one after the other and never at the same time.
  std::thread([&] {
    EXPECT_EQ(check_script("var a = [1, 2].map(x => x * 2);\n"), Problems{});
    auto problems = check_script(deep);
    // A failed ASSERT leaves only this lambda; the check after the join still runs.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("stack overflow"), std::string::npos) << problems[0];
    EXPECT_EQ(check_script("var b = 2;\n"), Problems{});
  }).join();
  EXPECT_EQ(check_script("\nvar = 1;\n"), Problems{"line 2: syntax error: SyntaxError: variable name expected"});
}

// Every use of an automation name is checked against the names declared so far in one pass:
// a script of a megabyte of uses is checked at once (a scan per use took minutes).
TEST(Check, ManyUsesOfAToolNameAreCheckedInOnePass) {
  std::string script;
  // 131072 uses of 8 bytes each make exactly one MiB.
  const std::size_t uses = 128 * 1024;
  for (std::size_t i = 0; i < uses; ++i) script += "page.a;\n";
  script += "var page = 1;\npage.b;\n";
  auto problems = check_script(script);
  ASSERT_EQ(problems.size(), uses);
  EXPECT_EQ(problems.back(), "line " + std::to_string(uses) + ": " + not_defined("page"));
}

// Writes each token as a kind letter, its text and its starting line, so "x = 1" would read "i:x@1
// p:=@1 o@1 ". Other tokens show no text; the three remaining kinds must have theirs set, since it
// is dereferenced.
std::string kinds(const std::vector<Token>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    switch (t.kind) {
      case TokenKind::Identifier: out += "i:" + *t.text; break;
      case TokenKind::Punctuation: out += "p:" + *t.text; break;
      case TokenKind::String: out += "s:" + *t.text; break;
      case TokenKind::Other: out += "o"; break;
    }
    out += "@" + std::to_string(t.line) + " ";
  }
  return out;
}

TEST(Check, Tokens) {
  std::pair<const char*, const char*> cases[] = {
      {"a / b / c", "i:a@1 p:/@1 i:b@1 p:/@1 i:c@1 "},
      {"x = /a[/]b/gi; return /re/", "i:x@1 p:=@1 o@1 p:;@1 i:return@1 o@1 "},
      {"f(a) / 2", "i:f@1 p:(@1 i:a@1 p:)@1 p:/@1 o@1 "},
      {"`a${ {b: 1} }c`", "o@1 p:{@1 i:b@1 p::@1 o@1 p:}@1 o@1 "},
      {"`a\nb${x}\nc` + y", "o@1 i:x@2 o@2 p:+@3 i:y@3 "},
      {"'a\\nb\\tc\\'d' \"e\"", "s:a\nb\tc'd@1 s:e@1 "},
      {"'a\\\nb' x", "s:ab@1 i:x@2 "},
      {"a?.b ? .5 : c?.5", "i:a@1 p:?.@1 i:b@1 p:?@1 o@1 p::@1 i:c@1 p:?@1 o@1 "},
      {"/* a\nb */ x // y\nz", "i:x@2 i:z@3 "},
      {"\xC3\xA9t\xC3\xA9 = 1e+5", "i:\xC3\xA9t\xC3\xA9@1 p:=@1 o@1 p:+@1 o@1 "},
      {"x\xC2\xA0\xE3\x80\x80y", "i:x@1 i:y@1 "},
      {"'open", "s:open@1 "},
      {"'end\\", "s:end\\@1 "},
      {"(/\\\n/) x", "p:(@1 o@1 p:)@1 i:x@1 "},
  };
  for (const auto& [script, expected] : cases) {
    auto t = tokenize_script(script);
    ASSERT_TRUE(t) << script;
    EXPECT_EQ(kinds(*t), expected) << script;
  }
  std::pair<const char*, TokenizeError> errors[] = {
      {"x\n'a\nb'", {2, "unterminated string"}},
      {"a = `x\ny", {1, "unterminated template literal"}},
      {"a = `x${b}\ny", {1, "unterminated template literal"}},
      {"a = /x\n/", {1, "unterminated regular expression"}},
  };
  for (const auto& [script, error] : errors) {
    auto t = tokenize_script(script);
    ASSERT_FALSE(t) << script;
    EXPECT_EQ(t.error(), error) << script;
  }
}

// Names come back in script order with repeats kept. A variable, a template literal or a call
// through ?. gives no name. The explicit length 10 in the last case keeps the NUL inside the
// expected name: three letters, four bytes of emoji, then the carriage return, the NUL and the
// quote.
TEST(Check, DeclaredSteps) {
  EXPECT_EQ(list_declared_steps("app.step('log in');\nvar n = 'x';\napp.step(n);\napp.step(\"pay\");\n"
                                "app?.step('no');\napp.step(`tpl`);\napp.step('log in');\n"),
            (std::vector<std::string>{"log in", "pay", "log in"}));
  EXPECT_TRUE(list_declared_steps("app.step('a');\nvar s = 'broken\n';").empty());
  EXPECT_TRUE(list_declared_steps("").empty());
  // the literal's value as the engine reads it; a literal that only starts the name is no name
  EXPECT_EQ(list_declared_steps("app.step('\\x41\\u0042\\u{43}\\uD83D\\uDE00\\r\\0\\'', 1);\n"
                                "app.step('x' + y);\napp.step('a\\\nb')"),
            (std::vector<std::string>{std::string("ABC\U0001F600\r\0'", 10), "ab"}));
}

}  // namespace

namespace {

// Arbitrary bytes never crash the check; every problem names a line or is a syntax error.
TEST(Check, ArbitraryInputIsReportedNotFatal) {
  // A fixed seed makes a failing script come back on the next run. It must not be zero, because
  // these shifts and xors would then yield zero forever.
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // Picked byte by byte, so the multi-byte characters are usually split into invalid UTF-8; the
  // final byte is never valid there.
  const std::string alphabet = "ab$_ 1.\n\t'\"`\\/*{}()[]?.:,;=+-<>!&|^~%#@app.step(console\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\xFF";
  for (int i = 0; i < 300; ++i) {
    std::string script;
    auto len = next() % 120;
    for (std::uint64_t k = 0; k < len; ++k) script += alphabet[next() % alphabet.size()];
    for (const auto& p : check_script(script)) {
      EXPECT_TRUE(p.starts_with("line ") || p.starts_with("syntax error: ")) << p;
    }
    (void)list_declared_steps(script);
  }
}

}  // namespace
