// install and uninstall in this process, on a simulated computer of their own. The installed
// program is this test program (a link to it stands in the install folder, so nothing is
// copied), and when the manager starts it as the service it runs the service entry instead
// of the tests.
#include <fcntl.h>
#include <linux/fs.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fifo.h"
#include "http_server.h"
#include "ql_core/file.h"
#include "ql_core/process.h"
#include "ql_core/sha256.h"
#include "ql_winapi/files.h"
#include "ql_winapi/lsa.h"
#include "ql_winapi/registry.h"
#include "ql_winapi/security.h"
#include "ql_winapi/services.h"
#include "ql_winapi/sessions.h"
#include "quenlore_agent/windows/autologon.h"
#include "quenlore_agent/service/client.h"
#include "quenlore_agent/service/state.h"
#include "quenlore_agent/windows/install.h"
#include "quenlore_agent/windows/winsvc.h"
#include "service/files.h"

namespace {

// An uninstall's output without the line of browser profiles swept: a service stopped on a
// loaded machine may leave its browser's.
std::string without_swept_profiles(const std::string& out) {
  return std::regex_replace(out, std::regex("removed [0-9]+ browser profiles from [^\n]*\n"), "");
}

// A saved identity with `server_url`: a runner of that server starts without a token.
std::string enrolled(const std::string& server_url = "https://agents.example.test") {
  return R"({"server_url":)" + nlohmann::json(server_url).dump() + R"(,"instance_id":"i-1","token":"t"})";
}

const bool g_is_service = [] {
  if (!std::getenv("QUENLORE_WINAPI_SERVICE")) return false;
  std::_Exit(quenlore_agent::run_service_dispatcher(std::nullopt));
}();

using namespace quenlore_agent;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Outcome {
  ql_core::Status status;
  std::string out, err;
  std::string error() const { return status ? "" : status.error().chained(); }
};

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ProgramData", "ProgramFiles", "QUENLORE_ENROLLMENT_TOKEN", "QUENLORE_DESKTOP_PASSWORD",
                             "QUENLORE_KEEP_AUTOLOGON"})
      ::unsetenv(name);
    ::setenv("QUENLORE_WINAPI_ROOT", root_.path().c_str(), 1);
    computer(true);
    accounts();
    std::filesystem::create_directories(program().parent_path());
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), program());
  }
  void TearDown() override {
    kill_services();
    for (const char* name : {"QUENLORE_WINAPI_ROOT", "QUENLORE_ENROLLMENT_TOKEN", "QUENLORE_DESKTOP_PASSWORD",
                             "QUENLORE_KEEP_AUTOLOGON", "ProgramData"})
      ::unsetenv(name);
  }

  void computer(bool elevated) {
    nlohmann::json env = nlohmann::json::object();
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) env[keep] = v;
    // No restart of a failed service during a test.
    std::ofstream(root_.path() / "computer.json")
        << nlohmann::json{{"elevated", elevated}, {"system_environment", env}, {"restart_delay_ms", 3'600'000}}.dump();
  }
  void accounts() {
    std::ofstream(root_.path() / "accounts.json")
        << nlohmann::json{{"accounts",
                           {{{"name", "alice"}, {"domain", "CORP"}, {"password_sha256", ql_core::sha256_hex("canary-pw")}}}}}
               .dump();
  }
  void kill_services() {
    auto doc = nlohmann::json::parse(read_text(root_.path() / "services.json"), nullptr, false);
    if (doc.is_object() && doc["services"].is_object())
      for (auto& [name, record] : doc["services"].items())
        if (record.contains("pid")) ::kill(static_cast<pid_t>(record["pid"].get<std::int64_t>()), SIGKILL);
  }

  // A computer where nothing is installed, and an agent.toml written before install.
  void nothing_installed_but(const std::string& agent_toml) {
    kill_services();
    std::filesystem::remove_all(data());
    std::filesystem::remove_all(root_.path() / "services.json");
    std::filesystem::create_directories(data());
    std::ofstream(data() / "agent.toml", std::ios::binary) << agent_toml;
  }

  std::filesystem::path program() const { return root_.path() / "Program Files" / "Quenlore" / "quenlore-agent.exe"; }
  std::filesystem::path data() const { return root_.path() / "ProgramData" / "quenlore-agent"; }
  nlohmann::json service_record() {
    auto doc = nlohmann::json::parse(read_text(root_.path() / "services.json"), nullptr, false);
    return doc.is_object() ? doc["services"]["quenlore-agent"] : nlohmann::json();
  }
  std::optional<std::string> winlogon(const char* name) {
    return ql_winapi::string_value(ql_winapi::RegistryRoot::LocalMachine, kWinlogonKey, name).value();
  }

  // Runs with standard input from `input` (a pipe), output captured.
  template <class F>
  Outcome capture(F f, std::optional<std::string> input = std::string()) {
    int saved_in = ::dup(0);
    int in[2];
    EXPECT_EQ(::pipe(in), 0);
    if (input) {
      EXPECT_EQ(::write(in[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
    }
    ::close(in[1]);
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome o{f(), "", ""};
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    ::dup2(saved_in, 0);
    ::close(saved_in);
    return o;
  }
  Outcome install(InstallArgs args, std::string input = "", ServiceWaits waits = quick()) {
    return capture([&] { return install_service(args, waits); }, input);
  }
  Outcome uninstall(bool purge) {
    return capture([&] { return uninstall_service(purge, quick()); });
  }
  // Whether the service install started got past its start-up checks, which write to the data
  // directory (on a loaded machine install's short watch ends before they run): past them, it
  // logs its first attempt to reach the server. False once it has stopped, or after a minute.
  bool serving() {
    auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect).value();
    auto service = ql_winapi::open_service(manager, kServiceName, ql_winapi::kServiceQueryStatus).value();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (read_text(data() / "logs" / "agent.log").empty()) {
      auto status = ql_winapi::query_service_status(service);
      if (!status || status->current_state == ql_winapi::kServiceStopped) return false;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The line of an uninstall run by the installed program itself, as this test program is.
  std::string self_kept() const {
    return "kept " + program().string() + ": it is the program running this uninstall (delete it once this command has "
           "ended)\n";
  }
  // As long as a service may take to give up on a loaded machine (the watch ends when it has).
  static ServiceWaits watched() {
    auto waits = quick();
    waits.start_watch = 30s;
    return waits;
  }
  // Long enough for a service to stop on a loaded machine (the wait ends when it has), short
  // for a program that cannot be replaced.
  // The watch of a started service is short here: these services keep running.
  static ServiceWaits quick() { return {1200, 50ms, 3, 20ms, 300ms, 20ms}; }
  static InstallArgs args(std::string url = "https://agents.example.test") {
    InstallArgs a;
    a.server_url = std::move(url);
    return a;
  }

  ql_test::TempDir root_;
};

TEST_F(InstallTest, PreconditionsFailBeforeAnythingChanges) {
  auto autologon_alone = [](std::string url) {
    auto a = args(std::move(url));
    a.autologon = true;
    return a;
  };
  auto unknown_user = args();
  unknown_user.desktop_user = "CORP\\bob";
  struct Case {
    std::string name;
    bool elevated;
    InstallArgs args;
    std::string error;
  };
  const Case cases[] = {
      {"not elevated", false, args(), "run install from an elevated prompt (Run as administrator)"},
      // The URL standard reads a scheme in any case: the next check speaks.
      {"capital scheme", true, autologon_alone("HTTPS://x"), "--autologon logs on the --desktop-user"},
      {"no scheme", true, args("agents.example.test"), "--server-url must be an http(s) URL"},
      // The bare prefix passes the URL check: the next check speaks.
      {"bare prefix", true, autologon_alone("http://"), "--autologon logs on the --desktop-user"},
      {"autologon alone", true, autologon_alone("https://x"), "--autologon logs on the --desktop-user"},
      {"unknown account", true, unknown_user,
       "account CORP\\bob: No mapping between account names and security IDs was done. (os error 1332)"},
  };
  for (const auto& c : cases) {
    computer(c.elevated);
    auto o = install(c.args, "qln_token\n");
    EXPECT_EQ(o.error(), c.error) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(data())) << c.name;
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "services.json")) << c.name;
  }
}

