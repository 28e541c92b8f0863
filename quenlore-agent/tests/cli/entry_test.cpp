// The built program run as a user runs it: arguments and environment in, exit status and the
// two output streams out. The child gets only the environment each case names.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "help_texts.h"
#include "quenlore_agent/cli/cli.h"
#include "program.h"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Outcome = ql_test::ProgramOutcome;
using ql_test::kJourneyRunHelp;
using ql_test::kRootHelp;

// How the program is started: as is, or with only a few threads to spare for it.
struct Start {
  rlim_t thread_limit = 0;
};

Outcome run_agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  Start start = {}) {
  return ql_test::run_program({.exe = QL_AGENT_EXE,
                               .args = args,
                               .env = env,
                               .thread_limit = start.thread_limit,
                               .limit = std::chrono::seconds(start.thread_limit ? 60 : 120)});
}

const std::map<std::string, std::string> kPlain{};

// Help and version: standard output, status 0, nothing on standard error.
TEST(Program, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases{
      {{"--help"}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"journey", "run", "--help"}, kJourneyRunHelp},
      {{"help", "journey", "run"}, kJourneyRunHelp},
      {{"journey", "help", "run"}, kJourneyRunHelp},
      // Help wins over what is wrong after it, and over what is missing.
      {{"journey", "run", "-h", "--bogus"}, kJourneyRunHelp},
      {{"journey", "run", "--help", "--headed=true"}, kJourneyRunHelp},
      {{"journey", "run", "--help"}, kJourneyRunHelp},
      {{"journey", "run", "--help", "--", "x", "y"}, kJourneyRunHelp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = run_agent(c.args, {{"QUENLORE_CHROMIUM", "/opt/c"}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
  // The commit is the one the program was built from, even when the build was set up earlier.
  std::string head;
  if (FILE* git = popen("git -C '" QL_SOURCE_DIR "' rev-parse HEAD 2>/dev/null", "r")) {
    char buf[64] = {};
    if (fgets(buf, sizeof buf, git)) head = std::string(buf).substr(0, 12);
    pclose(git);
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"-V"}, {"--version", "--bogus"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto o = run_agent(args, kPlain);
    EXPECT_EQ(o.status, 0);
    const std::string prefix = "quenlore-agent 1.0.0-rc.5 (";
    ASSERT_EQ(o.out.size(), prefix.size() + 12 + 2) << o.out;
    EXPECT_EQ(o.out.substr(0, prefix.size()), prefix);
    EXPECT_EQ(o.out.substr(prefix.size() + 12), ")\n");
    std::string commit = o.out.substr(prefix.size(), 12);
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
    if (head.size() == 12) {
      EXPECT_EQ(commit, head) << "built from another commit than the source tree's";
    }
    EXPECT_EQ(o.err, "");
  }
}

// Start-up builds the runtime before anything else; when the system will not give it its
// threads the program says so and ends, whatever the command line.
TEST(Program, ARuntimeThatCannotStartEndsTheProgram) {
  // Room for a few threads only (the runtime starts four): the start fails part-way, after some
  // threads are running.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"journey", "run", "f.toml"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto o = run_agent(args, kPlain, Start{.thread_limit = 4});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith("Failed building the Runtime"));
  }
}

// Without a subcommand the command's help goes to standard error with status 2.
TEST(Program, MissingSubcommandShowsHelpOnStderr) {
  auto root = run_agent({}, kPlain);
  EXPECT_EQ(root.status, 2);
  EXPECT_EQ(root.out, "");
  EXPECT_EQ(root.err, kRootHelp);
  for (const char* cmd : {"journey", "desktop"}) {
    auto o = run_agent({cmd}, kPlain);
    EXPECT_EQ(o.status, 2) << cmd;
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith(std::string(cmd) == "journey" ? "Journeys\n\nUsage: quenlore-agent journey <COMMAND>\n"
                                                                : "What desktop journeys can drive"));
  }
}

TEST(Program, HelpShowsTwinsButNotHiddenValues) {
  auto explore = run_agent({"explore", "--help"},
                           {{"QUENLORE_PAIRING_CODE", "qln_pairsecret"}, {"QUENLORE_SERVER_URL", "https://s.test"}});
  EXPECT_EQ(explore.status, 0);
  EXPECT_THAT(explore.out, AllOf(HasSubstr("[env: QUENLORE_PAIRING_CODE]"), Not(HasSubstr("qln_pairsecret")),
                                 HasSubstr("[env: QUENLORE_SERVER_URL=https://s.test]"), HasSubstr("[default: 2]"),
                                 HasSubstr("Show the browser windows\n")));
  auto run = run_agent({"run", "--help"}, {{"QUENLORE_ENROLLMENT_TOKEN", "qln_tokensecret"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, AllOf(HasSubstr("[env: QUENLORE_ENROLLMENT_TOKEN]"), Not(HasSubstr("qln_tokensecret")),
                             HasSubstr("[env: QUENLORE_CONCURRENCY=]")));
  // A server URL's password is covered wherever the help is asked for, and so is one given to
  // a variable that holds no URL.
  const std::map<std::string, std::string> passwords{{"QUENLORE_SERVER_URL", "https://ann:s3cr3t@s.test/a"},
                                                      {"QUENLORE_CONCURRENCY", "https://ann:s3cr3t@c.test/"},
                                                      {"QUENLORE_STATE_DIR", "https://ann:s3cr3t@d.test/x"},
                                                      {"QUENLORE_CHROMIUM", "/opt/at@home/chromium"}};
  for (const std::vector<std::string>& args : {std::vector<std::string>{"run", "--help"}, {"run", "-h"},
                                               {"help", "run"}, {"explore", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto o = run_agent(args, passwords);
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.out, AllOf(HasSubstr("[env: QUENLORE_SERVER_URL=https://***@s.test/a]"), Not(HasSubstr("s3cr3t")),
                             HasSubstr("[env: QUENLORE_CHROMIUM=/opt/at@home/chromium]")));
    if (args.front() != "explore") {
      EXPECT_THAT(o.out, AllOf(HasSubstr("[env: QUENLORE_CONCURRENCY=https://***@c.test/]"),
                               HasSubstr("[env: QUENLORE_STATE_DIR=https://***@d.test/x]")));
    }
  }
  // Hidden commands are not listed anywhere in the root help, but have their own.
  EXPECT_THAT(std::string(kRootHelp), AllOf(Not(HasSubstr("\n  desktop-worker")), Not(HasSubstr("\n  service"))));
  auto worker = run_agent({"desktop-worker", "--help"}, kPlain);
  EXPECT_EQ(worker.status, 0);
  EXPECT_THAT(worker.out, HasSubstr("Started by a paired runner (its tray icon offers to stop sharing)"));
}

// Command lines the parser refuses: status 2, the message and a usage line on standard error,
// nothing on standard output.
TEST(Program, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"bogus"}, {}, "unrecognized subcommand 'bogus'"},
      {{"run", "--bogus"}, {}, "unexpected argument '--bogus' found"},
      {{"run", "-c", "x"}, {}, "unexpected argument '-c' found"},
      {{"run", "--version"}, {}, "unexpected argument '--version' found"},
      {{"journey", "run", "f.toml", "--concurrency", "3"}, {}, "unexpected argument '--concurrency' found"},
      {{"journey", "run", "a.toml", "b.toml"}, {}, "unexpected argument 'b.toml' found"},
      {{"journey", "walk"}, {}, "unrecognized subcommand 'walk'"},
      {{"run", "--", "x"}, {}, "unexpected argument 'x' found\n\nUsage: quenlore-agent run [OPTIONS]\n"},
      {{"journey", "run", "--", "a.toml", "--"}, {}, "unexpected argument '--' found\n\nUsage: quenlore-agent journey run"},
      {{"journey", "run", "--", "a.toml", "b.toml"}, {}, "unexpected argument 'b.toml' found"},
      // A value the parser could not place may be a secret: agent.toml's spelling of an option
      // keeps its value hidden, and a server URL shows no password.
      {{"run", "--server_url=https://ann:s3cr3t@h.test"}, {}, "unexpected argument '--server_url=…' found"},
      {{"install", "--enrollment_token=qln_12345678"}, {}, "unexpected argument '--enrollment_token=…' found"},
      {{"run", "https://ann:s3cr3t/x@h.test/"}, {}, "unexpected argument 'https://***@h.test/' found"},
      {{"journey", "run"}, {}, "the following required arguments were not provided:\n  <FILE>"},
      {{"desktop", "inspect"}, {}, "the following required arguments were not provided:\n  <APP>"},
      {{"explore", "--pair", "qln_x"}, {}, "required arguments were not provided:\n  --server-url <SERVER_URL>"},
      {{"explore"}, {}, "  --server-url <SERVER_URL>\n  --pair <PAIR>"},
      // install has no twins
      {{"install"}, {{"QUENLORE_SERVER_URL", "https://s.test"}}, "--server-url <SERVER_URL>"},
      {{"explore", "--pair", "p", "--server-url", "u", "--sessions", "4294967296"}, {}, "4294967296 is not in 0..=4294967295"},
      {{"explore", "--pair", "p", "--server-url", "u", "--sessions=-1"}, {}, "-1 is not in 0..=4294967295"},
      {{"explore", "--pair", "p", "--server-url", "u", "--sessions", "two"}, {}, "invalid value 'two' for '--sessions <SESSIONS>'"},
      {{"run", "--concurrency", ""}, {}, "invalid value '' for '--concurrency <CONCURRENCY>'"},
      // A server URL given where a number or a switch belongs shows no password either.
      {{"run", "--concurrency", "https://ann:s3cr3t@h.test/"}, {},
       "invalid value 'https://***@h.test/' for '--concurrency <CONCURRENCY>'"},
      {{"run", "--explore", "--explore-sessions", "https://ann:s3cr3t/x@h.test"}, {},
       "invalid value 'https://***@h.test' for '--explore-sessions <EXPLORE_SESSIONS>'"},
      {{"run"}, {{"QUENLORE_CONCURRENCY", "ann:s3cr3t@h.test"}},
       "invalid value '***@h.test' for the environment variable QUENLORE_CONCURRENCY"},
      {{"run"}, {{"QUENLORE_EXPLORE_SESSIONS", "https://ann:s3cr3t@h.test/"}},
       "invalid value 'https://***@h.test/' for the environment variable QUENLORE_EXPLORE_SESSIONS"},
      {{"run"}, {{"QUENLORE_NO_SANDBOX", "https://ann:s3cr3t@h.test/"}},
       "invalid value 'https://***@h.test/' for the environment variable QUENLORE_NO_SANDBOX"},
      {{"help", "https://ann:s3cr3t@h.test/"}, {}, "unrecognized subcommand 'https://***@h.test/'"},
      // A refused environment variable is named: the option may never have been typed.
      {{"run"}, {{"QUENLORE_CONCURRENCY", "3x"}},
       "invalid value '3x' for the environment variable QUENLORE_CONCURRENCY (it sets '--concurrency <CONCURRENCY>'): "
       "invalid digit found in string"},
      {{"run", "--explore-sessions", "99999999999999999999999"}, {}, "is not in 0..=4294967295"},
      {{"journey", "run", "f.toml"}, {{"QUENLORE_NO_SANDBOX", "1"}},
       "invalid value '1' for the environment variable QUENLORE_NO_SANDBOX (it sets '--no-sandbox')\n  [possible "
       "values: true, false]"},
      {{"run"}, {{"QUENLORE_EXPLORE", "1"}, {"QUENLORE_CONCURRENCY", "2"}},
       "invalid value '1' for the environment variable QUENLORE_EXPLORE (it sets '--explore')"},
      {{"run", "--server-url", "https://s.test"}, {{"QUENLORE_CHROMIUM", "/c"}, {"QUENLORE_DESKTOP_USER", "\xff"}},
       "invalid UTF-8 was detected in the environment variable QUENLORE_DESKTOP_USER (it sets '--desktop-user "
       "<DESKTOP_USER>')"},
      {{"journey", "run", "f.toml", "--out", ""}, {}, "a value is required for '--out <OUT>' but none was supplied"},
      {{"journey", "run", "f.toml", "--out="}, {}, "a value is required for '--out <OUT>' but none was supplied"},
      {{"journey", "run", ""}, {}, "a value is required for '<FILE>' but none was supplied"},
      {{"journey", "run", "f.toml", "--step"}, {}, "a value is required for '--step <STEP>' but none was supplied"},
      {{"run", "--state-dir", "a", "--state-dir", "b"}, {}, "the argument '--state-dir <STATE_DIR>' cannot be used multiple times"},
      {{"journey", "run", "f.toml", "--headed", "--headed"}, {}, "the argument '--headed' cannot be used multiple times"},
      {{"journey", "run", "f.toml", "--headed=false"}, {}, "unexpected value for '--headed'"},
      {{"run", "--server-url", "\xff\xfe"}, {}, "invalid UTF-8 was detected"},
      {{"help", "nothing"}, {}, "unrecognized subcommand 'nothing'"},
      // A switch takes no value, not even the one it stands for.
      {{"journey", "run", "f.toml", "--headed=true"}, {}, "unexpected value for '--headed' found"},
      {{"desktop", "apps", "--json=true"}, {}, "unexpected value for '--json' found"},
      {{"run", "--explore=false"}, {}, "unexpected value for '--explore' found"},
      {{"--version=true"}, {}, "unexpected value for '--version' found"},
      // What is wrong before a help or version flag is reported instead of the help.
      {{"--bogus", "--version"}, {}, "unexpected argument '--bogus' found"},
      {{"run", "--bogus", "--help"}, {}, "unexpected argument '--bogus' found\n\nUsage: quenlore-agent run"},
      {{"journey", "run", "f.toml", "g.toml", "-h"}, {}, "unexpected argument 'g.toml' found"},
      {{"uninstall", "--purge=true", "--help"}, {}, "unexpected value for '--purge' found"},
  };
  // Every case through the parser the program calls, which says what the program prints, where
  // and with which status; a few through the program itself, which prints just that.
  const auto usage_error = AllOf(StartsWith("error: "), HasSubstr("\n\nUsage: quenlore-agent"));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(::testing::PrintToString(c.args));
    quenlore_agent::Environment env(c.env.begin(), c.env.end());
    env.emplace("NO_COLOR", "1");
    auto stop = quenlore_agent::try_parse_cli(c.args, env);
    ASSERT_FALSE(stop.has_value());
    EXPECT_EQ(stop.error().status, 2);
    EXPECT_FALSE(stop.error().to_stdout);
    EXPECT_THAT(stop.error().text, AllOf(usage_error, HasSubstr(c.message), Not(HasSubstr("s3cr3t"))));
    // Those that read the environment, and every tenth.
    if (c.env.empty() && i % 10 != 0) continue;
    auto o = run_agent(c.args, c.env);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, stop.error().text);
  }
}

