#pragma once
// What an administrator sees of install and uninstall, step by step, the same on the simulated
// computer (Linux) and on Windows (under Wine): each platform's whole-program test runs these
// scenarios with the built program and gives the texts that are the system's own.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ql_core/file.h"
#include "ql_core/process.h"
#include "ql_winapi/files.h"
#include "ql_winapi/services.h"

namespace ql_test::admin {

// The computer's side of the texts.
struct Computer {
  std::string program;   // the installed program's path
  std::string data;      // the data folder's path
  std::string agent_toml, agent_log;
  std::string no_such_file;       // the program's text for a missing file (os error 2)
  std::string token_is_a_folder;  // the error line of a write over a folder, "error: …"
  std::filesystem::path data_dir;  // the data folder, for the steps' own changes
  // The installed program and the data folder by other names of the same (on Windows in other
  // capitals; on the simulated computer a hard link and a link to a folder above): the path to
  // run the installed program by, once installed, and the folder's.
  std::function<std::string()> program_otherwise;
  std::string data_otherwise;
  std::string ca_file;  // CA certificates (PEM) the service can use
  // A folder's path as an operator may type it otherwise than the system writes it (on Windows
  // with "/" for its separators; on the simulated computer with one doubled).
  std::function<std::string(const std::filesystem::path&)> typed_otherwise;
  std::string built;           // the built program
  std::string program_in_use;  // the system's reason a running program cannot be replaced, "… (os error N)"
  std::string token;           // the enrollment token a step with `token` gives
};

struct Step {
  std::string what;
  std::vector<std::string> args;
  bool token = false;  // QUENLORE_ENROLLMENT_TOKEN set
  int status = 0;
  std::string out, err;
  std::function<void()> before;  // a change of the computer first, when there is one
  std::function<std::string()> program;  // the program to run, when not the built one
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

inline std::string installed(const Computer& c) {
  return "installed " + c.program + " as the service quenlore-agent\nconfig and state: " + c.data +
         " (SYSTEM and Administrators only)\nlogs: " + c.agent_log + "\n";
}

// The same with the state folder agent.toml names, where the service keeps its state and log.
inline std::string installed(const Computer& c, const std::filesystem::path& state) {
  return "installed " + c.program + " as the service quenlore-agent\nconfig: " + c.data +
         " (SYSTEM and Administrators only)\nstate: " + state.string() + "\nlogs: " +
         (state / "logs" / "agent.log").string() + "\n";
}

// Waits up to a minute for `done`; whether it came.
inline bool within_a_minute(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

inline bool service_runs() {
  auto manager = ql_winapi::open_sc_manager(ql_winapi::kScManagerConnect);
  if (!manager) return false;
  auto service = ql_winapi::open_service(*manager, "quenlore-agent", ql_winapi::kServiceQueryStatus);
  if (!service) return false;
  auto status = ql_winapi::query_service_status(*service);
  return status && status->current_state == ql_winapi::kServiceRunning;
}

// Whether a log file has something in it: the service that writes it is past its start-up.
inline bool logged(const std::filesystem::path& log) {
  std::error_code ec;
  return std::filesystem::file_size(log, ec) > 0 && !ec;
}

// The installed program run by another process, as an administrator runs it in a console: `run`
// of a runner of its own in `folder` (for a server that is not there, with no browser), once it
// has taken that folder. It ends with what this returns.
inline std::shared_ptr<ql_core::ChildProcess> run_in_console(const Computer& c, const std::filesystem::path& folder,
                                                             const std::string& server_url) {
  std::filesystem::create_directories(folder);
  const auto q = [](const std::filesystem::path& p) { return nlohmann::json(ql_core::path_to_utf8(p)).dump(); };
  std::ofstream(folder / "agent.toml") << "server_url = " << nlohmann::json(server_url).dump()
                                       << "\nenrollment_token = \"qln_console\"\nstate_dir = " << q(folder)
                                       << "\nchromium = " << q(folder / "no-browser") << "\n";
  ql_core::ProcessSpec spec;
  spec.program = ql_core::path_from_utf8(c.program);
  spec.args = {"run", "--config", ql_core::path_to_utf8(folder / "agent.toml")};
  auto child = ql_core::spawn(spec);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return nullptr;
  auto held = std::make_shared<ql_core::ChildProcess>(std::move(*child));
  EXPECT_TRUE(within_a_minute([&] { return std::filesystem::exists(folder / "runner.lock"); }));
  return held;
}

// The scenarios on a computer where nothing is installed; each leaves nothing installed.
// `server_url` names a server that need not answer.
inline std::vector<Scenario> scenarios(const Computer& c, const std::string& server_url) {
  const std::string not_installed = "the service quenlore-agent is not installed\n";
  const std::string kept = "kept " + c.data + " (--purge removes the enrollment, config and logs)\n";
  const std::vector<std::string> install = {"install", "--server-url", server_url};
  const std::vector<std::string> purge = {"uninstall", "--purge"};
  const std::string purged = "removed the service quenlore-agent\nremoved " + c.data + "\n";
  const std::filesystem::path token = c.data_dir / "enrollment-token";
  // A state folder of agent.toml's own, beside the data folder.
  const std::filesystem::path state = c.data_dir.parent_path() / "quenlore-state";
  const auto q = [](const std::filesystem::path& p) { return nlohmann::json(p.string()).dump(); };
  const std::string self_kept =
      "kept " + c.program + ": it is the program running this uninstall (delete it once this command has ended)\n";
  const std::string keeping = "keeping " + c.agent_toml + " (--force replaces it)\n";
  const std::string stopping = "stopping quenlore-agent\u2026\n";
  const std::string purged_with_state =
      "removed the service quenlore-agent\nremoved " + state.string() + "\nremoved " + c.data + "\n";
  const std::vector<std::string> with_ca = {"install", "--server-url", server_url, "--ca-cert", c.ca_file};
  const auto program = ql_core::path_from_utf8(c.program);
  const auto tmp = ql_core::path_from_utf8(c.program + ".tmp");
  // A read-only copy of the program, as on a mounted image or a read-only checkout.
  const auto read_only_copy = c.data_dir.parent_path() / "read-only copy" / "quenlore-agent.exe";
  const auto console = std::make_shared<std::shared_ptr<ql_core::ChildProcess>>();
  const auto toml = [dir = c.data_dir](const std::string& text) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "agent.toml", std::ios::binary) << text;
  };
  const std::string toml_server = "server_url = " + nlohmann::json(server_url).dump() + "\n";
  return {
      {"uninstall when never installed",
       {{"uninstall", {"uninstall"}, false, 0, not_installed + kept, ""},
        {"purge", purge, false, 1, not_installed, "error: " + c.no_such_file + " (os error 2)\n"}}},
      {"install twice",
       {{"install", install, true, 0, installed(c), ""},
        // The running service is stopped and started again; the enrollment and config stay.
        // The runner never enrolled (its server is not there): the token is given again.
        {"again", install, true, 0, installed(c),
         "stopping quenlore-agent\u2026\nkeeping " + c.agent_toml + " (--force replaces it)\n"},
        {"purge", purge, false, 0, purged, ""}}},
      // The token cannot be written: the program is copied and the data folder made, no service
      // is registered; once the cause is gone, install again completes.
      {"a step failing part-way",
       {{"install", install, true, 1, "", c.token_is_a_folder + "\n",
         [token] { std::filesystem::create_directories(token / "in-the-way"); }},
        {"uninstall", {"uninstall"}, false, 0, not_installed + kept, ""},
        {"install", install, true, 0, installed(c), "", [token] { std::filesystem::remove_all(token); }},
        {"purge", purge, false, 0, purged, ""}}},
      // Files marked read-only (by a backup tool, an administrator's copy) go all the same, the
      // runner's credentials with them.
      {"read-only files in the data folder",
       {{"install", install, true, 0, installed(c), ""},
        {"purge", purge, false, 0, purged, "",
         [dir = c.data_dir] {
           std::ofstream(dir / "state.json") << "{}";
           for (const char* name : {"state.json", "agent.toml", "runner.lock", "enrollment-token"}) {
             if (std::filesystem::exists(dir / name)) {
               EXPECT_TRUE(ql_winapi::set_read_only(dir / name, true)) << name;
             }
           }
         }}}},
      // The service keeps its lock and logs in the state folder agent.toml names, and the
      // identity once enrolled: the purge takes the runner's files there too, its credentials
      // first, and the folder they leave empty.
      {"a state folder named in agent.toml",
       {{"install", install, true, 0, installed(c, state), "keeping " + c.agent_toml + " (--force replaces it)\n",
         [dir = c.data_dir, state, token, q, server_url] {
           std::filesystem::create_directories(dir);
           std::ofstream(dir / "agent.toml") << "server_url = " << q(server_url) << "\nenrollment_token_file = "
                                                    << q(token) << "\nstate_dir = " << q(state) << "\n";
         }},
        {"purge", purge, false, 0,
         "removed the service quenlore-agent\nremoved " + state.string() + "\nremoved " + c.data + "\n", "",
         [state] {
           EXPECT_TRUE(std::filesystem::exists(state / "runner.lock"));
           std::ofstream(state / "state.json") << "{}";
           EXPECT_TRUE(ql_winapi::set_read_only(state / "state.json", true));
         }}}},
      // Run as the installed program by another name of it (from its folder typed in other
      // capitals): it knows itself, so install copies nothing over it and uninstall leaves it,
      // saying so; the data folder named otherwise as the state folder is the data folder.
      {"the installed program by another name",
       {{"install", install, true, 0, installed(c), ""},
        {"again", install, true, 0, installed(c),
         "stopping quenlore-agent\u2026\nkeeping " + c.agent_toml + " (--force replaces it)\n", {},
         c.program_otherwise},
        {"uninstall", {"uninstall"}, false, 0, "removed the service quenlore-agent\n" + self_kept + kept, "",
         [dir = c.data_dir, other = c.data_otherwise, q] {
           std::ofstream(dir / "agent.toml", std::ios::app) << "state_dir = " << q(other) << "\n";
         },
         c.program_otherwise},
        {"purge", purge, false, 0, not_installed + self_kept + "removed " + c.data + "\n", "",
         [dir = c.data_dir] { std::ofstream(dir / "state.json") << "{}"; }, c.program_otherwise},
        // From elsewhere, uninstall takes the program away.
        {"uninstall from elsewhere", {"uninstall"}, false, 0, not_installed + kept, "",
         [program = c.program] { EXPECT_TRUE(std::filesystem::exists(ql_core::path_from_utf8(program))); }}}},
      // Written by hand before install, for its state folder, by Windows PowerShell 5.1 (UTF-16
      // with its byte-order mark), naming no token: kept, and made to name the token given to
      // install, which the service then enrolls with (it keeps trying: its server is not there).
      {"a hand-written agent.toml naming no token",
       {{"install", install, true, 0, installed(c, state),
         "keeping " + c.agent_toml + " (--force replaces it)\nit now names " + token.string() +
             ", which holds the enrollment token given to install\n",
         [dir = c.data_dir, state, q, server_url] {
           std::filesystem::create_directories(dir);
           std::string wide = "\xFF\xFE";
           for (char ch : "server_url = " + q(server_url) + "\r\nstate_dir = " + q(state) + "\r\n")
             wide += std::string{ch, '\0'};
           std::ofstream(dir / "agent.toml", std::ios::binary) << wide;
         }},
        {"purge", purge, false, 0,
         "removed the service quenlore-agent\nremoved " + state.string() + "\nremoved " + c.data + "\n", "",
         [toml = c.data_dir / "agent.toml"] {
           // Kept as PowerShell saved it, the line added in the same encoding.
           const auto bytes = ql_core::read_file(toml).value_or("");
           EXPECT_TRUE(bytes.starts_with("\xFF\xFE")) << bytes;
           EXPECT_NE(bytes.find(std::string("e\0n\0r\0o\0l\0l\0", 12)), std::string::npos) << bytes;
         }}}},
      // Written first without the options install is given (for fewer journeys at once): the
      // options go into it, each said; installing again with the same ones, however the server is
      // spelt, is the quiet upgrade; another server is refused before the service is stopped,
      // naming both, passwords covered; --force writes it anew.
      {"an agent.toml written first, without the options install is given",
       {{"install", {"install", "--server-url", server_url, "--ca-cert", c.ca_file, "--explore"}, true, 0, installed(c),
         "keeping " + c.agent_toml + " (--force replaces it)\nit now sets server_url to " + server_url +
             " (--server-url)\nit now sets ca_cert to " + c.ca_file + " (--ca-cert)\nit now sets explore to true " +
             "(--explore)\nit now names " + token.string() + ", which holds the enrollment token given to install\n",
         [dir = c.data_dir] {
           std::filesystem::create_directories(dir);
           std::ofstream(dir / "agent.toml", std::ios::binary) << "# Written before install.\r\nconcurrency = 1\r\n";
         }},
        {"again", {"install", "--server-url", server_url + "/", "--ca-cert", c.ca_file, "--explore"}, true, 0,
         installed(c), "stopping quenlore-agent\u2026\nkeeping " + c.agent_toml + " (--force replaces it)\n",
         [dir = c.data_dir, q, server_url, ca = c.ca_file, token] {
           EXPECT_EQ(ql_core::read_file(dir / "agent.toml").value_or(""),
                     "# Written before install.\r\nconcurrency = 1\r\nserver_url = " + q(server_url) + "\r\nca_cert = " +
                         q(ca) + "\r\nexplore = true\r\nenrollment_token_file = " + q(token) + "\r\n");
         }},
        {"another server", {"install", "--server-url", "https://ops:s3cr3t@elsewhere.test/"}, true, 1, "",
         "error: " + c.agent_toml + " sets server_url to " + server_url +
             ", where install was given https://***@elsewhere.test/ (--server-url): change it there, or install with "
             "--force, which writes agent.toml anew from install's options alone\n"},
        {"forced", {"install", "--server-url", server_url, "--force"}, true, 0, installed(c),
         "stopping quenlore-agent\u2026\n"},
        {"purge", purge, false, 0, purged, ""}}},
      // A password in a comment is as secret as one in a value: the line of an error shows neither.
      {"a kept agent.toml with a password in a comment and a stray control character",
       {{"install", install, true, 1, "",
         "error: " + c.agent_toml + ": TOML parse error at line 2, column 36\n  |\n2 | # (not shown)\n  |              ^\n" +
             "Error while parsing comment: control characters other than TAB (U+0009) are explicitly prohibited in " +
             "comments\n",
         [dir = c.data_dir, q, server_url] {
           std::filesystem::create_directories(dir);
           std::ofstream(dir / "agent.toml") << "server_url = " << q(server_url)
                                             << "\n# old: https://ops:s3cr3t@old.test/\x01\n";
         }},
        {"purge", purge, false, 0, not_installed + "removed " + c.data + "\n", "",
         [dir = c.data_dir, q, server_url] { std::ofstream(dir / "agent.toml") << "server_url = " << q(server_url) << "\n"; }}}},
      // The state folder as agent.toml spells it otherwise: install's closing lines write it as the
      // system does.
      {"a state folder typed otherwise in agent.toml",
       {{"install", install, true, 0, installed(c, state),
         "keeping " + c.agent_toml + " (--force replaces it)\nit now names " + token.string() +
             ", which holds the enrollment token given to install\n",
         [dir = c.data_dir, q, server_url, typed = c.typed_otherwise(state)] {
           std::filesystem::create_directories(dir);
           std::ofstream(dir / "agent.toml") << "server_url = " << q(server_url) << "\nstate_dir = " << q(typed) << "\n";
         }},
        {"purge", purge, false, 0,
         "removed the service quenlore-agent\nremoved " + state.string() + "\nremoved " + c.data + "\n", ""}}},
      // Upgraded by a script (no token, standard input no console) once enrolled, with the state in
      // the folder agent.toml names: the runner is enrolled there, so no token is asked for, not
      // even with the token file gone.
      {"an upgrade of a runner enrolled in the state folder agent.toml names",
       {{"install", with_ca, true, 0, installed(c, state),
         keeping + "it now names " + token.string() + ", which holds the enrollment token given to install\n",
         [toml, toml_server, state, q, ca = c.ca_file] {
           toml(toml_server + "ca_cert = " + q(ca) + "\nstate_dir = " + q(state) + "\n");
         }},
        {"upgrade", with_ca, false, 0, installed(c, state), stopping + keeping,
         [state, token, server_url] {
           ASSERT_TRUE(within_a_minute([&] { return logged(state / "logs" / "agent.log"); }));
           std::ofstream(state / "state.json") << nlohmann::json{{"server_url", server_url}, {"instance_id", "i-1"},
                                                                 {"token", "qlr_enrolled"}}.dump();
           std::filesystem::remove(token);
         }},
        {"purge", purge, false, 0, purged_with_state, ""}}},
      // Installed again before the runner ever enrolled, to add a forgotten option: the token the
      // first install wrote stays, none is asked for.
      {"installed again before the runner enrolled, with an option forgotten",
       {{"install", install, true, 0, installed(c), ""},
        {"again", with_ca, false, 0, installed(c),
         stopping + keeping + "it now sets ca_cert to " + c.ca_file + " (--ca-cert)\n"},
        {"purge", purge, false, 0, purged, "",
         [token, t = c.token] { EXPECT_EQ(ql_core::read_file(token).value_or(""), t); }}}},
      // A state folder named by an environment variable is not one the service can use: install says
      // so, where a script's install (no token, standard input no console) said a token was wanted.
      {"a kept agent.toml naming its state folder by an environment variable",
       {{"install", install, false, 1, "",
         "error: state_dir %ProgramData%\\quenlore-state in the config file is not an absolute path: give the full "
         "path of the folder\n",
         [toml, toml_server] { toml(toml_server + "state_dir = \"%ProgramData%\\\\quenlore-state\"\n"); }},
        {"purge", purge, false, 0, not_installed + "removed " + c.data + "\n", "",
         [toml, toml_server] { toml(toml_server); }}}},
      // Moved to another server by --force with a token for it: the runner's state.json is the other
      // server's, which the service leaves aside to enroll anew, so the token given is written.
      {"moved to another server, its token given",
       {{"install", install, true, 0, installed(c), ""},
        {"forced", {"install", "--server-url", server_url, "--force"}, true, 0, installed(c), stopping,
         [dir = c.data_dir, token, server_url] {
           ASSERT_TRUE(within_a_minute([&] { return logged(dir / "logs" / "agent.log"); }));
           std::ofstream(dir / "state.json") << nlohmann::json{{"server_url", server_url + "/before"},
                                                               {"instance_id", "i-1"}, {"token", "qlr_enrolled"}}.dump();
           std::filesystem::remove(token);
         }},
        {"purge", purge, false, 0, purged, "",
         [token, t = c.token] { EXPECT_EQ(ql_core::read_file(token).value_or(""), t); }}}},
      // A copy of the program an install cut short left beside it goes with the program.
      {"a copy an install cut short left beside the program",
       {{"install", install, true, 0, installed(c), ""},
        {"purge", purge, false, 0, purged, "",
         [tmp] {
           std::ofstream(tmp) << "left by an install cut short";
           EXPECT_TRUE(ql_winapi::set_read_only(tmp, true));
         }},
        {"nothing left", {"uninstall"}, false, 0, not_installed + kept, "",
         [program, tmp] {
           EXPECT_FALSE(std::filesystem::exists(tmp));
           EXPECT_FALSE(std::filesystem::exists(program.parent_path()));
         }}}},
      // Written by hand with an enrollment token and a state folder of its own, and no server: it
      // takes the server given, and the service enrolls with its token; the same token given to
      // install again is no conflict.
      {"a hand-written agent.toml naming its own token but no server",
       {{"install", install, false, 0, installed(c, state),
         keeping + "it now sets server_url to " + server_url + " (--server-url)\n",
         [toml, state, q, t = c.token] {
           toml("enrollment_token = " + nlohmann::json(t).dump() + "\nstate_dir = " + q(state) + "\n");
         }},
        {"again, the same token given", install, true, 0, installed(c, state), stopping + keeping},
        {"purge", purge, false, 0, purged_with_state, "",
         [token] { EXPECT_FALSE(std::filesystem::exists(token)); }}}},
      // An upgrade whose copy of the program fails (another process runs the installed program)
      // starts the service it stopped again, with the program it had, before it reports.
      {"an upgrade while another process runs the installed program",
       {{"install", install, true, 0, installed(c), ""},
        {"again", install, true, 1, "",
         stopping + "started the service quenlore-agent again: it runs the program it had\nerror: copying to " +
             c.program + ": " + c.program_in_use + "\n",
         [console, c, dir = c.data_dir / "console-runner", server_url] { *console = run_in_console(c, dir, server_url); }},
        {"purge", purge, false, 0, purged, "",
         [console] {
           EXPECT_TRUE(within_a_minute(service_runs));
           console->reset();
         }}}},
      // From a read-only copy: the installed program is a plain file; a temporary file an earlier
      // attempt left, read-only too, keeps no install from it; uninstall takes an installed program
      // marked read-only as any other.
      {"install from a read-only copy",
       {{"install", install, true, 0, installed(c), "",
         [read_only_copy, built = c.built] {
           std::filesystem::create_directories(read_only_copy.parent_path());
           std::filesystem::copy_file(ql_core::path_from_utf8(built), read_only_copy);
           ASSERT_TRUE(ql_winapi::set_read_only(read_only_copy, true));
         },
         [read_only_copy] { return ql_core::path_to_utf8(read_only_copy); }},
        {"again, a read-only temporary file beside the program", install, true, 0, installed(c), stopping + keeping,
         [program, tmp] {
           EXPECT_FALSE(ql_winapi::is_read_only(program));
           std::ofstream(tmp) << "left by an earlier attempt";
           EXPECT_TRUE(ql_winapi::set_read_only(tmp, true));
         },
         [read_only_copy] { return ql_core::path_to_utf8(read_only_copy); }},
        {"purge", purge, false, 0, purged, "",
         [program, tmp, read_only_copy] {
           EXPECT_FALSE(std::filesystem::exists(tmp));
           EXPECT_FALSE(ql_winapi::is_read_only(program));
           EXPECT_TRUE(ql_winapi::set_read_only(program, true));
           EXPECT_EQ(ql_winapi::remove_tree(read_only_copy.parent_path()).size(), 0u);
         }},
        {"nothing left", {"uninstall"}, false, 0, not_installed + kept, "",
         [program] { EXPECT_FALSE(std::filesystem::exists(program)); }}}},
      // A password in a comment worded otherwise, or pasted alone on a line: install, run and the
      // purge show where the fault is, never the password.
      {"a password in a comment worded otherwise, or alone on a line",
       {{"install", install, true, 1, "",
         "error: " + c.agent_toml + ": TOML parse error at line 2, column 20\n  |\n2 | # (not shown)\n" +
             "  |              ^\nError while parsing comment: control characters other than TAB (U+0009) are " +
             "explicitly prohibited in comments\n",
         [toml, toml_server] { toml(toml_server + "# Kennwort: hunter2\x01\n"); }},
        {"run", {"run", "--config", c.agent_toml}, false, 1, "",
         "error: " + c.agent_toml + ": TOML parse error at line 2, column 8\n  |\n2 | (not shown)\n  |        ^\n" +
             "Error while parsing key-value pair: expected \u2026, saw \u2026\n",
         [toml, toml_server] { toml(toml_server + "hunter2\n"); }},
        {"purge", purge, false, 1, not_installed,
         "cannot tell whether agent.toml names a state folder of its own: " + c.agent_toml +
             ": TOML parse error at line 2, column 30\n  |\n2 | # (not shown)\n  |              ^\nError while parsing " +
             "comment: control characters other than TAB (U+0009) are explicitly prohibited in comments\nkept " +
             c.agent_toml + ": a state folder it names may still hold the runner's state.json and token\nerror: a state " +
             "folder agent.toml may have named was not purged (the reason is above)\n",
         [toml, toml_server] { toml(toml_server + "# ops login: ops:hunter2@host\x01\n"); }},
        {"purge", purge, false, 0, not_installed + "removed " + c.data + "\n", "",
         [toml, toml_server] { toml(toml_server); }}}},
  };
}

// Runs every step in order with `run(args, token, program)` (an empty program: the built one),
// the program's outcome (status, out, err), and checks what it printed.
template <class Run>
void run_scenarios(const std::vector<Scenario>& all, Run run) {
  for (const auto& scenario : all) {
    for (const auto& step : scenario.steps) {
      SCOPED_TRACE(scenario.name + ": " + step.what);
      if (step.before) step.before();
      const auto o = run(step.args, step.token, step.program ? step.program() : std::string());
      EXPECT_EQ(o.status, step.status) << o.err;
      // The service may have started a browser before it was removed; --purge then also removes
      // its profile and says so, which depends on how far the service got.
      static const std::regex profiles("removed [0-9]+ browser profiles from [^\n]*\n");
      EXPECT_EQ(std::regex_replace(o.out, profiles, ""), step.out);
      EXPECT_EQ(o.err, step.err);
    }
  }
}

}  // namespace ql_test::admin