TEST_F(InstallTest, InstallsStartsAndUninstalls) {
  // The service would refuse certificate files it cannot use: these are real ones, under a
  // name that needs escaping in TOML.
  ql_test::TempDir certs;
  const auto& pki = ql_test::TestPki::shared();
  const auto ca = certs.write("ca.pem", pki.ca.cert);
  const auto cert = certs.write("client \\\"a\".pem", pki.client.cert);
  const auto key = certs.write("k.pem", pki.client.key);
  auto toml_escaped = [](std::string text) {
    std::string out;
    for (char c : text) out += (c == '\\' || c == '"') ? std::string{'\\', c} : std::string{c};
    return out;
  };
  // An automatic logon set up apart from install stays on after uninstall.
  ASSERT_TRUE(ql_winapi::set_string_value(ql_winapi::RegistryRoot::LocalMachine, kWinlogonKey, "AutoAdminLogon", "1"));
  auto a = args();
  // Given relative to install's folder, written absolute: the service starts in another.
  a.ca_cert = "ca.pem";
  a.client_cert = cert;
  a.client_key = key;
  a.explore = true;
  a.desktop_user = "alice";
  a.desktop_apps = "  notepad , , Calculator Pro ,";
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(certs.path());
  auto o = install(a, "qln_secret\n");
  std::filesystem::current_path(here);
  ASSERT_TRUE(o.status) << o.error();
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "installed " + program().string() + " as the service quenlore-agent\n" +
                       "config and state: " + data().string() + " (SYSTEM and Administrators only)\n" +
                       "logs: " + (data() / "logs" / "agent.log").string() + "\n" +
                       "desktop journeys run while alice is logged on at the console (or use --autologon)\n");
  EXPECT_EQ(read_text(data() / "enrollment-token"), "qln_secret");
  EXPECT_EQ(std::filesystem::status(data() / "enrollment-token").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(ql_winapi::file_dacl(data()), std::string(kDataDirSddl));
  EXPECT_EQ(read_text(data() / "agent.toml"),
            "# Quenlore Agent (docs/operations.md \u00a711); written by quenlore-agent install.\n"
            "server_url = \"https://agents.example.test\"\n"
            "enrollment_token_file = \"" + (data() / "enrollment-token").string() + "\"\n"
            "ca_cert = \"" + ca + "\"\n"
            "client_cert = \"" + toml_escaped(cert) + "\"\n"
            "client_key = \"" + key + "\"\n"
            "explore = true\n"
            "desktop_user = \"alice\"\n"
            "desktop_apps = [\"notepad\", \"Calculator Pro\"]\n");
  auto loaded = load_config_file(data() / "agent.toml");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->client_cert, std::filesystem::path(cert));

  auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect).value();
  auto service =
      ql_winapi::open_service(manager, kServiceName, ql_winapi::kServiceQueryConfig | ql_winapi::kServiceQueryStatus)
          .value();
  auto config = ql_winapi::query_service_config(service).value();
  EXPECT_EQ(config.settings.binary_path, "\"" + program().string() + "\" service");
  EXPECT_EQ(config.settings.display_name, "Quenlore Agent");
  EXPECT_EQ(config.settings.start_type, ql_winapi::kServiceAutoStart);
  EXPECT_EQ(config.description,
            "Runs Quenlore journeys: browser journeys in headless Chromium, desktop journeys in the runner account's "
            "session.");
  ql_winapi::FailureActions actions{86'400, std::nullopt, std::nullopt, {{1, 10'000}, {1, 30'000}, {1, 60'000}}};
  EXPECT_EQ(config.failure_actions, actions);
  EXPECT_TRUE(config.failure_actions_on_non_crash_failures);
  EXPECT_EQ(config.account, "LocalSystem");
  EXPECT_THAT(service_record()["events"].dump(), HasSubstr("\"create\",\"start\""));
  EXPECT_EQ(ql_winapi::query_service_status(service).value().current_state, ql_winapi::kServiceRunning);

  // Without --purge the data directory stays; the program here is the one running, so it
  // stays too.
  o = uninstall(false);
  ASSERT_TRUE(o.status) << o.error();
  EXPECT_EQ(without_swept_profiles(o.out), "removed the service quenlore-agent\n" + self_kept() + "kept " + data().string() +
                       " (--purge removes the enrollment, config and logs)\n");
  EXPECT_TRUE(std::filesystem::exists(program()));
  EXPECT_TRUE(std::filesystem::exists(data() / "agent.toml"));
  EXPECT_EQ(winlogon("AutoAdminLogon"), "1");
  // Gone, or going once its process has ended.
  auto record = service_record();
  EXPECT_TRUE(record.is_null() || record["marked_for_delete"] == true) << record.dump();
}