// The status of a command that is not built yet: that of its own failure to start (2 where
// its engine or worker would not start).
int placeholder_status(const std::string& command) {
  return command == "journey run" || command == "desktop apps" ? 2 : 1;
}

constexpr std::string_view kNoServer =
    "error: server_url is not set (config file, --server-url or QUENLORE_SERVER_URL)\n";

// Command lines the parser accepts reach their command; while a command is not built it
// says so and fails, which (by its message) tells acceptance apart from a usage error.
TEST(Program, AcceptedCommandLinesReachTheirCommand) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string command;
  };
  const std::vector<Case> cases{
      {{"run"}, {}, "run"},
      {{"run", "--concurrency", "0", "--explore-sessions", "4294967295"}, {}, "run"},
      // The command line beats a twin, which is then not even read.
      {{"run", "--concurrency", "5"}, {{"QUENLORE_CONCURRENCY", "junk"}}, "run"},
      {{"run", "--no-sandbox"}, {{"QUENLORE_NO_SANDBOX", "1"}}, "run"},
      {{"run"}, {{"QUENLORE_NO_SANDBOX", "true"}, {"QUENLORE_EXPLORE", "false"}}, "run"},
      // An empty twin counts as unset.
      {{"run"}, {{"QUENLORE_CONCURRENCY", ""}, {"QUENLORE_STATE_DIR", ""}}, "run"},
      {{"explore", "--pair", "qln_x"}, {{"QUENLORE_SERVER_URL", "https://s.test"}}, "explore"},
      {{"explore"}, {{"QUENLORE_SERVER_URL", "https://s.test"}, {"QUENLORE_PAIRING_CODE", "qln_x"}}, "explore"},
      {{"explore", "--server-url", "https://u.test", "--pair", "qln_p", "--sessions", "0"}, {}, "explore"},
      {{"install", "--server-url", "https://s.test", "--desktop-apps", " a , b ,", "--autologon"}, {}, "install"},
      {{"uninstall", "--purge"}, {}, "uninstall"},
      {{"service", "--config", "agent.toml"}, {}, "service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto env = c.env;
    // explore starts its browser first: one that is not there ends it before any server call.
    if (c.command == "explore") env["QUENLORE_CHROMIUM"] = "/nonexistent/chromium";
    auto o = run_agent(c.args, env);
    EXPECT_EQ(o.status, placeholder_status(c.command));
    EXPECT_EQ(o.out, "");
    // The service commands are built: on a computer not set up for them they fail early;
    // `run` without a server refuses its configuration.
    std::string reached = "error: " + c.command + " is not available in this build\n";
    if (c.command == "run") reached = std::string(kNoServer);
    if (c.command == "install" || c.command == "uninstall")
      reached = "error: run " + c.command + " from an elevated prompt (Run as administrator)\n";
    if (c.command == "explore")
      reached = "error: chromium not found (set QUENLORE_CHROMIUM or the chromium path in the config)\n";
    if (c.command == "service")
      reached = "error: IO error in winapi call: `service` is started by Windows (quenlore-agent install); in a "
                "console use `quenlore-agent run`\n";
    EXPECT_EQ(o.err, reached);
  }
}

