/*
 * Pins how a parsed selector becomes a desktop query. Accepted selectors are converted, written
 * back as JSON and compared as values, so member order does not matter. Forms meant for web pages
 * must instead come back as an error that quotes the selector.
 */
#include "ql_desktop/query.h"

#include <gtest/gtest.h>

using namespace ql_desktop;
using ql_core::Selector;
using nlohmann::json;

namespace {

// The parse result is dereferenced unchecked, so the text must be a valid selector.
Selector sel(const char* text) { return *ql_core::parse_selector(json::parse(text)); }

TEST(Query, FromSelectorKeepsDesktopFields) {
  struct Case {
    const char* selector;
    const char* query;
  } cases[] = {
      {R"({"role":"button","name":"OK"})", R"({"name":"OK","role":"button"})"},
      {R"({"name":"OK"})", R"({"name":"OK"})"},
      {R"({"text":"Hello"})", R"({"text":"Hello"})"},
      {R"({"text":"Hello","role":"edit"})", R"({"role":"edit","text":"Hello"})"},
      {R"({"automationId":"a","className":"c","window":"w"})",
       R"({"automationId":"a","className":"c","window":"w"})"},
      {R"({"ocr":"Total","window":"Calc"})", R"({"ocr":"Total","window":"Calc"})"},
      {R"({"window":null})", R"({})"},
  };
  for (const auto& c : cases) {
    // A null window counts as not given: {"window":null} yields an empty query, not an error.
    auto q = query_from_selector(sel(c.selector));
    ASSERT_TRUE(q) << c.selector;
    EXPECT_EQ(ql_core::query_to_json(*q), json::parse(c.query)) << c.selector;
  }
}

TEST(Query, BrowserFormsAreRefused) {
  for (const char* s : {R"("a.b")", R"({"xpath":"//a"})", R"({"pierce":"x"})"}) {
    auto q = query_from_selector(sel(s));
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error(), ql_core::selector_text(sel(s)) +
                             " is a browser selector; desktop journeys select by { role, name }, "
                             "{ text }, { automationId } or { ocr }");
  }
}

}  // namespace
