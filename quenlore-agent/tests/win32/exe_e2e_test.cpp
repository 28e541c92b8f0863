// The Windows program run as a user runs it under Wine: what it prints and its exit status
// match the Linux program's, names outside the code page included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../cli/help_texts.h"
#include "agent_run.h"
#include "ql_core/file.h"
#include "ql_core/uuid.h"

namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

using ql_test::run_agent;

TEST(WindowsProgram, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases{
      {{"--help"}, ql_test::kRootHelp},
      {{"help", "journey", "run"}, ql_test::kJourneyRunHelp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = run_agent(c.args, {}, {{"QUENLORE_CHROMIUM", "/opt/c"}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
  const std::string prefix = "quenlore-agent 1.0.0-rc.5 (";
  auto version = run_agent({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, StartsWith(prefix));
  EXPECT_EQ(version.out.size(), prefix.size() + 12 + 2) << version.out;
  EXPECT_EQ(version.err, "");
}

// Refused journey files: the same lines and status as on Linux. The folder's name is not in
// the code page: the command line and the path reach the file and the message as UTF-8.
TEST(WindowsProgram, JourneyRunRefusesBadFiles) {
  const fs::path root = fs::temp_directory_path() / ("ql-exe-" + ql_core::new_uuid_v4());
  const std::string folder = "caf\xc3\xa9-\xe6\x97\xa5";
  fs::create_directories(root / ql_core::path_from_utf8(folder));
  const std::string journey =
      "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n[metadata]\nname = \"bad\"\nowner = \"qa\"\n[spec]\n"
      "interval = \"5m\"\ntimeout = \"30s\"\nselector.matchLabels = { os = \"linux\" }\n"
      "script = '''\napp.step(\"x\"\nawait app.click({ css: \"a\" });\n'''\n"
      "[spec.browser]\nstartUrl = \"http://127.0.0.1:9/form\"\n";
  struct Case {
    std::string file, text, err;
  };
  const std::vector<Case> cases{
      {folder + "/login.json", "x", folder + "/login.json: invalid spec path \"journeys/login.json\"\n"},
      {folder + "/latin1.toml", "name = \"caf\xe9\"\n", folder + "/latin1.toml: the file is not valid UTF-8\n"},
      {folder + "/script.toml", journey,
       folder + "/script.toml: spec.script line 2: syntax error: SyntaxError: expecting ','\n" + folder +
           "/script.toml: spec.script line 2: the journey API is synchronous: no async or await (app.click(sel), "
           "not await page.click(sel); see /catalog/journey/api.d.ts)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(ql_core::write_file_atomic(root / ql_core::path_from_utf8(c.file), c.text));
    // No browser: the file is refused before one is needed.
    auto o = run_agent({"journey", "run", c.file}, root, {{"QUENLORE_CHROMIUM", "Z:/nonexistent/chromium"}});
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

// Wine registers no UI Automation client, and the worker ends at its start without one: both
// desktop commands say the worker stopped and exit as they do when it cannot start, at once.
TEST(WindowsProgram, DesktopCommandsWithoutAutomation) {
  const fs::path root = fs::temp_directory_path() / ("ql-exe-" + ql_core::new_uuid_v4());
  fs::create_directories(root);
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases{
      {{"desktop", "apps"}, 2},
      {{"desktop", "inspect", "notepad", "--screenshot", "shot.png"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = run_agent(c.args, root);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "error: desktop worker: the worker has stopped\n");
  }
  EXPECT_FALSE(fs::exists(root / "shot.png"));
  std::error_code ec;
  fs::remove_all(root, ec);
}

// A `run` whose standard error is a pipe (not a console) logs there all the same, in plain
// lines: here why it cannot start, and it exits 1.
TEST(WindowsProgram, RunLogsIntoAPipe) {
  auto o = ql_test::run_agent({"run", "--server-url", "https://localhost:1", "--client-cert", "Z:/nonexistent/c.pem",
                               "--client-key", "Z:/nonexistent/k.pem"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, ::testing::HasSubstr("[error] client certificate Z:/nonexistent/c.pem: "));
  EXPECT_EQ(o.err.find("\x1b["), std::string::npos);
}

}  // namespace
