// The worker's line protocol: request and answer lines as written and as read.
#include "ql_desktop/protocol.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ql_desktop/records.h"

namespace ql_desktop {
namespace {

using nlohmann::json;

template <class O>
Request req(std::uint64_t id, O o) {
  return {id, {std::move(o)}};
}

TEST(RequestLine, WrittenInDeclaredOrder) {
  Query ok_button;
  ok_button.name = "OK";
  ok_button.role = "button";
  Query all;
  all.window = "w";
  all.ocr = "o";
  all.class_name = "c";
  all.automation_id = "a";
  all.text = "t";
  all.name = "n";
  all.role = "r";
  const std::pair<Request, const char*> cases[] = {
      {req(3, Op::Hello{}), R"({"id":3,"op":"hello"})"},
      {req(7, Op::Open{"notepad", "C"}), R"({"id":7,"op":"open","app":"notepad","context":"C"})"},
      {req(8, Op::Find{ok_button}), R"({"id":8,"op":"find","query":{"role":"button","name":"OK"}})"},
      {req(9, Op::Click{12, 1}), R"({"id":9,"op":"click","element":12,"count":1})"},
      {req(10, Op::ClickAt{40, 12.5, 2}), R"({"id":10,"op":"click_at","x":40.0,"y":12.5,"count":2})"},
      {req(11, Op::Fill{12, "abc"}), R"({"id":11,"op":"fill","element":12,"value":"abc"})"},
      {req(12, Op::Screenshot{}), R"({"id":12,"op":"screenshot","jpeg_quality":null})"},
      {req(13, Op::ReadText{}), R"({"id":13,"op":"read_text","element":null})"},
      // Beyond the examples: every other operation and field form.
      {req(0, Op::Apps{}), R"({"id":0,"op":"apps"})"},
      {req(1, Op::Open{"n", std::nullopt}), R"({"id":1,"op":"open","app":"n"})"},
      {req(2, Op::Close{}), R"({"id":2,"op":"close"})"},
      {req(4, Op::Find{}), R"({"id":4,"op":"find","query":{}})"},
      {req(4, Op::Find{all}),
       R"({"id":4,"op":"find","query":{"role":"r","name":"n","text":"t","automationId":"a","className":"c","ocr":"o","window":"w"}})"},
      {req(5, Op::Windows{}), R"({"id":5,"op":"windows"})"},
      {req(6, Op::ClickAt{-0.1, 1e20, 0}), R"({"id":6,"op":"click_at","x":-0.1,"y":1e20,"count":0})"},
      {req(6, Op::ClickAt{std::nan(""), -std::numeric_limits<double>::infinity(), 1}),
       R"({"id":6,"op":"click_at","x":null,"y":null,"count":1})"},
      {req(14, Op::Drag{1, 4294967295}), R"({"id":14,"op":"drag","from":1,"to":4294967295})"},
      {req(15, Op::Clear{7}), R"({"id":15,"op":"clear","element":7})"},
      {req(16, Op::Press{"Ctrl+S"}), R"({"id":16,"op":"press","key":"Ctrl+S"})"},
      {req(17, Op::Type{"a\"b\\c\nd\x01\xc3\xa9\x7f"}), R"({"id":17,"op":"type","text":"a\"b\\c\nd\u0001é)"
                                                          "\x7f\"}"},
      {req(18, Op::Screenshot{80}), R"({"id":18,"op":"screenshot","jpeg_quality":80})"},
      {req(19, Op::Snapshot{}), R"({"id":19,"op":"snapshot"})"},
      {req(18446744073709551615u, Op::ReadText{0}), R"({"id":18446744073709551615,"op":"read_text","element":0})"},
      // Bytes that are not UTF-8 cannot reach the line as they are.
      {req(20, Op::Type{"\xff"}), R"({"id":20,"op":"type","text":"�"})"},
  };
  for (const auto& [request, line] : cases) EXPECT_EQ(serialize_request(request), line);
}

TEST(AnswerLine, WrittenIdOkErr) {
  Hello hello{1, "1.0.0-rc.5", 2, "D\\u", true, {-1, -2, 3, 4}};
  const std::pair<Response, const char*> cases[] = {
      {{0, std::nullopt, std::nullopt}, R"({"id":0})"},
      {{6, json(nullptr), std::nullopt}, R"({"id":6,"ok":null})"},
      {{9007199254740993u, json::array(), std::nullopt}, R"({"id":9007199254740993,"ok":[]})"},
      {{18446744073709551615u, json("x"), std::nullopt}, R"({"id":18446744073709551615,"ok":"x"})"},
      {{3, hello_to_value(hello), std::nullopt},
       R"({"id":3,"ok":{"interactive":true,"protocol":1,"screen":{"height":4,"width":3,"x":-1,"y":-2},)"
       R"("session":2,"user":"D\\u","version":"1.0.0-rc.5"}})"},
      {{4, std::nullopt, Failure{FailureKind::Fail, "no \"x\"\nhere: \xc3\xa9"}},
       R"({"id":4,"err":{"kind":"fail","message":"no \"x\"\nhere: é"}})"},
      {{0, std::nullopt, Failure{FailureKind::Error, "unreadable request: expected value at line 1 column 1"}},
       R"({"id":0,"err":{"kind":"error","message":"unreadable request: expected value at line 1 column 1"}})"},
  };
  for (const auto& [response, line] : cases) {
    auto text = serialize_response(response);
    EXPECT_EQ(text, line);
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

TEST(OpNames, NamesAndIndexes) {
  EXPECT_EQ(op_name(OpKind::ClickAt), "click_at");
  EXPECT_EQ(*op_from_name("read_text"), OpKind::ReadText);
  EXPECT_EQ(*op_from_name("hello"), OpKind::Hello);
  EXPECT_EQ(op_from_name("Hello").error().message(),
            "unknown variant `Hello`, expected one of `hello`, `apps`, `open`, `close`, `find`, `windows`, `click`, "
            "`click_at`, `drag`, `fill`, `clear`, `press`, `type`, `screenshot`, `snapshot`, `read_text`");
  for (std::size_t i = 0; i < kOpCount; ++i)
    EXPECT_EQ(static_cast<std::size_t>(*op_from_name(op_name(static_cast<OpKind>(i)))), i);
}

}  // namespace
}  // namespace ql_desktop
