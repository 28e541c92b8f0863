// `desktop apps` and `desktop inspect` as the built program, its worker on a simulated
// computer in a temporary folder: the table and JSON goldens, the inspection's three outputs,
// an unknown app, and a worker that cannot start.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program.h"
#include "quenlore_agent/desktop/commands.h"

namespace quenlore_agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kCalculator = R"({
  "files": [{"path": "C:\\Apps\\calc.exe", "description": "Calculator"}, {"path": "C:\\Apps\\ed.exe", "description": "Ed"}],
  "shortcuts": [{"path": "Calculator.lnk", "target": "C:\\Apps\\calc.exe"}, {"path": "Ed.lnk", "target": "C:\\Apps\\ed.exe"}],
  "programs": [{"path": "C:\\Apps\\calc.exe", "windows": [{"title": "Calculator",
    "bounds": {"x": 10, "y": 20, "width": 320, "height": 200},
    "elements": [
      {"role": "pane", "children": [{"role": "button", "name": "7", "invoke": true}, {"role": "button", "name": "Add", "invoke": true}]},
      {"role": "edit", "name": "Display", "automation_id": "display", "value": "0", "focus": true}]}]}]
})";

class DesktopCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ql-desktop-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  ql_test::ProgramOutcome run(const std::string& desktop, std::vector<std::string> args) {
    std::ofstream(root_ / "desktop.json") << desktop;
    return ql_test::run_program({.exe = QL_AGENT_EXE,
                                 .args = std::move(args),
                                 .env = {{"QUENLORE_WINAPI_ROOT", root_.string()}, {"USERNAME", "ann"}},
                                 .cwd = root_.string()});
  }
  fs::path root_;
};

TEST(AppTable, Columns) {
  EXPECT_EQ(render_app_table({}), "NAME  KIND      TITLE\n");
  const std::vector<ql_desktop::App> apps{{"calculator", "Calculator", {}, "exe", "x"},
                                          {"ed", "Ed", {}, "packaged-x", "y"}};
  EXPECT_EQ(render_app_table(apps),
            "NAME        KIND      TITLE\n"
            "calculator  exe       Calculator\n"
            "ed          packaged-x  Ed\n");
  // Padded by terminal cells: a wide character takes two, a combining mark none.
  const std::vector<ql_desktop::App> wide{{"\u8a08\u7b97\u6a5f", "Calc", {}, "exe", "x"},
                                          {"cafe\u0301", "Cafe", {}, "exe", "y"},
                                          {"ab", "\uff21", {}, "\uff4b", "z"}};
  EXPECT_EQ(render_app_table(wide),
            "NAME    KIND      TITLE\n"
            "\u8a08\u7b97\u6a5f  exe       Calc\n"
            "cafe\u0301    exe       Cafe\n"
            "ab      \uff4b        \uff21\n");
  // Control characters reach the terminal escaped, and the columns count the escapes.
  const std::vector<ql_desktop::App> controls{{"red\x1b[31m", "T\x1b[0m\x07", {}, "e\txe", "x"}};
  EXPECT_EQ(render_app_table(controls),
            "NAME           KIND      TITLE\n"
            "red\\u{1b}[31m  e\\u{9}xe  T\\u{1b}[0m\\u{7}\n");
}

TEST(WindowLine, ControlsEscaped) {
  EXPECT_EQ(render_window_line({"Notes", 42, "C:\\Apps\\notes.exe", {}}), "Notes (C:\\Apps\\notes.exe, pid 42)\n");
  EXPECT_EQ(render_window_line({"a\x1b]0;x\x07\u009b", 7, "C:\\b\rc.exe", {}}),
            "a\\u{1b}]0;x\\u{7}\\u{9b} (C:\\b\\u{d}c.exe, pid 7)\n");
}

TEST_F(DesktopCommands, Apps) {
  auto o = run("{}", {"desktop", "apps"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "NAME  KIND      TITLE\n");
  o = run("{}", {"desktop", "apps", "--json"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "[]\n");
  o = run(kCalculator, {"desktop", "apps"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "NAME        KIND      TITLE\n"
            "calculator  exe       Calculator\n"
            "ed          exe       Ed\n");
  o = run(kCalculator, {"desktop", "apps", "--json"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, R"([
  {
    "name": "calculator",
    "title": "Calculator",
    "aliases": [
      "Calculator",
      "calc"
    ],
    "kind": "exe",
    "target": "C:\\Apps\\calc.exe"
  },
  {
    "name": "ed",
    "title": "Ed",
    "aliases": [
      "Ed",
      "ed"
    ],
    "kind": "exe",
    "target": "C:\\Apps\\ed.exe"
  }
]
)");
}

TEST_F(DesktopCommands, Inspect) {
  auto o = run(kCalculator, {"desktop", "inspect", "calculator", "--screenshot", "shot.png"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "- window \"Calculator\"\n"
            "  - button \"7\"\n"
            "  - button \"Add\"\n"
            "  - edit \"Display\" value=\"0\" focused automationId=\"display\"\n");
  EXPECT_THAT(o.err, ::testing::MatchesRegex("Calculator \\(C:\\\\Apps\\\\calc\\.exe, pid [0-9]+\\)\n"
                                             "screenshot: shot\\.png \\(320\u00d7200\\)\n"));
  std::ifstream shot(root_ / "shot.png", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(shot)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  EXPECT_EQ(bytes.substr(16, 8), std::string("\0\0\x01\x40\0\0\0\xc8", 8));  // 320 × 200
}

TEST_F(DesktopCommands, Failures) {
  auto o = run(kCalculator, {"desktop", "inspect", "nope"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "error: no app nope on this runner (quenlore-agent desktop apps lists them)\n");
  const std::string broken = R"({"automation_error": {"hresult": 2147746132, "message": "Class not registered"}})";
  o = run(broken, {"desktop", "apps"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, ::testing::StartsWith("error: "));
  o = run(broken, {"desktop", "inspect", "calculator"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace quenlore_agent
