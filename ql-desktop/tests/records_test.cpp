// The records of worker answers: what the worker writes, what the agent reads back, and the
// text of `desktop apps --json`.
#include "ql_desktop/records.h"

#include <gtest/gtest.h>

#include "ql_core/json.h"

namespace ql_desktop {
namespace {

using nlohmann::json;

// A reader and the writer of the same record, as one step: the text written back, or the
// reading error.
using Through = std::string (*)(const json&);
// The reader and writer are template arguments, so each instantiation is a plain function of the
// same type whatever its record, and one table can mix rows of different records. Read must return
// a result that tests as true on success and otherwise carries an error with a message().
template <auto Read, auto Write>
std::string through(const json& v) {
  auto r = Read(v);
  return r ? ql_core::json_text(Write(*r)) : "error: " + r.error().message();
}
constexpr Through kRect = through<rect_from_value, rect_to_value>;
constexpr Through kHello = through<hello_from_value, hello_to_value>;
constexpr Through kApp = through<app_from_value, app_to_value>;
constexpr Through kWindow = through<window_from_value, window_to_value>;
constexpr Through kApps = through<app_list_from_value, app_list_to_value>;
constexpr Through kWindows = through<window_list_from_value, window_list_to_value>;
constexpr Through kElement = through<element_from_value, element_to_value>;
constexpr Through kNode = through<node_from_value, node_to_value>;
constexpr Through kImage = through<image_from_value, image_to_value>;

struct Case {
  Through through;
  const char* input;
  const char* expected;  // the text written back, or "error: " and the message
};

// The comparison is of exact text, so member order and spacing count, not just the values.
// EXPECT_EQ lets the remaining rows run after a mismatch, and the printed input tells which row it
// was.
void run(std::span<const Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.through(json::parse(c.input)), c.expected) << c.input;
}

// Members stand in alphabetical order, the order the writers produce, so the same text serves as
// input and as expected output. In the raw string the user has a doubled backslash, which JSON
// reads as one.
constexpr const char* kHelloText =
    R"({"interactive":true,"protocol":1,"screen":{"height":1080,"width":1920,"x":0,"y":0},"session":2,)"
    R"("user":"D\\u","version":"1.0.0-rc.5"})";
// The process id is the largest unsigned 32-bit value, and the negative x and y show that
// positions left of and above the origin survive the round trip.
constexpr const char* kWindowText =
    R"({"bounds":{"height":600,"width":800,"x":-1920,"y":-40},"process":"C:\\n.exe","process_id":4294967295,"title":"T"})";

// Every field of these records is required, and the two accepted forms report a gap differently.
// An object names the absent field, such as `screen`, while an array gives the count it reached:
// five elements for Hello's six are "invalid length 5". Surplus differs too: unknown object
// members are ignored, but a seventh array element is an error.
TEST(Records, HelloAppWindowAndRectNeedEveryField) {
  // The number rows sit on both sides of the type limits: -2147483648 is read as an i32 and
  // -2147483649 is refused; 4294967295 fits a u32 and 4294967296 does not. A floating point number
  // is refused even when it is whole, as 1920.0 shows. Null is not taken as an empty string or an
  // empty list.
  const Case cases[] = {
      {kHello, kHelloText, kHelloText},
      // Unknown members are skipped whatever they hold.
      {kHello,
       R"({"x":{"a":[1,{"b":null}]},"version":"1.0.0-rc.5","user":"D\\u","session":2,"screen":)"
       R"({"y":0,"x":0,"width":1920,"height":1080,"z":[]},"protocol":1,"interactive":true,"zz":"q"})",
       kHelloText},
      // The positional form, a nested Rect positional too.
      {kHello, R"([1,"1.0.0-rc.5",2,"D\\u",true,[0,0,1920,1080]])", kHelloText},
      {kHello, R"([1,"1.0.0-rc.5",2,"D\\u",true,[0,0,1920,1080],7])",
       "error: invalid length 7, expected fewer elements in array"},
      {kHello, R"([1,"1.0.0-rc.5",2,"D\\u",true])", "error: invalid length 5, expected struct Hello with 6 elements"},
      {kHello, R"({"protocol":1,"version":"v","session":0,"user":null,"interactive":false,"screen":[0,0,0,0]})",
       "error: invalid type: null, expected a string"},
      {kHello, R"({"protocol":1,"version":"v","session":0,"user":"u","interactive":false})",
       "error: missing field `screen`"},
      {kHello, "null", "error: invalid type: null, expected struct Hello"},
      {kHello, R"("hello")", "error: invalid type: string \"hello\", expected struct Hello"},
      {kRect, R"({"x":-2147483648,"y":-1,"width":2147483647,"height":0})",
       R"({"height":0,"width":2147483647,"x":-2147483648,"y":-1})"},
      {kRect, R"({"x":0,"y":0,"width":1920.0,"height":1})", "error: invalid type: floating point `1920.0`, expected i32"},
      {kRect, R"({"x":-2147483649,"y":0,"width":1,"height":1})",
       "error: invalid value: integer `-2147483649`, expected i32"},
      {kRect, R"({"x":2147483648,"y":0,"width":1,"height":1})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {kRect, R"({"x":0,"y":0,"width":1})", "error: missing field `height`"},
      {kRect, "[0,0,1]", "error: invalid length 3, expected struct Rect with 4 elements"},
      {kRect, "true", "error: invalid type: boolean `true`, expected struct Rect"},
      {kWindow, kWindowText, kWindowText},
      {kWindow, R"({"bounds":[0,0,1,1],"process":"","process_id":-1,"title":""})",
       "error: invalid value: integer `-1`, expected u32"},
      {kWindow, R"({"bounds":[0,0,1,1],"process":"","process_id":4294967296,"title":""})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {kWindow, R"({"process":"","process_id":1,"title":""})", "error: missing field `bounds`"},
      {kApp, R"({"name":"n","title":"t","aliases":[],"kind":"exe","target":"c:\\n.exe"})",
       R"({"aliases":[],"kind":"exe","name":"n","target":"c:\\n.exe","title":"t"})"},
      {kApp, R"({"name":"n","title":"t","kind":"exe","target":""})", "error: missing field `aliases`"},
      {kApp, R"({"name":"n","title":"t","aliases":["a",1],"kind":"exe","target":""})",
       "error: invalid type: integer `1`, expected a string"},
      {kApp, R"({"name":"n","title":"t","aliases":null,"kind":"exe","target":""})",
       "error: invalid type: null, expected a sequence"},
      {kApp, R"(["n","t",["a","b"],"packaged","P!App"])",
       R"({"aliases":["a","b"],"kind":"packaged","name":"n","target":"P!App","title":"t"})"},
      {kApp, R"(["n","t",["a","b"],"packaged"])", "error: invalid length 4, expected struct App with 5 elements"},
      {kApps, "[]", "[]"},
      {kApps, R"([["n","t",[],"exe","x"],{"aliases":[],"kind":"exe","name":"m","target":"y","title":"u"}])",
       R"([{"aliases":[],"kind":"exe","name":"n","target":"x","title":"t"},)"
       R"({"aliases":[],"kind":"exe","name":"m","target":"y","title":"u"}])"},
      // One bad element fails the whole list.
      {kApps, R"([["n","t",[],"exe","x"],1])", "error: invalid type: integer `1`, expected struct App"},
      {kApps, "{}", "error: invalid type: map, expected a sequence"},
      {kWindows, "[]", "[]"},
      {kWindows, R"([["T"]])", "error: invalid length 1, expected struct Window with 4 elements"},
  };
  run(cases);
}

constexpr const char* kElementText =
    R"({"automationId":"ok","bounds":{"height":20,"width":80,"x":10,"y":10},"className":"Button",)"
    R"("enabled":true,"id":12,"name":"OK","role":"button","value":"v","visible":true,"window":"W"})";

// Here some fields may be missing, and they differ in how they treat null. An element's
// automationId and className default to empty but refuse null, while value takes null as absent
// and keeps "" as a real value. A node's optional members accept null, except children, which must
// be a list; a role is required at each level of the tree.
TEST(Records, ElementNodeAndImageTakeTheirDefaults) {
  // The length in a positional error counts the fields filled before the first required one that
  // is absent, defaults included. [1,"r","n"] has three elements, the next three fields take their
  // defaults, and visible is then missing, hence "invalid length 6". For objects a wrong type is
  // reported ahead of missing fields, and of several missing fields the first in declared order is
  // named: with id and visible both absent, the message names id.
  const Case cases[] = {
      {kElement, kElementText, kElementText},
      // Without automationId and className: both empty, and left out again.
      {kElement, R"({"id":0,"role":"text","name":"Total","visible":true,"enabled":true,"bounds":[1,2,3,4],"window":""})",
       R"({"bounds":{"height":4,"width":3,"x":1,"y":2},"enabled":true,"id":0,"name":"Total","role":"text",)"
       R"("visible":true,"window":""})"},
      {kElement, R"({"id":1,"role":"r","name":"","value":null,"visible":false,"enabled":false,"bounds":[0,0,0,0],"window":""})",
       R"({"bounds":{"height":0,"width":0,"x":0,"y":0},"enabled":false,"id":1,"name":"","role":"r","visible":false,"window":""})"},
      {kElement, R"({"id":1,"role":"r","name":"","value":"","visible":false,"enabled":false,"bounds":[0,0,0,0],"window":""})",
       R"({"bounds":{"height":0,"width":0,"x":0,"y":0},"enabled":false,"id":1,"name":"","role":"r","value":"",)"
       R"("visible":false,"window":""})"},
      {kElement, R"({"id":1,"role":"r","name":"","automationId":null})", "error: invalid type: null, expected a string"},
      {kElement, R"({"id":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {kElement, R"({"id":-1})", "error: invalid value: integer `-1`, expected u32"},
      {kElement, R"({"id":1.5})", "error: invalid type: floating point `1.5`, expected u32"},
      {kElement, R"({"id":1,"role":"r","name":"","enabled":true,"window":""})", "error: missing field `visible`"},
      {kElement, R"({"window":"","name":"n","role":"r"})", "error: missing field `id`"},
      {kElement, R"([1,"r","n"])", "error: invalid length 6, expected struct Element with 10 elements"},
      {kElement, R"([1,"r","n",null,null,null,true,true,[0,0,1,1],"W"])",
       "error: invalid type: null, expected a string"},
      {kElement, R"([1,"r","n","","",null,true,true,[0,0,1,1],"W",0])",
       "error: invalid length 11, expected fewer elements in array"},
      {kElement, "null", "error: invalid type: null, expected struct Element"},
      {kNode, R"({"role":"button"})", R"({"role":"button"})"},
      {kNode, R"({"role":"list","children":[],"name":null,"disabled":null,"other":{"x":[1]}})", R"({"role":"list"})"},
      {kNode, R"({"role":"check","disabled":false,"checked":"mixed","expanded":true,"focused":false,"selected":true})",
       R"({"checked":"mixed","disabled":false,"expanded":true,"focused":false,"role":"check","selected":true})"},
      {kNode, R"({"role":"r","children":null})", "error: invalid type: null, expected a sequence"},
      {kNode, R"({"role":"r","children":[{"role":"a","name":"x"},["b",null,"v"]]})",
       R"({"children":[{"name":"x","role":"a"},{"role":"b","value":"v"}],"role":"r"})"},
      {kNode, R"({"role":"r","children":[{"name":"x"}]})", "error: missing field `role`"},
      {kNode, R"({"role":"r","focused":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
      {kNode, R"(["button"])", R"({"role":"button"})"},
      {kNode, "[]", "error: invalid length 0, expected struct Node with 10 elements"},
      {kNode, R"(["a",null,null,null,null,null,null,null,null,[],1])",
       "error: invalid length 11, expected fewer elements in array"},
      {kImage, R"({"data":"","media_type":"image/png","width":0,"height":0})",
       R"({"data":"","height":0,"media_type":"image/png","width":0})"},
      {kImage, R"(["iVBO","image/jpeg",640,480])", R"({"data":"iVBO","height":480,"media_type":"image/jpeg","width":640})"},
      {kImage, R"(["iVBO","image/jpeg",640,480,1])", "error: invalid length 5, expected fewer elements in array"},
      {kImage, R"(["iVBO","image/jpeg",640])", "error: invalid length 3, expected struct Image with 4 elements"},
      {kImage, R"({"width":1,"height":1})", "error: missing field `data`"},
      {kImage, R"({"data":"","media_type":"image/png","height":0})", "error: missing field `width`"},
  };
  run(cases);
}

TEST(Records, WritersLeaveOutWhatTheWireLeavesOut) {
  // automationId, className, value and window are left at their defaults. The first three vanish
  // from the text, but window is written as "", so an empty string is not by itself a reason to
  // leave a member out.
  Element e{.id = 3, .role = "edit", .name = "", .visible = true, .enabled = false, .bounds = {-5, -6, 7, 8}};
  EXPECT_EQ(ql_core::json_text(element_to_value(e)),
            R"({"bounds":{"height":8,"width":7,"x":-5,"y":-6},"enabled":false,"id":3,"name":"","role":"edit",)"
            R"("visible":true,"window":""})");
  // An empty name that was set is written, as is an expanded of false; members without a value are
  // dropped. The child has no children of its own, and its empty list is left out too.
  Node root{.role = "application", .name = ""};
  root.children.push_back(Node{.role = "window", .name = "W", .expanded = false});
  EXPECT_EQ(ql_core::json_text(node_to_value(root)),
            R"({"children":[{"expanded":false,"name":"W","role":"window"}],"name":"","role":"application"})");
  // Reading the written value back gives an equal tree: the reader's defaults fill in what the
  // writer dropped.
  EXPECT_EQ(node_from_value(node_to_value(root)), root);
}

// This text has its own layout, unlike the one-line form above: members stay in the order name,
// title, aliases, kind, target instead of alphabetical order, with two spaces per level. An empty
// list is written as [] on one line, both for the whole text and for aliases.
TEST(Records, AppListText) {
  EXPECT_EQ(serialize_app_list({}), "[]");
  const App apps[] = {
      {.name = "notepad", .title = "Notepad", .aliases = {}, .kind = "exe", .target = "C:\\Windows\\notepad.exe"},
      {.name = "calc",
       .title = "Q\"\\\t\x01\x7f \xc3\xbc \xe8\xa8\x88",
       .aliases = {"calculator", "c/"},
       .kind = "packaged",
       .target = "Calc!App"},
  };
  // Quotes, backslashes and the control characters below 0x20 are escaped. The byte 0x7f and the
  // two- and three-byte UTF-8 sequences pass through as they are, and the slash in "c/" gets no
  // backslash.
  EXPECT_EQ(serialize_app_list(apps),
            "[\n"
            "  {\n"
            "    \"name\": \"notepad\",\n"
            "    \"title\": \"Notepad\",\n"
            "    \"aliases\": [],\n"
            "    \"kind\": \"exe\",\n"
            "    \"target\": \"C:\\\\Windows\\\\notepad.exe\"\n"
            "  },\n"
            "  {\n"
            "    \"name\": \"calc\",\n"
            "    \"title\": \"Q\\\"\\\\\\t\\u0001\x7f \xc3\xbc \xe8\xa8\x88\",\n"
            "    \"aliases\": [\n"
            "      \"calculator\",\n"
            "      \"c/\"\n"
            "    ],\n"
            "    \"kind\": \"packaged\",\n"
            "    \"target\": \"Calc!App\"\n"
            "  }\n"
            "]");
  const char controls[] = {'\b', '\f', '\n', '\r', 0x1f, 0};
  EXPECT_NE(serialize_app_list(std::vector<App>{{.name = controls}}).find(R"("name": "\b\f\n\r\u001f",)"),
            std::string::npos);
}

}  // namespace
}  // namespace ql_desktop