// Console logging: standard error only, at the command's default level unless SPDLOG_LEVEL
// gives a valid filter; the commands that do not log to the console never do.
TEST(Program, LogFilterPerCommand) {
  const std::string debug_line = "[debug] quenlore-agent 1.0.0-rc.5";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool debug_shown;
  };
  const std::vector<Case> cases{
      {{"run"}, {{"SPDLOG_LEVEL", "debug"}}, true},
      {{"explore", "--server-url", "https://u.test", "--pair", "qln_p"},
       {{"SPDLOG_LEVEL", "DEBUG"}, {"QUENLORE_CHROMIUM", "/nonexistent/chromium"}},
       true},
      {{"run"}, {{"SPDLOG_LEVEL", "warn,quenlore_agent=debug"}}, true},
      {{"run"}, {{"SPDLOG_LEVEL", "debug,quenlore_agent=info"}}, false},
      {{"run"}, {{"SPDLOG_LEVEL", "not a level"}}, false},
      {{"run"}, {{"SPDLOG_LEVEL", "debug,=info"}}, false},
      {{"run"}, {}, false},
      {{"install", "--server-url", "u"}, {{"SPDLOG_LEVEL", "trace"}}, false},
      {{"uninstall"}, {{"SPDLOG_LEVEL", "trace"}}, false},
      {{"service"}, {{"SPDLOG_LEVEL", "trace"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + ::testing::PrintToString(c.env));
    auto o = run_agent(c.args, c.env);
    EXPECT_NE(o.status, 0);
    // The service commands fail on a computer where nothing is set up for them.
    EXPECT_THAT(o.err, ::testing::AnyOf(HasSubstr(" is not available in this build\n"), HasSubstr(kNoServer),
                                        HasSubstr("error: chromium not found "),
                                        HasSubstr(" from an elevated prompt (Run as administrator)\n"),
                                        HasSubstr(": `service` is started by Windows (quenlore-agent install)")));
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.find(debug_line) != std::string::npos, c.debug_shown) << o.err;
    EXPECT_EQ(o.err.find("\x1b["), std::string::npos);
  }
  // A `run` that cannot start says why in a log line, plain on a redirected standard error.
  auto unstartable = run_agent({"run", "--server-url", "https://127.0.0.1:1", "--client-cert", "/nonexistent/c.pem",
                                "--client-key", "/nonexistent/k.pem"},
                               {});
  EXPECT_EQ(unstartable.status, 1);
  EXPECT_THAT(unstartable.err,
              HasSubstr("[error] client certificate /nonexistent/c.pem: No such file or directory (os error 2)\n"));
  EXPECT_EQ(unstartable.out, "");
  // The worker never logs: its standard output carries answers only, and an empty input ends it.
  auto worker = run_agent({"desktop-worker"}, {{"SPDLOG_LEVEL", "trace"}});
  EXPECT_EQ(worker.status, 0);
  EXPECT_EQ(worker.out, "");
  EXPECT_EQ(worker.err, "");
  // Colour on a terminal only, and there unless NO_COLOR is non-empty; a redirected log gets
  // the same lines without it.
  struct Colour {
    bool terminal;
    const char* no_color;
    bool shown;
  };
  for (const auto& c : {Colour{true, nullptr, true}, Colour{true, "", true}, Colour{true, "1", false},
                        Colour{false, nullptr, false}}) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") + ", NO_COLOR " + (c.no_color ? c.no_color : "unset"));
    std::map<std::string, std::string> env{{"SPDLOG_LEVEL", "debug"}};
    if (c.no_color) env["NO_COLOR"] = c.no_color;
    auto o = ql_test::run_program({.exe = QL_AGENT_EXE, .args = {"journey", "run", "f.toml"}, .env = env,
                                   .err_terminal = c.terminal});
    EXPECT_EQ(o.err.find("\x1b[") != std::string::npos, c.shown) << o.err;
    EXPECT_THAT(o.err, HasSubstr("debug"));
    EXPECT_EQ(o.out, "");
  }
}

