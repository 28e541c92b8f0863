/*
 * Feeds JSON to parse_selector and checks both outcomes from tables. Accepted inputs are written
 * back as JSON and as display text and classified as desktop or not; refused inputs must give the
 * exact error message. Between them the tables fix which fields combine, how null is treated and
 * which error wins when several apply, so a change to the parser's order of checks can fail here.
 */
#include "ql_core/selector.h"

#include <gtest/gtest.h>

using namespace ql_core;
using nlohmann::json;

namespace {

// One accepted input with its expected results. text_form has a field order of its own, with role
// and name ahead of text, whereas json_form is sorted by key.
struct Good {
  const char* input;
  const char* json_form;
  const char* text_form;
  bool desktop;
};

// A null css, text, role or name counts as absent, but a null window still makes the selector a
// desktop one, even though nothing is left to print. Text together with role or name is also a
// desktop form, while role with name is not. In the nested row the outer text "t" is dropped,
// since the innermost selector decides.
TEST(Selector, ReadsEachForm) {
  Good cases[] = {
      {R"("button.primary")", R"({"css":"button.primary"})", R"({ css: "button.primary" })", false},
      {R"({"role":"button","name":"Save"})", R"({"name":"Save","role":"button"})",
       R"({ role: "button", name: "Save" })", false},
      {R"({"name":"Save"})", R"({"name":"Save"})", R"({ name: "Save" })", false},
      {R"({"role":"link"})", R"({"role":"link"})", R"({ role: "link" })", false},
      {R"({"role":"link","name":null})", R"({"role":"link"})", R"({ role: "link" })", false},
      {R"({"text":"Hi \"you\""})", R"({"text":"Hi \"you\""})", R"({ text: "Hi \"you\"" })", false},
      {R"({"xpath":"//a"})", R"({"xpath":"//a"})", R"({ xpath: "//a" })", false},
      {R"({"pierce":"my-el button"})", R"({"pierce":"my-el button"})",
       R"({ pierce: "my-el button" })", false},
      {R"({"css":"a","text":null})", R"({"css":"a"})", R"({ css: "a" })", false},
      {R"({"text":"Buy","role":"button"})", R"({"role":"button","text":"Buy"})",
       R"({ role: "button", text: "Buy" })", true},
      {R"({"text":"Buy","name":"n"})", R"({"name":"n","text":"Buy"})",
       R"({ name: "n", text: "Buy" })", true},
      {R"({"automationId":"save"})", R"({"automationId":"save"})", R"({ automationId: "save" })",
       true},
      {R"({"window":null})", R"({})", R"({  })", true},
      {R"({"window":"Calc","ocr":"7"})", R"({"ocr":"7","window":"Calc"})",
       R"({ ocr: "7", window: "Calc" })", true},
      {R"({"window":"W","className":"C","automationId":"A","text":"T","name":"N","role":"R"})",
       R"({"automationId":"A","className":"C","name":"N","role":"R","text":"T","window":"W"})",
       R"({ role: "R", name: "N", text: "T", automationId: "A", className: "C", window: "W" })",
       true},
      // An element description is read through its selector member, repeatedly.
      {R"({"selector":{"selector":{"css":"x"},"tag":"a"},"tag":"div","text":"t"})",
       R"({"css":"x"})", R"({ css: "x" })", false},
  };
  for (const auto& c : cases) {
    auto s = parse_selector(json::parse(c.input));
    // Stops the test on a refusal, because the checks below dereference s.
    ASSERT_TRUE(s) << c.input << ": " << s.error();
    EXPECT_EQ(selector_to_json(*s).dump(), json::parse(c.json_form).dump()) << c.input;
    EXPECT_EQ(selector_text(*s), c.text_form) << c.input;
    EXPECT_EQ(s->is_desktop_form(), c.desktop) << c.input;
  }
}

// Rows with several faults pin the order of checks. In the row with name 1 and css true, the wrong
// type is reported before the clash of fields, and css before name. In the row with a null ocr,
// the desktop clash is reported before the clash between xpath and pierce, so the null key still
// counts as present. A selector member without a tag beside it is an unknown field, unlike the
// nested row accepted above. An object as a field value adds the note on regular expressions; a
// number or an array does not.
TEST(Selector, Refusals) {
  const std::string one_of =
      "a selector is one of { role, name }, { text }, { css }, { xpath }, { pierce }";
  std::pair<const char*, std::string> cases[] = {
      {R"("")", R"(invalid selector "")"},
      {"null", "invalid selector null"},
      {"42", "invalid selector 42"},
      {"true", "invalid selector true"},
      {R"([1,"a"])", R"(invalid selector [1,"a"])"},
      {R"({})", "empty selector"},
      {R"({"text":null})", "empty selector"},
      {R"({"css":"a","xpath":"b"})", one_of},
      {R"({"css":"a","role":"b"})", one_of},
      {R"({"css":"a","name":"b"})", one_of},
      {R"({"text":"a","css":"b","role":"x"})", one_of},
      {R"({"foo":1,"css":"a"})", R"(unknown selector field "foo")"},
      {R"({"selector":{"css":"a"}})", R"(unknown selector field "selector")"},
      {R"({"b\"x":1})", R"(unknown selector field "b\"x")"},
      {R"({"window":"w","css":"a"})", "css does not combine with desktop selector fields"},
      {R"({"ocr":null,"xpath":"a","pierce":"b"})",
       "xpath does not combine with desktop selector fields"},
      {R"({"ocr":"7","text":"x"})", "an ocr selector takes only window besides the text"},
      {R"({"ocr":"7","automationId":"x"})", "an ocr selector takes only window besides the text"},
      {R"({"text":{}})", "selector field text must be a string; regular expressions are not supported"},
      {R"({"role":5})", "selector field role must be a string"},
      {R"({"name":[1]})", "selector field name must be a string"},
      // The first failing field in the order text, css, xpath, pierce, role, name.
      {R"({"name":1,"css":true})", "selector field css must be a string"},
      {R"({"window":"w","role":{}})",
       "selector field role must be a string; regular expressions are not supported"},
  };
  for (const auto& [input, message] : cases) {
    auto s = parse_selector(json::parse(input));
    ASSERT_FALSE(s) << input;
    EXPECT_EQ(s.error(), message) << input;
  }
}

}  // namespace
