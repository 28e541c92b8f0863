// The Windows program run as a user runs it under Wine: what it prints and its exit status
// match the Linux program's, names outside the code page included.
#include <windows.h>
#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../cli/help_texts.h"
#include "agent_run.h"
#include "ql_core/file.h"
#include "ql_core/process.h"
#include "ql_core/uuid.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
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
  // The default configuration file is Windows's.
  auto run_help = run_agent({"help", "run"});
  EXPECT_EQ(run_help.status, 0);
  EXPECT_THAT(run_help.out,
              HasSubstr("Config file (TOML); default %ProgramData%\\quenlore-agent\\agent.toml if present"));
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

// What Windows reads of the program before it runs: its manifest (paths beyond MAX_PATH, UTF-8
// as the code page, the Windows versions it supports) and its version information.
TEST(WindowsProgram, ManifestAndVersionInformation) {
  HMODULE exe = ::LoadLibraryExW(ql_core::path_from_utf8(QL_AGENT_EXE).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr) << ::GetLastError();
  const auto resource = [&](WORD id, WORD type) {
    HRSRC found = ::FindResourceW(exe, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(type));
    if (!found) return std::string();
    const void* bytes = ::LockResource(::LoadResource(exe, found));
    return std::string(static_cast<const char*>(bytes), ::SizeofResource(exe, found));
  };
  const std::string manifest = resource(1, 24);  // RT_MANIFEST
  EXPECT_THAT(manifest, HasSubstr("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true<"));
  EXPECT_THAT(manifest, HasSubstr("<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8<"));
  EXPECT_THAT(manifest, HasSubstr("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"));  // Windows 10, 11
  EXPECT_THAT(manifest, HasSubstr("<requestedExecutionLevel level=\"asInvoker\""));
  const std::string version = resource(1, 16);  // RT_VERSION, its texts in UTF-16
  for (const std::wstring text : {L"ProductVersion", L"1.0.0-rc.5", L"quenlore-agent.exe"})
    EXPECT_NE(version.find(std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2)), std::string::npos);
  ::FreeLibrary(exe);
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
  // A browser stand-in that leaves a mark when started (a script: Wine starts it as a Linux
  // program). The file is checked before a browser is looked for or started.
  const fs::path browser = root / "bin" / "chrome.exe";
  fs::create_directories(browser.parent_path());
  ASSERT_TRUE(ql_core::write_file_atomic(browser, "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(ql_core::write_file_atomic(root / ql_core::path_from_utf8(c.file), c.text));
    auto o = run_agent({"journey", "run", c.file}, root, {{"QUENLORE_CHROMIUM", ql_core::path_to_utf8(browser)}});
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_FALSE(fs::exists(root / "bin" / "started"));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

// However the program ends, its browser ends with it: the browser is started in a job object
// that closes with the program. A Windows program stands in for the browser (Notepad, which
// waits on its question about the file it was given), so the launch is still waiting for it
// when the program is ended.
TEST(WindowsProgram, TheBrowserEndsWithTheProgram) {
  const fs::path root = fs::temp_directory_path() / ("ql-exe-" + ql_core::new_uuid_v4());
  fs::create_directories(root / "tmp");
  ASSERT_TRUE(ql_core::write_file_atomic(
      root / "open.toml",
      "apiVersion = \"v1alpha1\"\nkind = \"Journey\"\n[metadata]\nname = \"open\"\nowner = \"qa\"\n[spec]\n"
      "interval = \"5m\"\ntimeout = \"30s\"\nselector.matchLabels = { os = \"windows\" }\n"
      "script = '''\napp.step(\"open\");\n'''\n[spec.browser]\nstartUrl = \"http://127.0.0.1:9/\"\n"));
  wchar_t system[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  ql_core::ProcessSpec spec;
  spec.program = ql_core::path_from_utf8(QL_AGENT_EXE);
  spec.args = {"journey", "run", "open.toml"};
  spec.cwd = root;
  spec.new_process_group = false;
  spec.env = ql_core::environment_without({"QUENLORE_CHROMIUM", "TMP", "TEMP"}, {});
  spec.env->emplace_back("QUENLORE_CHROMIUM", ql_core::path_to_utf8(fs::path(system) / "notepad.exe"));
  for (const char* name : {"TMP", "TEMP"}) spec.env->emplace_back(name, ql_core::path_to_utf8(root / "tmp"));
  auto agent = ql_core::spawn(spec);
  ASSERT_TRUE(agent) << agent.error().message();
  // The browser, once the program has started it (nothing tells this test when).
  HANDLE browser = nullptr;
  for (int i = 0; i < 600 && !browser && !agent->try_wait(); ++i) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !browser; more = ::Process32NextW(snapshot, &entry))
      if (entry.th32ParentProcessID == static_cast<DWORD>(agent->pid()) && ::_wcsicmp(entry.szExeFile, L"notepad.exe") == 0)
        browser = ::OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
    ::CloseHandle(snapshot);
    if (!browser) ::Sleep(100);
  }
  ASSERT_NE(browser, nullptr) << "the program started no browser";
  // Ended as a crash or the task manager ends it: nothing of it runs afterwards.
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(agent->pid()));
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(::TerminateProcess(process, 9));
  ::CloseHandle(process);
  agent->wait();
  EXPECT_EQ(::WaitForSingleObject(browser, 60'000), WAIT_OBJECT_0) << "the browser outlived the program";
  ::CloseHandle(browser);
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