// `journey run` command lines the parser accepts reach the command, which reads the file
// (these cases have none); its console logging follows SPDLOG_LEVEL like the others'.
TEST(Program, JourneyRunReachesItsFile) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string file;
  };
  const std::vector<Case> cases{
      {{"journey", "run", "f.toml", "--step", ""}, {}, "f.toml"},
      {{"journey", "run", "f.toml", "--step="}, {}, "f.toml"},
      {{"journey", "run", "f.toml", "--out=o", "--headed", "--secrets", "s.toml"}, {{"QUENLORE_NO_SANDBOX", "true"}}, "f.toml"},
      // a positional that is also a command name elsewhere
      {{"journey", "run", "run"}, {}, "run"},
      {{"journey", "run", "--", "-f.toml"}, {}, "-f.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = run_agent(c.args, c.env);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.file + ": No such file or directory (os error 2)\n");
  }
  const std::string debug_line = "[debug] quenlore-agent 1.0.0-rc.5";
  auto debug = run_agent({"journey", "run", "f.toml"}, {{"SPDLOG_LEVEL", "debug"}});
  EXPECT_EQ(debug.status, 3);
  EXPECT_THAT(debug.err, HasSubstr(debug_line));
  EXPECT_THAT(debug.err, HasSubstr("f.toml: No such file or directory (os error 2)\n"));
  EXPECT_EQ(debug.out, "");
  auto quiet = run_agent({"journey", "run", "f.toml"}, kPlain);
  EXPECT_EQ(quiet.err, "f.toml: No such file or directory (os error 2)\n");
}

}  // namespace