TEST_F(InstallTest, TokenSources) {
  ql_test::TempDir files;
  const auto token_file = files.write("token", "  qln_from_file\n");
  // As Windows PowerShell's Set-Content -Encoding UTF8 saves it: a byte-order mark, CRLF.
  const auto bom_file = files.write("bom", "\xEF\xBB\xBFqln_from_file\r\n");
  // As Windows PowerShell 5.1's > saves it: UTF-16 with its byte-order mark.
  const auto wide_file = files.write("wide", std::string("\xFF\xFEq\0l\0n\0_\0w\0\r\0\n\0", 16));
  const ql_test::LonelyFifo fifo(files.path() / "fifo");
  struct Case {
    std::string name;
    std::optional<std::filesystem::path> file;
    std::optional<std::string> env;
    std::string input;
    bool enrolled;
    std::string error;  // empty: the token below is written
    std::optional<std::string> token;
    std::optional<std::string> earlier = {};  // the token file an earlier install wrote
  };
  const Case cases[] = {
      {"file, trimmed", token_file, "qln_env", "qln_stdin\n", false, "", "qln_from_file"},
      {"file with a byte-order mark", bom_file, "qln_env", "qln_stdin\n", false, "", "qln_from_file"},
      {"file saved as UTF-16", wide_file, "qln_env", "qln_stdin\n", false, "", "qln_w"},
      {"environment, cleaned as run cleans it", std::nullopt, "\u200Bqln_env \r\n", "qln_stdin\n", false, "",
       "qln_env"},
      {"environment, in quotes", std::nullopt, "\"qln_env\"\n", "qln_stdin\n", false,
       "the enrollment token has quotes around it", std::nullopt},
      {"environment, a token of another start", std::nullopt, "qlr_env", "qln_stdin\n", false,
       "an enrollment token starts with qln_", std::nullopt},
      {"environment, a control character inside", std::nullopt, "qln_a\tb", "qln_stdin\n", false,
       "the enrollment token holds control characters", std::nullopt},
      {"environment, a zero-width space inside", std::nullopt, "qln_a\u200Bb\r\n", "qln_stdin\n", false,
       "the enrollment token holds blanks or zero-width characters", std::nullopt},
      {"empty environment is taken", std::nullopt, "", "qln_stdin\n", false, "an enrollment token starts with qln_",
       std::nullopt},
      {"standard input, no prompt", std::nullopt, std::nullopt, "qln_stdin\r\nmore\n", false, "", "qln_stdin"},
      {"standard input, pasted with a zero-width space", std::nullopt, std::nullopt, " qln_stdin\u200B\n", false, "",
       "qln_stdin"},
      {"empty input", std::nullopt, std::nullopt, "", false, "an enrollment token starts with qln_", std::nullopt},
      {"missing file", files.path() / "none", "qln_env", "", false,
       (files.path() / "none").string() + ": No such file or directory (os error 2)", std::nullopt},
      // A name that cannot break the error's line or drive the terminal.
      {"missing file, named with a line break and an escape", files.path() / "a\nb\x1b[2J", "qln_env", "", false,
       files.path().string() + "/a\\nb\\u{1b}[2J: No such file or directory (os error 2)", std::nullopt},
      {"enrolled: no source is read", files.path() / "none", "bad", "", true, "", std::nullopt},
      // Refused before anything waits for a writer.
      {"a FIFO", fifo.path(), "qln_env", "", false, fifo.string() + ": not a regular file", std::nullopt},
      // Installed again before the runner enrolled: the token an earlier install wrote stays
      // unless another is given.
      {"an earlier install's token, none given", std::nullopt, std::nullopt, "", false, "", "qln_earlier\n",
       "qln_earlier\n"},
      {"an earlier install's token, another piped", std::nullopt, std::nullopt, "qln_stdin\n", false, "", "qln_stdin",
       "qln_earlier"},
      {"an earlier install's token, another in the environment", std::nullopt, "qln_env", "", false, "", "qln_env",
       "qln_earlier"},
      {"an earlier install's token of no use, none given", std::nullopt, std::nullopt, "", false,
       "an enrollment token starts with qln_", "qlr_earlier", "qlr_earlier"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(data());
    if (c.enrolled) {
      std::filesystem::create_directories(data());
      std::ofstream(data() / "state.json") << enrolled();
    }
    if (c.earlier) {
      std::filesystem::create_directories(data());
      std::ofstream(data() / "enrollment-token") << *c.earlier;
    }
    if (c.env) ::setenv("QUENLORE_ENROLLMENT_TOKEN", c.env->c_str(), 1);
    else ::unsetenv("QUENLORE_ENROLLMENT_TOKEN");
    auto a = args();
    a.enrollment_token_file = c.file;
    a.force = true;
    auto o = install(a, c.input);
    if (c.error.empty()) {
      // The load-back reads the token file agent.toml names; without one it fails.
      if (c.token) {
        ASSERT_TRUE(o.status) << c.name << ": " << o.error();
      }
    } else {
      EXPECT_EQ(o.error(), c.error) << c.name;
    }
    EXPECT_EQ(o.err.find("Enrollment token"), std::string::npos) << c.name;
    if (c.token) EXPECT_EQ(read_text(data() / "enrollment-token"), *c.token) << c.name;
    else EXPECT_FALSE(std::filesystem::exists(data() / "enrollment-token")) << c.name;
    kill_services();
  }
}

TEST_F(InstallTest, AnExistingConfigIsKeptUnlessForced) {
  ASSERT_TRUE(install(args(), "qln_one\n").status);
  const auto first = read_text(data() / "agent.toml");
  // Not enrolled, the starting service probes state.json's place: state.json is written once it
  // has, and whole, as the runner writes it.
  ASSERT_TRUE(serving()) << read_text(data() / "logs" / "agent.log");
  ASSERT_TRUE(ql_core::write_file_atomic(data() / "state.json", enrolled()));

  // Kept with the same options; no token is read.
  auto o = install(args(), "");
  ASSERT_TRUE(o.status) << o.error();
  EXPECT_EQ(o.err, "stopping quenlore-agent\u2026\nkeeping " + (data() / "agent.toml").string() + " (--force replaces it)\n");
  EXPECT_EQ(read_text(data() / "agent.toml"), first);
  EXPECT_EQ(read_text(data() / "enrollment-token"), "qln_one");

  auto a = args("https://other.example.test");
  a.desktop_user = "alice";
  a.desktop_apps = " , ,";
  a.force = true;
  o = install(a, "");
  EXPECT_EQ(o.error(),
            "--desktop-user needs --desktop-apps: the apps desktop journeys may start (`quenlore-agent desktop apps`), "
            "or \"*\"");
  EXPECT_EQ(read_text(data() / "agent.toml"), first);

  // Forced, enrolled, the token file gone: the new file names it all the same, and the runner,
  // enrolled, needs no token.
  ASSERT_TRUE(ql_core::write_file_atomic(data() / "state.json", enrolled("https://other.example.test")));
  std::filesystem::remove(data() / "enrollment-token");
  a.desktop_apps = "*";
  o = install(a, "");
  ASSERT_TRUE(o.status) << o.error();
  EXPECT_THAT(read_text(data() / "agent.toml"),
              HasSubstr("enrollment_token_file = " + nlohmann::json((data() / "enrollment-token").string()).dump()));
  EXPECT_THAT(read_text(data() / "agent.toml"), HasSubstr("desktop_user = \"alice\""));
  EXPECT_FALSE(std::filesystem::exists(data() / "enrollment-token"));
  EXPECT_FALSE(std::filesystem::exists(data() / "agent.toml.tmp"));
}

// An agent.toml the operator wrote before install (for its state_dir, say) is kept, and the
// service enrolls with the token given to install all the same: the kept file is made to name
// install's token file when it names no token. A token it names itself is used when install is
// given none, and another one given to install is refused, as the service would never use it.
TEST_F(InstallTest, AHandWrittenAgentTomlGetsTheTokenGivenToInstall) {
  ql_test::TempDir files;
  const auto own_file = files.write("own-token", "qln_own\r\n");
  const auto state = files.path() / "state";
  const std::string url = "server_url = \"https://agents.example.test\"";
  const std::string state_line = "state_dir = " + nlohmann::json(state.string()).dump();
  // UTF-8 text as UTF-16 with its byte-order mark (read back by the reader's own decoder).
  const auto utf16 = [](std::string_view text, bool little = true) {
    return service_files::utf8_text_as(text, little ? SavedAs::utf16_le : SavedAs::utf16_be);
  };
  const std::string names_install_file =
      "enrollment_token_file = " + nlohmann::json((data() / "enrollment-token").string()).dump();
  struct Case {
    const char* what;
    std::string toml;                // agent.toml as the operator wrote it
    std::optional<std::string> env;  // QUENLORE_ENROLLMENT_TOKEN
    std::string error;               // empty: installed
    std::string after = {};          // agent.toml afterwards, when it changed
    std::optional<std::string> token_file = {};  // what install wrote as its token file
    std::string service_token = {};              // the token the service enrolls with
    std::string said = {};                       // what install says it added, of the options
    std::optional<std::string> earlier = {};     // the token file an earlier install wrote
  };
  // install's token file by another name: through a link to the folder above the data folder.
  const auto link = root_.path() / "ProgramData-link";
  std::filesystem::create_directory_symlink(data().parent_path(), link);
  const std::string names_install_file_otherwise =
      "enrollment_token_file = " + nlohmann::json((link / data().filename() / "enrollment-token").string()).dump();
  const Case cases[] = {
      {"naming no token", url + "\n" + state_line + "\n", "qln_given", "", url + "\n" + state_line + "\n" + names_install_file + "\n",
       "qln_given", "qln_given"},
      {"naming no token, CRLF and no line end at its end", url + "\r\n" + state_line, "qln_given", "",
       url + "\r\n" + state_line + "\r\n" + names_install_file + "\r\n", "qln_given", "qln_given"},
      // Written back as it was saved, so that a line the operator appends with >> stays readable.
      {"naming no token, saved as UTF-16 by Windows PowerShell", utf16(url + "\r\n" + state_line + "\r\n"), "qln_given",
       "", utf16(url + "\r\n" + state_line + "\r\n" + names_install_file + "\r\n"), "qln_given", "qln_given"},
      {"naming no token, saved as UTF-16 big-endian", utf16(url + "\n# \u00e9t\u00e9 \U0001F600\n" + state_line, false),
       "qln_given", "", utf16(url + "\n# \u00e9t\u00e9 \U0001F600\n" + state_line + "\n" + names_install_file + "\n", false),
       "qln_given", "qln_given"},
      {"its own token and none given", url + "\nenrollment_token = \"qln_toml\"\n" + state_line + "\n", std::nullopt, "",
       "", std::nullopt, "qln_toml"},
      {"its own token file and none given",
       url + "\nenrollment_token_file = " + nlohmann::json(own_file).dump() + "\n" + state_line + "\n", std::nullopt,
       "", "", std::nullopt, "qln_own"},
      {"its own token, the same given", url + "\nenrollment_token = \"qln_toml\"\n" + state_line + "\n", "qln_toml\n",
       "", "", std::nullopt, "qln_toml"},
      // Read with the server install adds: the service enrolls with the file's token.
      {"its own token and no server, none given", "enrollment_token = \"qln_toml\"\n" + state_line + "\n", std::nullopt,
       "", "enrollment_token = \"qln_toml\"\n" + state_line + "\n" + url + "\n", std::nullopt, "qln_toml",
       "it now sets server_url to https://agents.example.test (--server-url)\n"},
      {"its own token file and no server, the same given",
       "enrollment_token_file = " + nlohmann::json(own_file).dump() + "\n" + state_line + "\n", "qln_own", "",
       "enrollment_token_file = " + nlohmann::json(own_file).dump() + "\n" + state_line + "\n" + url + "\n",
       std::nullopt, "qln_own", "it now sets server_url to https://agents.example.test (--server-url)\n"},
      {"its own token, another given", url + "\nenrollment_token = \"qln_toml\"\n" + state_line + "\n", "qln_given",
       (data() / "agent.toml").string() +
           " names an enrollment token of its own (enrollment_token), which the service would enroll with instead of "
           "the one given to install: remove that line from it, or install without a token"},
      {"its own token of no use and none given", url + "\nenrollment_token = \"'qln_toml'\"\n", std::nullopt,
       "enrollment_token in the config file has quotes around it"},
      {"its own token file missing and none given",
       url + "\nenrollment_token_file = " + nlohmann::json((files.path() / "none").string()).dump() + "\n",
       std::nullopt, (files.path() / "none").string() + ": No such file or directory (os error 2)"},
      // Naming install's own token file by another name: install's, which takes the token given.
      {"install's token file by another name, another token given", url + "\n" + names_install_file_otherwise + "\n" +
       state_line + "\n", "qln_given", "", "", "qln_given", "qln_given", "", "qln_earlier"},
      {"a relative state_dir", url + "\nstate_dir = \"qstate\"\n", "qln_given",
       "state_dir qstate in the config file is not an absolute path: give the full path of the folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nothing_installed_but(c.toml);
    if (c.earlier) std::ofstream(data() / "enrollment-token") << *c.earlier;
    if (c.env) ::setenv("QUENLORE_ENROLLMENT_TOKEN", c.env->c_str(), 1);
    else ::unsetenv("QUENLORE_ENROLLMENT_TOKEN");
    // Standard input holds no token: none is asked for.
    auto o = install(args(), "");
    ::unsetenv("QUENLORE_ENROLLMENT_TOKEN");
    if (!c.error.empty()) {
      EXPECT_EQ(o.error(), c.error);
      EXPECT_EQ(read_text(data() / "agent.toml"), c.toml);
      EXPECT_FALSE(std::filesystem::exists(data() / "enrollment-token"));
      EXPECT_FALSE(std::filesystem::exists(root_.path() / "services.json"));
      continue;
    }
    ASSERT_TRUE(o.status) << o.error();
    EXPECT_EQ(read_text(data() / "agent.toml"), c.after.empty() ? c.toml : c.after);
    if (c.token_file) {
      EXPECT_EQ(read_text(data() / "enrollment-token"), *c.token_file);
      EXPECT_EQ(o.err, "keeping " + (data() / "agent.toml").string() + " (--force replaces it)\n" + c.said +
                           (c.after.empty() ? ""
                                            : "it now names " + (data() / "enrollment-token").string() +
                                                  ", which holds the enrollment token given to install\n"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(data() / "enrollment-token"));
      EXPECT_EQ(o.err, "keeping " + (data() / "agent.toml").string() + " (--force replaces it)\n" + c.said);
    }
    auto service = load_config_file(data() / "agent.toml");
    ASSERT_TRUE(service) << service.error().message();
    EXPECT_EQ(service->enrollment_token, c.service_token);
    // The closing lines name the state folder and the log the service writes there.
    EXPECT_EQ(o.out, "installed " + program().string() + " as the service quenlore-agent\nconfig: " + data().string() +
                         " (SYSTEM and Administrators only)\nstate: " + state.string() +
                         "\nlogs: " + (state / "logs" / "agent.log").string() + "\n");
  }
}

// An agent.toml kept from before install (an operator's, or an earlier install's) takes every
// option install is given that it lacks, and says so, keeping all it holds; one it sets otherwise
// (servers as the runner tells them apart, files as the system does, accounts as the runner finds
// their sessions) refuses the install before anything changes, naming both values, secrets
// covered. The same options, however spelt, are the quiet upgrade.
TEST_F(InstallTest, AKeptAgentTomlTakesTheOptionsGivenOrRefusesOtherValues) {
  ql_test::TempDir files;
  const auto& pki = ql_test::TestPki::shared();
  const auto ca = files.write("ca.pem", pki.ca.cert);
  const auto other_ca = files.write("other-ca.pem", pki.ca.cert);
  const auto state = files.path() / "state";
  const auto q = [](const std::string& text) { return nlohmann::json(text).dump(); };
  const std::string token_file = (data() / "enrollment-token").string();
  const std::string toml_path = (data() / "agent.toml").string();
  const std::string own = "# The operator's, written before install.\nstate_dir = " + q(state.string()) + "  # its own\n";
  const std::string names_token = "enrollment_token_file = " + q(token_file) + "\n";
  const auto full = [&](InstallArgs& a) {
    a.ca_cert = ca;
    a.explore = true;
    a.desktop_user = "alice";
    a.desktop_apps = " notepad, Calculator Pro ,";
  };
  // A comment that leaves room for little more than a line.
  const std::string near_limit = "# " + std::string((1 << 20) - 60, 'x') + "\nserver_url = \"https://agents.example.test\"\n";
  const std::string refused = ": change it there, or install with --force, which writes agent.toml anew from install's "
                              "options alone";
  struct Case {
    const char* what;
    std::string toml;
    std::function<void(InstallArgs&)> change;
    std::string error;  // empty: installed
    std::string added = {};  // what install added at the file's end
    std::string said = {};   // install's lines after the keeping line
  };
  const Case cases[] = {
      {"every option it lacks", own, full, "",
       "server_url = \"https://agents.example.test\"\nca_cert = " + q(ca) +
           "\nexplore = true\ndesktop_user = \"alice\"\ndesktop_apps = [\"notepad\", \"Calculator Pro\"]\n" + names_token,
       "it now sets server_url to https://agents.example.test (--server-url)\nit now sets ca_cert to " + ca +
           " (--ca-cert)\nit now sets explore to true (--explore)\nit now sets desktop_user to alice (--desktop-user)\n"
           "it now sets desktop_apps to notepad, Calculator Pro (--desktop-apps)\nit now names " + token_file +
           ", which holds the enrollment token given to install\n"},
      {"only the server URL, CRLF and no line end at its end", "# for the state folder\r\nstate_dir = " + q(state.string()),
       {}, "", "\r\nserver_url = \"https://agents.example.test\"\r\n" + std::string(names_token.substr(0, names_token.size() - 1)) + "\r\n",
       "it now sets server_url to https://agents.example.test (--server-url)\nit now names " + token_file +
           ", which holds the enrollment token given to install\n"},
      {"apps for the desktop user it sets",
       "server_url = \"https://agents.example.test\"\ndesktop_user = \"alice\"\n" + names_token + "state_dir = " + q(state.string()) + "\n",
       [](InstallArgs& a) { a.desktop_apps = "*"; }, "", "desktop_apps = [\"*\"]\n",
       "it now sets desktop_apps to * (--desktop-apps)\n"},
      // The same server, file, account and apps spelt otherwise: nothing to add, nothing said.
      {"the same options spelt otherwise",
       "server_url = \"HTTPS://Agents.Example.Test:443//\"\nca_cert = " + q(files.path().string() + "/./ca.pem") +
           "\nexplore = true\ndesktop_user = \"corp\\\\ALICE\"\ndesktop_apps = [\"calculator-pro\", \"Notepad\"]\n" + names_token +
           "state_dir = " + q(state.string()) + "\n",
       full, ""},
      {"another server, a password in each URL",
       "server_url = \"https://ops:s3cr3t@old.example.test/\"\n",
       [](InstallArgs& a) { a.server_url = "https://ann:n3w-pw@agents.example.test"; },
       toml_path + " sets server_url to https://***@old.example.test/, where install was given "
                   "https://***@agents.example.test (--server-url)" + refused},
      {"other values of three keys",
       "server_url = \"https://agents.example.test\"\nca_cert = " + q(other_ca) + "\nexplore = false\ndesktop_user = \"bob\"\n"
       "desktop_apps = [\"notepad\"]\n",
       full,
       toml_path + " sets ca_cert to " + other_ca + ", where install was given " + ca + " (--ca-cert), and explore to "
                   "false, where install was given true (--explore), and desktop_user to bob, where install was given "
                   "alice (--desktop-user), and desktop_apps to notepad, where install was given notepad, Calculator Pro "
                   "(--desktop-apps): change them there, or install with --force, which writes agent.toml anew from "
                   "install's options alone"},
      // The service starts in another folder: a relative path there is another file.
      {"a relative CA file", "server_url = \"https://agents.example.test\"\nca_cert = \"ca.pem\"\n",
       [&](InstallArgs& a) { a.ca_cert = ca; },
       toml_path + " sets ca_cert to ca.pem, where install was given " + ca + " (--ca-cert)" + refused},
      {"a desktop user to add without apps", "server_url = \"https://agents.example.test\"\n",
       [](InstallArgs& a) { a.desktop_user = "alice"; },
       "--desktop-user needs --desktop-apps: the apps desktop journeys may start (`quenlore-agent desktop apps`), or "
       "\"*\""},
      // The service would refuse the file as install writes it back: refused before it changes.
      {"lines that take it past the size the service reads", near_limit, [&](InstallArgs& a) { a.ca_cert = ca; },
       toml_path + " would be " + std::to_string(near_limit.size() + ("ca_cert = " + q(ca) + "\n" + names_token).size()) +
           " bytes with the lines install adds, more than the service reads (1048576 bytes): make it shorter, or "
           "install with --force, which writes agent.toml anew from install's options alone"},
      // UTF-16 units of some Malayalam letters look to the reader like a line in another encoding.
      {"an app named in Malayalam added to a UTF-16 agent.toml",
       service_files::utf8_text_as("server_url = \"https://agents.example.test\"\r\n", SavedAs::utf16_le),
       [](InstallArgs& a) {
         a.desktop_user = "alice";
         a.desktop_apps = "\u0D15\u0D3E\u0D7D\u0D15\u0D4D\u0D15\u0D41\u0D32\u0D47\u0D31\u0D4D\u0D31\u0D7C";
       },
       toml_path + " would not be read back as written with the lines install adds, in the encoding it is saved in "
                   "(UTF-16): save it as UTF-8, or install with --force, which writes agent.toml anew from install's "
                   "options alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nothing_installed_but(c.toml);
    ::setenv("QUENLORE_ENROLLMENT_TOKEN", "qln_given", 1);
    auto a = args();
    if (c.change) c.change(a);
    auto o = install(a, "");
    ::unsetenv("QUENLORE_ENROLLMENT_TOKEN");
    if (!c.error.empty()) {
      EXPECT_EQ(o.error(), c.error);
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(read_text(data() / "agent.toml"), c.toml);
      EXPECT_FALSE(std::filesystem::exists(data() / "enrollment-token"));
      EXPECT_FALSE(std::filesystem::exists(root_.path() / "services.json"));
      EXPECT_EQ(o.error().find("s3cr3t"), std::string::npos);
      EXPECT_EQ(o.error().find("n3w-pw"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(o.status) << o.error();
    EXPECT_EQ(o.err, "keeping " + toml_path + " (--force replaces it)\n" + c.said);
    EXPECT_EQ(read_text(data() / "agent.toml"), c.toml + c.added);
    EXPECT_FALSE(std::filesystem::exists(data() / "agent.toml.tmp"));
    // The service runs with what it was given.
    auto service = load_config_file(data() / "agent.toml");
    ASSERT_TRUE(service) << service.error().message();
    EXPECT_TRUE(same_server_url(service->server_url, a.server_url));
    EXPECT_EQ(service->enrollment_token, "qln_given");
    EXPECT_EQ(service->state_dir, state);
    if (a.ca_cert) {
      EXPECT_TRUE(ql_winapi::same_path(*service->ca_cert, *a.ca_cert));
    }
    EXPECT_EQ(service->explore_sessions, a.explore ? 2u : 0u);
    EXPECT_EQ(service->desktop_user.has_value(), a.desktop_user.has_value() || c.toml.find("desktop_user") != std::string::npos);
  }
}

TEST_F(InstallTest, DomainAccountAutologonKeepsThePasswordInTheLsaOnly) {
  ASSERT_TRUE(ql_winapi::set_string_value(ql_winapi::RegistryRoot::LocalMachine, kWinlogonKey, "DefaultPassword", "old"));
  auto a = args();
  a.desktop_user = "corp\\alice";
  a.desktop_apps = "notepad";
  a.autologon = true;

  // A wrong password: nothing of the logon is set up.
  auto o = install(a, "qln_t\nwrong\n");
  EXPECT_EQ(o.error(), "logging CORP\\alice on failed: The user name or password is incorrect. (os error 1326)");
  EXPECT_EQ(winlogon("AutoAdminLogon"), std::nullopt);

  // Typed at the console: the prompt names the domain the lookup gave.
  ::setenv("QUENLORE_ENROLLMENT_TOKEN", "qln_t", 1);
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(::write(master, "canary-pw\n", 10), 10);
  int saved_in = ::dup(0);
  ::dup2(slave, 0);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto done = install_service(a, quick());
  auto out = ::testing::internal::GetCapturedStdout();
  auto err = ::testing::internal::GetCapturedStderr();
  ::dup2(saved_in, 0);
  for (int fd : {saved_in, master, slave}) ::close(fd);
  ASSERT_TRUE(done) << done.error().chained();
  EXPECT_THAT(err, HasSubstr("Password of CORP\\alice (for its autologon): \n"));
  EXPECT_THAT(err, HasSubstr("autologon: CORP\\alice is logged on at boot (the password is an LSA secret)\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("desktop journeys run while")));
  EXPECT_EQ(winlogon("DefaultUserName"), "alice");
  EXPECT_EQ(winlogon("DefaultDomainName"), "CORP");
  EXPECT_EQ(winlogon("AutoAdminLogon"), "1");
  EXPECT_EQ(winlogon("DefaultPassword"), std::nullopt);
  auto policy = ql_winapi::open_lsa_policy(ql_winapi::kPolicyGetPrivateInformation).value();
  EXPECT_EQ(ql_winapi::retrieve_private_data(policy, "DefaultPassword").value(), "canary-pw");
  // Nowhere else under the root.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
    if (!entry.is_regular_file() || entry.path() == root_.path() / "lsa" / "secrets.json") continue;
    if (entry.path().extension() == ".exe") continue;
    EXPECT_EQ(read_text(entry.path()).find("canary-pw"), std::string::npos) << entry.path();
  }
  EXPECT_EQ((out + err).find("canary-pw"), std::string::npos);

  // Uninstall switches it off, unless asked to keep it (even by an empty value).
  ::setenv("QUENLORE_KEEP_AUTOLOGON", "", 1);
  auto kept = uninstall(false);
  ASSERT_TRUE(kept.status) << kept.error();
  EXPECT_EQ(kept.out.find("autologon is off"), std::string::npos);
  EXPECT_EQ(winlogon("AutoAdminLogon"), "1");
  ::unsetenv("QUENLORE_KEEP_AUTOLOGON");
  auto off = uninstall(false);
  ASSERT_TRUE(off.status) << off.error();
  EXPECT_THAT(off.out, HasSubstr("the service quenlore-agent is not installed\n" + self_kept() + "autologon is off\n"));
  EXPECT_EQ(winlogon("AutoAdminLogon"), "0");
  EXPECT_EQ(winlogon("DefaultUserName"), "alice");
  EXPECT_EQ(ql_winapi::retrieve_private_data(policy, "DefaultPassword").value(), std::nullopt);
}

// A re-install that would fail, or leave what the service then refuses, fails before the
// running service is stopped, and changes nothing.
TEST_F(InstallTest, ARefusedReinstallLeavesTheServiceRunning) {
  ASSERT_TRUE(install(args(), "qln_one\n").status);
  const auto first = read_text(data() / "agent.toml");
  const auto events = service_record()["events"].dump();
  ql_test::TempDir files;
  const auto& pki = ql_test::TestPki::shared();
  const auto cert = files.write("c.pem", pki.client.cert);
  const auto key = files.write("k.pem", pki.client.key);
  const auto no_certificate = files.write("empty.pem", "not a certificate\n");
  ql_test::TempDir cwd;

  struct Case {
    std::string name;
    std::function<void(InstallArgs&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"a wrong desktop password",
       [](InstallArgs& a) {
         a.desktop_user = "alice";
         a.desktop_apps = "*";
         a.autologon = true;
         ::setenv("QUENLORE_DESKTOP_PASSWORD", "wrong", 1);
       },
       "logging CORP\\alice on failed: The user name or password is incorrect. (os error 1326)"},
      {"no app for the desktop user",
       [](InstallArgs& a) {
         a.force = true;
         a.desktop_user = "alice";
       },
       "--desktop-user needs --desktop-apps: the apps desktop journeys may start (`quenlore-agent desktop apps`), "
       "or \"*\""},
      {"a client certificate without its key", [&](InstallArgs& a) { a.force = true, a.client_cert = cert; },
       "mTLS needs both client_cert and client_key"},
      {"a client key without its certificate", [&](InstallArgs& a) { a.force = true, a.client_key = key; },
       "mTLS needs both client_cert and client_key"},
      {"a CA file without a certificate", [&](InstallArgs& a) { a.force = true, a.ca_cert = no_certificate; },
       "CA bundle: no certificate found in the PEM text"},
      {"a kept agent.toml that is a folder",
       [&](InstallArgs&) {
         std::filesystem::rename(data() / "agent.toml", data() / "agent.toml.aside");
         std::filesystem::create_directory(data() / "agent.toml");
       },
       (data() / "agent.toml").string() + ": Is a directory"},
      {"another server than the kept agent.toml's",
       [](InstallArgs& a) { a.server_url = "https://other.example.test"; },
       (data() / "agent.toml").string() + " sets server_url to https://agents.example.test, where install was given "
                                          "https://other.example.test (--server-url): change it there"},
      {"a relative ProgramData",
       [&](InstallArgs&) {
         std::filesystem::current_path(cwd.path());
         ::setenv("ProgramData", "rel", 1);
       },
       "the data directory rel/quenlore-agent is not an absolute path (ProgramData)"},
  };
  const auto here = std::filesystem::current_path();
  for (const auto& c : cases) {
    auto a = args();
    c.change(a);
    auto o = install(a, "qln_two\n");
    std::filesystem::current_path(here);
    ::unsetenv("ProgramData");
    ::unsetenv("QUENLORE_DESKTOP_PASSWORD");
    if (std::filesystem::is_directory(data() / "agent.toml")) {
      std::filesystem::remove(data() / "agent.toml");
      std::filesystem::rename(data() / "agent.toml.aside", data() / "agent.toml");
    }
    EXPECT_THAT(o.error(), ::testing::StartsWith(c.error)) << c.name;
    EXPECT_EQ(o.err.find("stopping"), std::string::npos) << c.name;
    EXPECT_EQ(service_record()["events"].dump(), events) << c.name;
    EXPECT_EQ(read_text(data() / "agent.toml"), first) << c.name;
    EXPECT_EQ(winlogon("AutoAdminLogon"), std::nullopt) << c.name;
    EXPECT_FALSE(std::filesystem::exists(cwd.path() / "rel")) << c.name;
  }
}

// A service that stops right after install started it fails the install with the reason from
// its log, and stays installed: here another runner holds the data folder.
TEST_F(InstallTest, AServiceThatStopsRightAfterItsStartFailsTheInstall) {
  // An error of an earlier start is not this one's.
  std::filesystem::create_directories(data() / "logs");
  std::ofstream(data() / "logs" / "agent.log") << "2026-01-01T00:00:00.000000Z error quenlore_agent::winsvc: old\n";
  auto runner = lock_state_dir(data());
  ASSERT_TRUE(runner) << runner.error().message();
  const auto started = std::chrono::steady_clock::now();
  auto o = install(args(), "qln_t\n", watched());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);  // not the whole watch
  EXPECT_EQ(o.error(), "the service quenlore-agent stopped right after its start: another runner holds the state "
                       "directory " + data().string() +
                       " (one runner per state directory: stop the other one, or give this one a state_dir of its "
                       "own)");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(service_record()["settings"]["binary_path"], "\"" + program().string() + "\" service");

  // Once the other runner has gone, installing again starts it for good.
  runner = ql_core::UniqueFd();
  o = install(args(), "qln_t\n");
  ASSERT_TRUE(o.status) << o.error();
  auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect).value();
  auto service = ql_winapi::open_service(manager, kServiceName, ql_winapi::kServiceQueryStatus).value();
  EXPECT_EQ(ql_winapi::query_service_status(service).value().current_state, ql_winapi::kServiceRunning);

  // A state directory the service cannot use, whose log it cannot write either: the reason is
  // in the data folder's log.
  std::ofstream(data() / "a-file") << "";
  const auto unusable = data() / "a-file" / "state";
  std::ofstream(data() / "agent.toml", std::ios::app) << "state_dir = " << nlohmann::json(unusable.string()).dump() << "\n";
  o = install(args(), "qln_t\n", watched());
  EXPECT_EQ(o.error(), "the service quenlore-agent stopped right after its start: " + unusable.string() +
                           ": Not a directory (os error 20)");

  // The last error line of a log is the reason; lines of other levels and other shapes are not.
  const std::string log =
      "2026-01-01T00:00:00.000000Z info quenlore_agent::winsvc: stopping\n"
      "2026-01-01T00:00:01.000000Z error quenlore_agent::winsvc: config: first\n"
      "2026-01-01T00:00:02.000000Z error quenlore_agent::winsvc: config: second: with a colon\n"
      "2026-01-01T00:00:03.000000Z warning quenlore_agent::service: checkin: late\n"
      "error without the layout";
  EXPECT_EQ(last_error_line(log), "config: second: with a colon");
  EXPECT_EQ(last_error_line("2026-01-01T00:00:00.000000Z info x: y\n"), std::nullopt);
}

// Uninstall undoes the automatic logon install switched on, whatever agent.toml says, and
// deletes the password install stored; an automatic logon that was on before stays on.
TEST_F(InstallTest, UninstallUndoesWhatInstallSwitchedOn) {
  ::setenv("QUENLORE_DESKTOP_PASSWORD", "canary-pw", 1);
  auto policy = ql_winapi::open_lsa_policy(ql_winapi::kPolicyGetPrivateInformation).value();
  auto with_autologon = [] {
    auto a = args();
    a.desktop_user = "alice";
    a.desktop_apps = "*";
    a.autologon = true;
    return a;
  };
  struct Case {
    std::string name;
    std::optional<std::string> before;  // AutoAdminLogon set up apart
    std::string out;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"switched on by install", std::nullopt, "autologon is off\n", "0"},
      {"switched off before", "0", "autologon is off\n", "0"},
      {"on before install", "1", "", "1"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(data());
    (void)ql_winapi::delete_value(ql_winapi::RegistryRoot::LocalMachine, kWinlogonKey, "AutoAdminLogon");
    if (c.before) {
      ASSERT_TRUE(set_winlogon_value("AutoAdminLogon", *c.before));
    }
    // A plain install, then the autologon added while the plain agent.toml is kept.
    auto o = install(args(), "qln_t\n");
    ASSERT_TRUE(o.status) << c.name << ": " << o.error();
    o = install(with_autologon(), "qln_t\n");
    ASSERT_TRUE(o.status) << c.name << ": " << o.error();
    EXPECT_THAT(o.err, HasSubstr("keeping ")) << c.name;
    EXPECT_EQ(winlogon("AutoAdminLogon"), "1") << c.name;
    // Installing again does not forget that install switched it on.
    o = install(with_autologon(), "qln_t\n");
    ASSERT_TRUE(o.status) << c.name << ": " << o.error();
    o = uninstall(true);
    ASSERT_TRUE(o.status) << c.name << ": " << o.error();
    EXPECT_EQ(without_swept_profiles(o.out), "removed the service quenlore-agent\n" + self_kept() + c.out + "removed " + data().string() + "\n")
        << c.name;
    EXPECT_EQ(winlogon("AutoAdminLogon"), c.after) << c.name;
    EXPECT_EQ(ql_winapi::retrieve_private_data(policy, "DefaultPassword").value(), std::nullopt) << c.name;
    kill_services();
  }
}

// An automatic logon whose password could not be stored was never switched on: uninstall leaves
// AutoAdminLogon as it was, and creates no value that was not there.
TEST_F(InstallTest, AFailedAutologonIsNotRecordedAsOn) {
  ::setenv("QUENLORE_DESKTOP_PASSWORD", "canary-pw", 1);
  auto a = args();
  a.desktop_user = "alice";
  a.desktop_apps = "*";
  a.autologon = true;
  for (const std::optional<std::string>& before : {std::optional<std::string>(), std::optional<std::string>("0")}) {
    SCOPED_TRACE(before.value_or("no value"));
    std::filesystem::remove_all(data());
    (void)ql_winapi::delete_value(ql_winapi::RegistryRoot::LocalMachine, kWinlogonKey, "AutoAdminLogon");
    if (before) {
      ASSERT_TRUE(set_winlogon_value("AutoAdminLogon", *before));
    }
    // The LSA store cannot be written: a file stands where its folder goes.
    std::filesystem::remove_all(root_.path() / "lsa");
    std::ofstream(root_.path() / "lsa") << "";
    auto o = install(a, "qln_t\n");
    EXPECT_THAT(o.error(), ::testing::StartsWith("LSA secret: "));
    EXPECT_EQ(winlogon("AutoAdminLogon"), before);
    std::filesystem::remove(root_.path() / "lsa");
    o = uninstall(true);
    ASSERT_TRUE(o.status) << o.error();
    EXPECT_EQ(o.out, "the service quenlore-agent is not installed\n" + self_kept() + "removed " + data().string() + "\n");
    EXPECT_EQ(winlogon("AutoAdminLogon"), before);
  }
}

// After an install from before the record, the automatic logon that install set up (the
// configured user's, its password in the LSA store alone) goes, also after an upgrade by a
// plain install; one an administrator set up apart stays with its password.
TEST_F(InstallTest, UninstallAfterAnInstallFromBeforeTheRecord) {
  ::setenv("QUENLORE_DESKTOP_PASSWORD", "canary-pw", 1);
  auto policy = ql_winapi::open_lsa_policy(ql_winapi::kPolicyGetPrivateInformation).value();
  const auto set = [](std::string_view name, std::string_view text) {
    EXPECT_TRUE(set_winlogon_value(name, text)) << name;
  };
  struct Case {
    std::string name;
    bool autologon;                // the old install's --autologon
    std::function<void()> apart;   // what an administrator changed after it
    bool upgrade;                  // a plain install of this version before the uninstall
    std::string out;
    std::optional<std::string> after, password_after;
  };
  const Case cases[] = {
      {"set up by that install", true, [] {}, false, "autologon is off\n", "0", std::nullopt},
      {"set up by that install, then upgraded", true, [] {}, true, "autologon is off\n", "0", std::nullopt},
      {"set up apart for the same user, its password in the registry", false,
       [&] {
         set("AutoAdminLogon", "1");
         set("DefaultUserName", "alice");
         set("DefaultDomainName", "CORP");
         set("DefaultPassword", "plain-pw");
       },
       false, "", "1", std::nullopt},
      {"moved to another user apart", true,
       [&] {
         set("DefaultUserName", "bob");
         EXPECT_TRUE(store_autologon_password("bob-pw"));
       },
       true, "", "1", "bob-pw"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(data());
    for (const char* name : {"AutoAdminLogon", "DefaultUserName", "DefaultDomainName", "DefaultPassword"})
      (void)ql_winapi::delete_value(ql_winapi::RegistryRoot::LocalMachine, kWinlogonKey, name);
    (void)store_autologon_password(std::nullopt);
    auto a = args();
    a.desktop_user = "alice";
    a.desktop_apps = "*";
    a.autologon = c.autologon;
    ASSERT_TRUE(install(a, "qln_t\n").status) << c.name;
    // What an install of that version leaves: no record.
    ASSERT_TRUE(std::filesystem::remove(data() / "autologon.json")) << c.name;
    c.apart();
    if (c.upgrade) {
      ASSERT_TRUE(install(args(), "qln_t\n").status) << c.name;
    }
    auto o = uninstall(true);
    ASSERT_TRUE(o.status) << c.name << ": " << o.error();
    EXPECT_EQ(without_swept_profiles(o.out), "removed the service quenlore-agent\n" + self_kept() + c.out + "removed " + data().string() + "\n")
        << c.name;
    EXPECT_EQ(winlogon("AutoAdminLogon"), c.after) << c.name;
    EXPECT_EQ(ql_winapi::retrieve_private_data(policy, "DefaultPassword").value(), c.password_after) << c.name;
    kill_services();
  }
}

TEST_F(InstallTest, AServiceThatWillNotStopEndsInTheCopyingError) {
  // The installed program is running and ignores the stop: it cannot be replaced.
  std::filesystem::remove(program());
  std::filesystem::copy_file("/bin/sleep", program());
  pid_t stuck = ::fork();
  if (stuck == 0) {
    ::signal(SIGTERM, SIG_IGN);
    ::execl(program().c_str(), "sleep", "60", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  // Once it runs the program, its start time names it.
  const auto proc = "/proc/" + std::to_string(stuck);
  std::error_code ec;
  for (int i = 0; i < 250 && std::filesystem::read_symlink(proc + "/exe", ec) != program(); ++i)
    std::this_thread::sleep_for(20ms);
  std::ifstream stat(proc + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  ASSERT_GT(fields.size(), 19u);
  const std::string start = fields[19];
  nlohmann::json running{{"current_state", 4}, {"controls_accepted", 5}, {"service_type", 16}};
  std::ofstream(root_.path() / "services.json")
      << nlohmann::json{{"services",
                         {{"quenlore-agent",
                           {{"settings", {{"binary_path", "\"" + program().string() + "\" service"}}},
                            {"status", running},
                            {"pid", stuck},
                            {"pid_start", start},
                            {"connected", true}}}}}}
             .dump();
  auto o = install(args(), "qln_t\n", {3, 20ms, 3, 20ms});
  EXPECT_EQ(o.err, "stopping quenlore-agent\u2026\n");
  EXPECT_EQ(o.error(), "copying to " + program().string() + ": Text file busy (os error 26)");
  EXPECT_EQ(std::filesystem::file_size(program()), std::filesystem::file_size("/bin/sleep"));
  EXPECT_FALSE(std::filesystem::exists(program().string() + ".tmp"));
  ::kill(stuck, SIGKILL);
  int status = 0;
  ::waitpid(stuck, &status, 0);
}

// --purge takes read-only files too, the runner's credentials first; what the system will not let
// go of (an immutable file here) is named with the reason, and the rest goes all the same.
TEST_F(InstallTest, APurgeNamesWhatCannotGoAndRemovesTheRest) {
  const auto log = data() / "logs" / "agent.log";
  std::filesystem::create_directories(log.parent_path());
  for (const char* name : {"state.json", "enrollment-token", "agent.toml", "runner.lock", "config.json"})
    std::ofstream(data() / name) << "# " << name;
  std::ofstream(log) << "log";
  for (const char* name : {"state.json", "agent.toml", "runner.lock"})
    ASSERT_TRUE(ql_winapi::set_read_only(data() / name, true)) << name;
  ql_core::UniqueFd held(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (::ioctl(held.get(), FS_IOC_GETFLAGS, &flags) != 0 ||
      (flags |= FS_IMMUTABLE_FL, ::ioctl(held.get(), FS_IOC_SETFLAGS, &flags)) != 0)
    GTEST_SKIP() << "no file here can be made immutable by this account";
  auto o = uninstall(true);
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(held.get(), FS_IOC_SETFLAGS, &flags);
  EXPECT_EQ(o.error(), data().string() + " was removed only in part (what stayed is named above)");
  EXPECT_EQ(o.out, "the service quenlore-agent is not installed\n" + self_kept());
  EXPECT_EQ(o.err, "cannot remove " + log.string() + ": Operation not permitted (os error 1)\n");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data()))
    left.push_back(std::filesystem::relative(entry.path(), data()).string());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("logs", "logs/agent.log"));

  // Once it can go, so does the folder.
  o = uninstall(true);
  ASSERT_TRUE(o.status) << o.error();
  EXPECT_EQ(o.out, "the service quenlore-agent is not installed\n" + self_kept() + "removed " + data().string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(data()));
}

// A state folder agent.toml names holds the runner's identity, applied configuration, lock and
// logs: --purge takes those (read-only ones too) and never what the runner did not write (another
// file, a folder where one of its files belongs), and the folder only when they leave it empty.
// One it cannot tell or cannot reach fails the purge, naming why.
TEST_F(InstallTest, APurgeTakesTheRunnersFilesFromItsStateFolder) {
  namespace fs = std::filesystem;
  const auto state = root_.path() / "state";
  const auto toml = [&](const std::string& state_dir) {
    fs::create_directories(data());
    std::ofstream(data() / "agent.toml") << "server_url = \"https://agents.example.test\"\nstate_dir = "
                                         << nlohmann::json(state_dir).dump() << "\n";
  };
  const auto runner_files = [&] {
    fs::create_directories(state / "logs");
    for (const char* name : {"state.json", "state.json.tmp", "config.json", "config.json.tmp", "runner.lock",
                             "write-check", "logs/agent.log", "logs/agent.log.1"})
      std::ofstream(state / name) << name;
    ASSERT_TRUE(ql_winapi::set_read_only(state / "state.json", true));
  };
  toml(state.string());
  ASSERT_NO_FATAL_FAILURE(runner_files());
  auto o = uninstall(true);
  ASSERT_TRUE(o.status) << o.error();
  EXPECT_EQ(o.out, "the service quenlore-agent is not installed\n" + self_kept() + "removed " + state.string() + "\nremoved " +
                       data().string() + "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(data()));

  // A value of another key the service refuses (edited after the runner enrolled) leaves the
  // state folder told: the purge is the same.
  toml(state.string());
  std::ofstream(data() / "agent.toml", std::ios::app) << "concurrency = \"two\"\n";
  ASSERT_NO_FATAL_FAILURE(runner_files());
  o = uninstall(true);
  ASSERT_TRUE(o.status) << o.error() << o.err;
  EXPECT_EQ(o.out, "the service quenlore-agent is not installed\n" + self_kept() + "removed " + state.string() +
                       "\nremoved " + data().string() + "\n");
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(data()));

  toml(state.string());
  ASSERT_NO_FATAL_FAILURE(runner_files());
  std::ofstream(state / "notes.txt") << "the administrator's";
  std::ofstream(state / "logs" / "other.log") << "another program's";
  fs::remove(state / "config.json.tmp");
  fs::create_directories(state / "config.json.tmp" / "in-the-way");
  o = uninstall(true);
  ASSERT_TRUE(o.status) << o.error();
  EXPECT_EQ(o.out, "the service quenlore-agent is not installed\n" + self_kept() + "removed the runner's files from " + state.string() +
                       " (it holds other files, so it stays)\nremoved " + data().string() + "\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(state))
    left.push_back(fs::relative(entry.path(), state).string());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("notes.txt", "logs", "logs/other.log", "config.json.tmp",
                                                    "config.json.tmp/in-the-way"));
  fs::remove_all(state);

  // What cannot go is named, the rest goes, and the purge fails.
  toml(state.string());
  ASSERT_NO_FATAL_FAILURE(runner_files());
  ql_core::UniqueFd held(::open((state / "config.json").c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (::ioctl(held.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
      (flags |= FS_IMMUTABLE_FL, ::ioctl(held.get(), FS_IOC_SETFLAGS, &flags)) == 0) {
    o = uninstall(true);
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(held.get(), FS_IOC_SETFLAGS, &flags);
    EXPECT_EQ(o.error(), "the runner's files in " + state.string() + " were removed only in part (what stayed is named above)");
    EXPECT_EQ(o.out, "the service quenlore-agent is not installed\n" + self_kept() + "removed " + data().string() + "\n");
    EXPECT_EQ(o.err, "cannot remove " + (state / "config.json").string() + ": Operation not permitted (os error 1)\n");
    EXPECT_FALSE(fs::exists(state / "state.json"));
    EXPECT_TRUE(fs::exists(state / "config.json"));
  }
  fs::remove_all(state);

  // A relative state folder would be this command's, not the service's; one agent.toml that
  // cannot be read names may be anywhere. The purge fails, and agent.toml, the record of where
  // the runner's token lies, stays; the rest goes, the data folder's credentials first.
  const auto toml_file = (data() / "agent.toml").string();
  const auto data_files = [&] {
    fs::create_directories(data() / "logs");
    for (const char* name : {"state.json", "enrollment-token", "config.json", "logs/agent.log"})
      std::ofstream(data() / name) << name;
  };
  toml("relative/state");
  data_files();
  o = uninstall(true);
  EXPECT_EQ(o.error(), "the runner's state folder was not purged (the reason is above)");
  EXPECT_EQ(o.out, "the service quenlore-agent is not installed\n" + self_kept());
  EXPECT_EQ(o.err, "cannot purge the state folder relative/state that " + toml_file +
                       " names: not an absolute path (remove the runner's files there by hand)\nkept " + toml_file +
                       ": it names the state folder relative/state, where the runner's state.json and token may "
                       "still lie\n");
  const auto inside = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(data()))
      names.push_back(fs::relative(entry.path(), data()).string());
    return names;
  };
  EXPECT_THAT(inside(), ::testing::ElementsAre("agent.toml"));
  EXPECT_THAT(read_text(data() / "agent.toml"), HasSubstr("relative/state"));
  fs::remove_all(data());
  fs::create_directories(data());
  std::ofstream(data() / "agent.toml") << "state_dir = \"" << state.string();
  data_files();
  o = uninstall(true);
  EXPECT_EQ(o.error(), "a state folder agent.toml may have named was not purged (the reason is above)");
  EXPECT_TRUE(o.err.starts_with("cannot tell whether agent.toml names a state folder of its own: " + toml_file +
                                ": TOML parse error at line 1"))
      << o.err;
  EXPECT_TRUE(o.err.ends_with("\nkept " + toml_file +
                              ": a state folder it names may still hold the runner's state.json and token\n"))
      << o.err;
  EXPECT_THAT(inside(), ::testing::ElementsAre("agent.toml"));
  fs::remove_all(data());
}

// Without --purge the state folder agent.toml names stays, and uninstall says so; the data
// folder named otherwise is the data folder.
TEST_F(InstallTest, UninstallNamesTheStateFolderItKeeps) {
  namespace fs = std::filesystem;
  const auto state = root_.path() / "state";
  fs::create_directories(state);
  fs::create_directory_symlink(data().parent_path(), root_.path() / "data-link");
  const std::string kept = "kept " + data().string() + " (--purge removes the enrollment, config and logs)\n";
  const struct {
    std::string state_dir, line;
  } cases[] = {
      {state.string(), "kept " + state.string() + ", the state folder agent.toml names (--purge removes the runner's "
                                                  "files there)\n"},
      {"relative/state", "kept relative/state, the state folder agent.toml names (relative to the service's working "
                         "folder)\n"},
      {(root_.path() / "data-link" / data().filename()).string(), ""},
      {(root_.path() / "missing").string(), ""},
  };
  for (const auto& c : cases) {
    fs::create_directories(data());
    std::ofstream(data() / "agent.toml") << "server_url = \"https://agents.example.test\"\nstate_dir = "
                                         << nlohmann::json(c.state_dir).dump() << "\n";
    auto o = uninstall(false);
    ASSERT_TRUE(o.status) << o.error();
    EXPECT_EQ(o.out, "the service quenlore-agent is not installed\n" + self_kept() + kept + c.line) << c.state_dir;
  }
}

// Install and uninstall know the installed program by what it is, not by its name: another
// name of it (a hard link; on Windows the same path in other capitals) is the same.
TEST_F(InstallTest, TheSameFileIsToldByItsIdentity) {
  namespace fs = std::filesystem;
  ql_test::TempDir dir;
  const auto file = dir.write("program.exe", "x");
  const auto copy = dir.write("copy.exe", "x");
  fs::create_hard_link(file, dir.path() / "hard.exe");
  fs::create_symlink(file, dir.path() / "link.exe");
  fs::create_directory_symlink(dir.path(), dir.path() / "folder-link");
  EXPECT_TRUE(same_file(file, dir.path() / "hard.exe"));
  EXPECT_TRUE(same_file(dir.path() / "link.exe", file));
  EXPECT_TRUE(same_file(dir.path() / "folder-link", dir.path()));
  EXPECT_FALSE(same_file(file, copy));
  EXPECT_FALSE(same_file(file, dir.path() / "missing.exe"));
  EXPECT_FALSE(same_file(dir.path() / "missing.exe", dir.path() / "missing.exe"));
  // What is not there is told by its name, as the simulated computer reads names.
  EXPECT_TRUE(ql_winapi::same_path(dir.path() / "missing.pem", dir.path().string() + "//x/../missing.pem"));
  EXPECT_TRUE(ql_winapi::same_path(dir.path() / "link.exe", dir.path() / "hard.exe"));
  EXPECT_FALSE(ql_winapi::same_path(dir.path() / "missing.pem", dir.path() / "Missing.pem"));
}

TEST_F(InstallTest, UninstallWithNothingInstalled) {
  computer(false);
  auto refused = uninstall(true);
  EXPECT_EQ(refused.error(), "run uninstall from an elevated prompt (Run as administrator)");
  computer(true);

  // Another file in the install folder keeps the folder.
  std::filesystem::remove(program());
  std::filesystem::copy_file("/bin/true", program());
  std::ofstream(program().parent_path() / "notes.txt") << "keep";
  auto o = uninstall(false);
  ASSERT_TRUE(o.status) << o.error();
  EXPECT_EQ(o.out, "the service quenlore-agent is not installed\nkept " + data().string() +
                       " (--purge removes the enrollment, config and logs)\n");
  EXPECT_FALSE(std::filesystem::exists(program()));
  EXPECT_TRUE(std::filesystem::exists(program().parent_path() / "notes.txt"));

  // A config without desktop_user leaves the logon alone; --purge deletes the data directory
  // and the profiles the service's browsers left in the service account's Temp, but nothing
  // else there: not a live one, another account's, a link or a file.
  const auto temp = ql_winapi::local_service_temp_dir();
  const auto folder = [&](const std::string& name, bool lock) {
    std::filesystem::create_directories(temp / name / "t");
    if (lock) std::ofstream(temp / name / "owner.lock") << "";
    return temp / name;
  };
  const auto stale = folder("quenlore-chromium-stale", true);
  const auto old = folder("quenlore-chromium-old", false);
  const auto live = folder("quenlore-chromium-live", true);
  const auto other = folder("other-folder", false);
  ql_test::TempDir outside;
  std::ofstream(outside.path() / "owner.lock") << "";
  std::filesystem::create_directory_symlink(outside.path(), temp / "quenlore-chromium-link");
  std::ofstream(temp / "quenlore-chromium-file") << "x";
  std::vector<std::filesystem::path> kept = {live, other, temp / "quenlore-chromium-link",
                                             outside.path() / "owner.lock", temp / "quenlore-chromium-file"};
  if (ql_test::running_as_root()) {
    const auto foreign = folder("quenlore-chromium-foreign", true);
    for (const auto& p : {foreign, foreign / "t", foreign / "owner.lock"}) ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
    kept.push_back(foreign);
  }
  ql_core::UniqueFd held(::open((live / "owner.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  std::filesystem::create_directories(data());
  std::ofstream(data() / "agent.toml") << "server_url = \"https://x\"\n";
  o = uninstall(true);
  ASSERT_TRUE(o.status) << o.error();
  EXPECT_EQ(o.out, "the service quenlore-agent is not installed\nremoved 2 browser profiles from " + temp.string() +
                       "\nremoved " + data().string() + "\n");
  EXPECT_EQ(winlogon("AutoAdminLogon"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(data()));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(old));
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(p))) << p;
  o = uninstall(true);
  EXPECT_EQ(o.error(), "No such file or directory (os error 2)");

  // A relative data directory is never purged.
  ql_test::TempDir cwd;
  std::filesystem::create_directories(cwd.path() / "rel" / "quenlore-agent");
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  ::setenv("ProgramData", "rel", 1);
  o = uninstall(true);
  std::filesystem::current_path(here);
  EXPECT_EQ(o.error(), "--purge deletes only an absolute data directory, not rel/quenlore-agent");
  EXPECT_TRUE(std::filesystem::exists(cwd.path() / "rel" / "quenlore-agent"));
}

}  // namespace
