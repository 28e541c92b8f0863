// The worker's line protocol: request and answer lines as written and as read.
#include "ql_desktop/protocol.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ql_desktop/records.h"

namespace ql_desktop {
namespace {

using nlohmann::json;

// The inner braces turn one operation's struct into an `Op`, so the tables can name the struct
// directly.
template <class O>
Request req(std::uint64_t id, O o) {
  return {id, {std::move(o)}};
}

TEST(RequestLine, WrittenInDeclaredOrder) {
  // The members are set in another order than the line shows them: role comes before name because
  // the writer fixes the order, not the caller.
  Query ok_button;
  ok_button.name = "OK";
  ok_button.role = "button";
  // Each member gets a letter of its own, so two members written under each other's key would show
  // up in the expected line.
  Query all;
  all.window = "w";
  all.ocr = "o";
  all.class_name = "c";
  all.automation_id = "a";
  all.text = "t";
  all.name = "n";
  all.role = "r";
  // Absent values differ by operation: open leaves out a missing context, while screenshot and
  // read_text write null. Coordinates stay floating point, so 40 becomes 40.0, and NaN or
  // infinity, which JSON cannot express, become null. Control characters are escaped, but é and
  // the byte 0x7f pass as they are. That byte needs an ordinary string literal joined to the raw
  // one, where escapes do not work. The lone byte 0xff is replaced by the Unicode replacement
  // character.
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
  // The comparison is on the exact text, so spacing, member order and number format are all part
  // of what is tested.
  for (const auto& [request, line] : cases) EXPECT_EQ(serialize_request(request), line);
}

TEST(AnswerLine, WrittenIdOkErr) {
  // The user holds one backslash in memory, which the line shows doubled.
  Hello hello{1, "1.0.0-rc.5", 2, "D\\u", true, {-1, -2, 3, 4}};
  // An ok that is not set is left out, while one set to JSON null is written as null. The id
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it would come out changed if ids
  // passed through floating point. Members inside the greeting are in alphabetical order because
  // it is a JSON value with sorted keys, whereas id, ok and err keep their fixed order.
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
    // A newline ends an answer on the pipe, so one inside a message has to be escaped. A bare one
    // would split the answer into two unreadable lines.
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
}

TEST(OpNames, NamesAndIndexes) {
  EXPECT_EQ(op_name(OpKind::ClickAt), "click_at");
  EXPECT_EQ(*op_from_name("read_text"), OpKind::ReadText);
  EXPECT_EQ(*op_from_name("hello"), OpKind::Hello);
  // Lookup is by exact case, and the error lists the names in index order.
  EXPECT_EQ(op_from_name("Hello").error().message(),
            "unknown variant `Hello`, expected one of `hello`, `apps`, `open`, `close`, `find`, `windows`, `click`, "
            "`click_at`, `drag`, `fill`, `clear`, `press`, `type`, `screenshot`, `snapshot`, `read_text`");
  // Each index is turned into its name and back. The order of the kinds matters beyond this table,
  // because a request may also give its operation by index, where 2 is open and 15 is read_text.
  for (std::size_t i = 0; i < kOpCount; ++i)
    EXPECT_EQ(static_cast<std::size_t>(*op_from_name(op_name(static_cast<OpKind>(i)))), i);
}

// The request as the agent would write it, or "error: " and the reading error.
std::string read_request(std::string_view line) {
  // Writing the request again brings it into one form, so an expected line shows what was
  // understood: members in order, unknown ones gone, absent ones as the writer treats them.
  auto r = parse_worker_request(line);
  return r ? serialize_request(*r) : "error: " + r.error().message();
}

std::string nested(int levels) {  // a value `levels` arrays deep
  // For example, nested(2) is [[]], and nested(0) is empty text, which is no JSON value.
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// The operation's members may come before the operation is known, so their types are judged once
// it is. Unknown members are dropped whatever they hold, but they still have to be valid JSON. A
// query may also be an array, read by position as role, name, text, automationId, className, ocr
// and window: a shorter one leaves the rest unset, and an eighth element is an error.
TEST(RequestLine, ReadStrictlyAsToTypesLenientlyAsToKeys) {
  // Columns count from 1. A bad id is reported where it is read: in {"id":-1, the digit 1 is
  // column 8. A bad value of the operation's own members is reported at the closing brace instead:
  // for drag with "to":4294967296 the last digit is column 53 and the error names 54. A repeated
  // id is reported at the closing quote of the second key, column 12.
  const std::pair<std::string, std::string> cases[] = {
      // Member order is free; unknown members are skipped wherever they are.
      {R"({"op":"click","count":1,"element":5,"id":9})", R"({"id":9,"op":"click","element":5,"count":1})"},
      {R"({"count":1,"element":5,"op":"click","id":9})", R"({"id":9,"op":"click","element":5,"count":1})"},
      {R"({"id":4,"op":"apps","extra":[1,{"a":2}]})", R"({"id":4,"op":"apps"})"},
      {R"({"id":4,"op":"hello","element":"x","mine":[{"a":[{}]},{}]})", R"({"id":4,"op":"hello"})"},
      {R"({"id":4,"op":"click","element":5,"count":1,"junk":{"x":[null]}})",
       R"({"id":4,"op":"click","element":5,"count":1})"},
      {R"({"id":4,"op":"find","query":{"zz":1,"name":"OK","role":"button"}})",
       R"({"id":4,"op":"find","query":{"role":"button","name":"OK"}})"},
      {" \t{\"id\":1,\"op\":\"close\"}\r\n ", R"({"id":1,"op":"close"})"},
      // Names and keys are exact, with case.
      {R"({"id":4,"op":"Hello"})",
       "error: unknown variant `Hello`, expected one of `hello`, `apps`, `open`, `close`, `find`, `windows`, `click`, "
       "`click_at`, `drag`, `fill`, `clear`, `press`, `type`, `screenshot`, `snapshot`, `read_text` at line 1 column 21"},
      {R"({"id":1,"op":"click","Element":5,"count":1})", "error: missing field `element` at line 1 column 43"},
      // The id before anything about the operation; problems of the members at the closing brace.
      {R"({"id":7})", "error: missing field `op` at line 1 column 8"},
      {R"({"op":"hello"})", "error: missing field `id` at line 1 column 14"},
      {R"({"op":"nope","x":1})", "error: missing field `id` at line 1 column 19"},
      {R"({"id":4,"op":"click","element":5})", "error: missing field `count` at line 1 column 33"},
      {R"({"id":4,"op":"hello"}{"id":5,"op":"hello"})", "error: trailing characters at line 1 column 22"},
      {R"({"id":4,"op":"hello"} x)", "error: trailing characters at line 1 column 23"},
      {R"({"id":4,"op":"hello"}   )", R"({"id":4,"op":"hello"})"},
      // The operation by index.
      {R"({"id":4,"op":2,"app":"n"})", R"({"id":4,"op":"open","app":"n"})"},
      {R"({"id":4,"op":15})", R"({"id":4,"op":"read_text","element":null})"},
      {R"({"id":4,"op":16})", "error: invalid value: integer `16`, expected variant index 0 <= i < 16 at line 1 column 16"},
      {R"({"id":4,"op":-1})", "error: invalid type: integer `-1`, expected variant identifier at line 1 column 16"},
      {R"({"id":4,"op":1.0})", "error: invalid type: floating point `1.0`, expected variant identifier at line 1 column 17"},
      {R"({"id":4,"op":null})", "error: invalid type: null, expected variant identifier at line 1 column 18"},
      {R"({"id":4,"op":{"hello":null}})", "error: invalid type: map, expected variant identifier at line 1 column 28"},
      // Repeats.
      {R"({"id":4,"id":4,"op":"hello"})", "error: duplicate field `id` at line 1 column 12"},
      {R"({"id":4,"op":"hello","op":"hello"})", "error: duplicate field `op` at line 1 column 34"},
      {R"({"id":4,"op":"read_text","element":null,"element":3})", "error: duplicate field `element` at line 1 column 52"},
      {R"({"id":4,"op":"find","query":{"role":"a","role":null}})", "error: duplicate field `role` at line 1 column 53"},
      // Integer classes and ranges.
      {R"({"id":18446744073709551615,"op":"hello"})", R"({"id":18446744073709551615,"op":"hello"})"},
      {R"({"id":18446744073709551616,"op":"hello"})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 26"},
      {R"({"id":-1,"op":"hello"})", "error: invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":"4","op":"hello"})", "error: invalid type: string \"4\", expected u64 at line 1 column 9"},
      {R"({"id":4,"op":"click","element":5.0,"count":1})",
       "error: invalid type: floating point `5.0`, expected u32 at line 1 column 45"},
      {R"({"id":4,"op":"click","element":-1,"count":1})",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 44"},
      {R"({"id":4,"op":"drag","from":4294967295,"to":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
      {R"({"id":4,"op":"screenshot"})", R"({"id":4,"op":"screenshot","jpeg_quality":null})"},
      {R"({"id":4,"op":"screenshot","jpeg_quality":null})", R"({"id":4,"op":"screenshot","jpeg_quality":null})"},
      {R"({"id":4,"op":"screenshot","jpeg_quality":0})", R"({"id":4,"op":"screenshot","jpeg_quality":0})"},
      {R"({"id":4,"op":"screenshot","jpeg_quality":256})",
       "error: invalid value: integer `256`, expected u8 at line 1 column 45"},
      {R"({"id":4,"op":"screenshot","jpeg_quality":80.0})",
       "error: invalid type: floating point `80.0`, expected u8 at line 1 column 46"},
      {R"({"id":4,"op":"click_at","x":40,"y":0.5e1,"count":1})", R"({"id":4,"op":"click_at","x":40.0,"y":5.0,"count":1})"},
      {R"({"id":4,"op":"click_at","x":null,"y":1,"count":1})", "error: invalid type: null, expected f64 at line 1 column 49"},
      {R"({"id":4,"op":"click_at","x":1e999,"y":1,"count":1})", "error: number out of range at line 1 column 33"},
      // Optional parameters: missing and null are absent.
      {R"({"id":4,"op":"open","app":"notepad"})", R"({"id":4,"op":"open","app":"notepad"})"},
      {R"({"id":4,"op":"open","app":"notepad","context":null})", R"({"id":4,"op":"open","app":"notepad"})"},
      {R"({"id":4,"op":"open","context":"c"})", "error: missing field `app` at line 1 column 34"},
      {R"({"id":4,"op":"open","app":null})", "error: invalid type: null, expected a string at line 1 column 31"},
      {R"({"id":4,"op":"read_text"})", R"({"id":4,"op":"read_text","element":null})"},
      {R"({"id":4,"op":"read_text","element":null})", R"({"id":4,"op":"read_text","element":null})"},
      // Queries.
      {R"({"id":4,"op":"find","query":{}})", R"({"id":4,"op":"find","query":{}})"},
      {R"({"id":4,"op":"find","query":[]})", R"({"id":4,"op":"find","query":{}})"},
      {R"({"id":4,"op":"find","query":["button","OK"]})", R"({"id":4,"op":"find","query":{"role":"button","name":"OK"}})"},
      {R"({"id":4,"op":"find","query":[null,null,"t",null,null,null,"w"]})",
       R"({"id":4,"op":"find","query":{"text":"t","window":"w"}})"},
      {R"({"id":4,"op":"find","query":[1,2,3,4,5,6,7,8]})",
       "error: invalid length 8, expected 7 elements in sequence at line 1 column 46"},
      {R"({"id":4,"op":"find","query":null})", "error: invalid type: null, expected struct Query at line 1 column 33"},
      {R"({"id":4,"op":"find","query":{"ocr":5}})", "error: invalid type: integer `5`, expected a string at line 1 column 38"},
      {R"({"id":4,"op":"find"})", "error: missing field `query` at line 1 column 20"},
      // Not a request object, and syntax.
      {"[1]", "error: invalid type: sequence, expected struct Request at line 1 column 3"},
      {"", "error: EOF while parsing a value at line 1 column 1"},
      {"   ", "error: EOF while parsing a value at line 1 column 3"},
      {"x", "error: expected value at line 1 column 1"},
      {R"({"id":4,"op":"hello",})", "error: trailing comma at line 1 column 22"},
      {R"({"id":4,"op":"hello")", "error: EOF while parsing an object at line 1 column 20"},
      // A syntax error among the waiting members comes before the missing id.
      {R"({"x":[1,}])", "error: expected value at line 1 column 9"},
      {R"({"id":1,"op":"hello","x":)" + nested(126) + "}", R"({"id":1,"op":"hello"})"},
      {R"({"id":1,"op":"hello","x":)" + nested(127) + "}", "error: recursion limit exceeded at line 1 column 152"},
  };
  // The two nesting cases mark the depth limit from both sides. The request object is one level,
  // so 126 arrays make 127 levels and pass, while 127 arrays make 128 and fail. The text before
  // the arrays is 25 characters long, so the bracket that goes too deep is at 25 + 127 = 152, the
  // column in the error.
  for (const auto& [line, expected] : cases) EXPECT_EQ(read_request(line), expected) << line;
}

TEST(RequestLine, EveryOperationReadsBackAsWritten) {
  // One member is set to text with a newline and most stay unset, so the comparison also covers
  // unset members coming back unset.
  Query q;
  q.window = "w\n";
  q.role = "r";
  // The values sit at the edges of their types: the largest u32, the largest finite double, a tiny
  // negative number, a quality of 255, and texts with quotes, backslashes, newlines and control
  // characters.
  const Op ops[] = {
      {Op::Hello{}},         {Op::Apps{}},          {Op::Open{"a", "c\nd"}}, {Op::Open{"\xc3\xa9", {}}},
      {Op::Close{}},         {Op::Find{}},          {Op::Find{q}},           {Op::Windows{}},
      {Op::Click{0, 4294967295}}, {Op::ClickAt{-1e-300, 1.7976931348623157e308, 3}}, {Op::ClickAt{0.1, -0.0, 1}},
      {Op::Drag{1, 2}},      {Op::Fill{3, "line\none"}}, {Op::Clear{4}},    {Op::Press{"\"\\"}},
      {Op::Type{"\t\x01"}},  {Op::Screenshot{}},    {Op::Screenshot{255}},   {Op::Snapshot{}},
      {Op::ReadText{}},      {Op::ReadText{7}},
  };
  // Starts at 2^53 + 1 and counts up, so each odd id in the run would be altered by a detour
  // through a double.
  std::uint64_t id = 9007199254740993u;
  for (const auto& op : ops) {
    const Request request{id++, op};
    const std::string line = serialize_request(request);
    // The reader splits its input at newlines, so a text such as "line\none" must travel as an
    // escape.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    auto back = parse_worker_request(line);
    ASSERT_TRUE(back) << line << ": " << back.error().message();
    // Compares the parsed request and not its text, so doubles such as 0.1 must be written with
    // enough digits to give back the same value.
    EXPECT_EQ(*back, request) << line;
  }
}

// The answer as the worker would write it, or "error: " and the reading error.
std::string read_answer(std::string_view line) {
  // An answer that is read and written again shows what the reader kept. An ok of null comes back
  // as no ok at all, so the two forms mean the same to the receiver, although the writer can
  // produce both.
  auto r = deserialize_response(line);
  return r ? serialize_response(*r) : "error: " + r.error().message();
}

TEST(AnswerLine, ReadObjectFormOnly) {
  // Unlike a query, neither the answer nor its failure may be given as an array. A repeated key is
  // an error in both, even when the first value was null. Inside ok the content is free and the
  // last value wins, so {"a":1,...,"a":3} keeps 3. An unknown kind is reported at its closing
  // quote, column 28 for "Fail", and a missing message at the failure's own closing brace, column
  // 29.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":6,"ok":null})", R"({"id":6})"},
      {R"({"id":6})", R"({"id":6})"},
      {R"({"ok":[1,"a"],"id":6})", R"({"id":6,"ok":[1,"a"]})"},
      {R"({"id":6,"err":null,"x":{"y":[]}})", R"({"id":6})"},
      {R"({"id":6,"err":{"message":"m","kind":"fail"}})", R"({"id":6,"err":{"kind":"fail","message":"m"}})"},
      {R"({"id":6,"err":{"kind":"error","message":"m","more":1}})", R"({"id":6,"err":{"kind":"error","message":"m"}})"},
      {R"({"id":6,"err":{"kind":"Fail","message":"m"}})",
       "error: unknown variant `Fail`, expected `fail` or `error` at line 1 column 28"},
      {R"({"id":6,"err":{"kind":"fail"}})", "error: missing field `message` at line 1 column 29"},
      {R"({"id":6,"err":{"kind":"fail","message":"m","kind":"error"}})", "error: duplicate field `kind` at line 1 column 49"},
      {R"({"id":6,"err":{"kind":{"fail":null},"message":"m"}})",
       "error: invalid type: map, expected variant identifier at line 1 column 35"},
      {R"({"id":6,"err":["fail","m"]})", "error: invalid type: sequence, expected struct Failure at line 1 column 26"},
      {R"({"id":6,"ok":1,"ok":2})", "error: duplicate field `ok` at line 1 column 19"},
      {R"({"id":6,"ok":null,"ok":2})", "error: duplicate field `ok` at line 1 column 22"},
      {R"({"id":6,"ok":{"a":1,"b":[{"c":1,"c":2}],"a":3}})", R"({"id":6,"ok":{"a":3,"b":[{"c":2}]}})"},
      {R"({"id":9007199254740993,"ok":1.5e300})", R"({"id":9007199254740993,"ok":1.5e300})"},
      {R"({"ok":1})", "error: missing field `id` at line 1 column 8"},
      {R"({"id":-6})", "error: invalid value: integer `-6`, expected u64 at line 1 column 8"},
      {R"([6,null,null])", "error: invalid type: sequence, expected struct Response at line 1 column 13"},
      {R"({"id":6,"x":[1,}})", "error: expected value at line 1 column 16"},
      {R"({"id":6} {})", "error: trailing characters at line 1 column 10"},
      {"", "error: EOF while parsing a value at line 1 column 1"},
  };
  // Each failure message ends with its input line, because many of the expected errors are alike.
  for (const auto& [line, expected] : cases) EXPECT_EQ(read_answer(line), expected) << line;
}

TEST(AnswerLine, TheDeepestSnapshotReads) {
  // 61 element levels below the root: the answer line nests 124 levels.
  Node root{.role = "application", .name = "A"};
  // Points at the innermost node so far. Each step adds a child to that node's own list and then
  // moves down to it. The lists further up are not touched again, so the pointer stays valid.
  Node* at = &root;
  for (int level = 0; level < 61; ++level) {
    at->children.push_back(Node{.role = "pane"});
    at = &at->children.back();
  }
  // Each level below the root adds an array of children and an object, so the depth is 1 for the
  // answer, 1 for the root and 2 × 61 for the rest, 124 in all. That is close to the 127 levels
  // that a request line is shown to allow above.
  const std::string line = serialize_response({1, node_to_value(root), std::nullopt});
  auto answer = deserialize_response(line);
  ASSERT_TRUE(answer) << answer.error().message();
  // The whole tree is compared, so a level lost or cut off on the way would fail here even if the
  // line had parsed.
  EXPECT_EQ(node_from_value(*answer->ok), root);
}

}  // namespace
}  // namespace ql_desktop
