// The parsed records, checked in-process: what each command line and environment turns into.
#include "quenlore_agent/cli/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quenlore_agent/cli/main.h"

namespace quenlore_agent {
namespace {

using ::testing::HasSubstr;

// A failed parse is recorded with its error text and an empty record comes back, so the test goes
// on. The callers then pick an alternative with std::get, which throws if the empty record holds
// another one, and that too ends the test as a failure.
Commands parse_ok(const std::vector<std::string>& args, const Environment& env = {}) {
  auto cli = try_parse_cli(args, env);
  EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().text);
  if (!cli) return Commands{};
  return std::move(cli->command);
}

// The same fourteen values are given twice, once as options and once as environment twins, and
// must end in the same record but for the desktop user. A new option of `run` belongs in all three
// places: the record, the command line and the environment.
TEST(ParseCli, RunTakesEveryOptionFromLineOrTwin) {
  // Nothing given: every value absent, both switches off.
  EXPECT_EQ(std::get<RunArgs>(parse_ok({"run"})), RunArgs{});

  RunArgs full;
  full.config = "/etc/a.toml";
  full.server_url = "https://s.test/agent";
  full.enrollment_token = "qln_tok";
  full.state_dir = "/var/lib/q";
  full.chromium = "/usr/bin/chromium";
  full.no_sandbox = true;
  // The largest 32-bit unsigned value, 2^32 - 1: one that passes through a signed or narrower type
  // on its way would not come out equal.
  full.concurrency = 4294967295u;
  full.client_cert = "c.pem";
  full.client_key = "k.pem";
  full.ca_cert = "ca.pem";
  full.explore = true;
  // Zero is a value of its own and must not be mistaken for an option that was not given.
  full.explore_sessions = 0;
  // On the command line an empty value is kept as an empty string; the twin below differs in this.
  full.desktop_user = "";
  // The list is stored as typed: the parser neither splits it nor trims the blanks, and the
  // trailing comma stays. Whoever uses the record has to do that.
  full.desktop_apps = " notepad , calc ,";
  EXPECT_EQ(std::get<RunArgs>(parse_ok({"run", "--config", "/etc/a.toml", "--server-url", "https://s.test/agent",
                                        "--enrollment-token", "qln_tok", "--state-dir", "/var/lib/q", "--chromium",
                                        "/usr/bin/chromium", "--no-sandbox", "--concurrency", "4294967295",
                                        "--client-cert", "c.pem", "--client-key", "k.pem", "--ca-cert", "ca.pem",
                                        "--explore", "--explore-sessions", "0", "--desktop-user", "",
                                        "--desktop-apps", " notepad , calc ,"})),
            full);

  // A switch has no value on the command line, but its twin needs a text, here "true". Numbers are
  // given as text as well and must convert to the same 4294967295 and 0.
  Environment env{{"QUENLORE_AGENT_CONFIG", "/etc/a.toml"},
                  {"QUENLORE_SERVER_URL", "https://s.test/agent"},
                  {"QUENLORE_ENROLLMENT_TOKEN", "qln_tok"},
                  {"QUENLORE_STATE_DIR", "/var/lib/q"},
                  {"QUENLORE_CHROMIUM", "/usr/bin/chromium"},
                  {"QUENLORE_NO_SANDBOX", "true"},
                  {"QUENLORE_CONCURRENCY", "4294967295"},
                  {"QUENLORE_CLIENT_CERT", "c.pem"},
                  {"QUENLORE_CLIENT_KEY", "k.pem"},
                  {"QUENLORE_CA_CERT", "ca.pem"},
                  {"QUENLORE_EXPLORE", "true"},
                  {"QUENLORE_EXPLORE_SESSIONS", "0"},
                  {"QUENLORE_DESKTOP_APPS", " notepad , calc ,"}};
  RunArgs from_env = full;
  from_env.desktop_user.reset();  // an empty twin counts as unset
  env["QUENLORE_DESKTOP_USER"] = "";
  EXPECT_EQ(std::get<RunArgs>(parse_ok({"run"}, env)), from_env);
}

// Precedence is settled for each option by itself: one given on the line wins over its twin, while
// the others still take theirs from the environment.
TEST(ParseCli, CommandLineBeatsTwin) {
  Environment env{{"QUENLORE_CONCURRENCY", "3"}, {"QUENLORE_SERVER_URL", "https://env.test"},
                  {"QUENLORE_NO_SANDBOX", "false"}};
  // Concurrency is 5 and not the twin's 3, and the switch is on although its twin says "false".
  // The server URL is not on the line, so it comes from the environment.
  auto run = std::get<RunArgs>(parse_ok({"run", "--concurrency", "5", "--no-sandbox"}, env));
  EXPECT_EQ(run.concurrency, 5u);
  EXPECT_EQ(run.server_url, "https://env.test");
  EXPECT_TRUE(run.no_sandbox);
  // Without the switch on the line, the twin's "false" is read as off. A twin that merely exists
  // does not turn the switch on.
  EXPECT_FALSE(std::get<RunArgs>(parse_ok({"run"}, env)).no_sandbox);

  auto explore = std::get<ExploreArgs>(
      parse_ok({"explore", "--server-url", "https://line.test", "--pair", "qln_p"}, env));
  EXPECT_EQ(explore.server_url, "https://line.test");
}

TEST(ParseCli, OtherCommandsRecords) {
  // The fields are filled by position: file, out, headed, step, chromium, no_sandbox, secrets.
  // Reordering the struct changes what these lists mean, and neighbours of the same type would
  // still compile.
  EXPECT_EQ(std::get<JourneyRunArgs>(std::get<Journeys>(parse_ok({"journey", "run", "j.toml"}))),
            (JourneyRunArgs{"j.toml", std::nullopt, false, std::nullopt, std::nullopt, false, std::nullopt}));
  // Options may stand on both sides of the file. `--step=` gives an empty string, which is not the
  // same as the absent step above, and the browser path and the sandbox switch come from the
  // twins.
  EXPECT_EQ(std::get<JourneyRunArgs>(std::get<Journeys>(
                parse_ok({"journey", "run", "--step=", "--out", "o", "j.toml", "--headed", "--secrets", "s.toml"},
                         {{"QUENLORE_NO_SANDBOX", "true"}, {"QUENLORE_CHROMIUM", "/c"}}))),
            (JourneyRunArgs{"j.toml", "o", true, "", "/c", true, "s.toml"}));

  // "--" ends the options: what follows is the positional value, even with a leading hyphen.
  EXPECT_EQ(std::get<JourneyRunArgs>(std::get<Journeys>(parse_ok({"journey", "run", "--headed", "--", "-j.toml"}))),
            (JourneyRunArgs{"-j.toml", std::nullopt, true, std::nullopt, std::nullopt, false, std::nullopt}));
  // Only the first "--" ends the options; the second is already the positional value, so the app
  // is named "--".
  EXPECT_EQ(std::get<DesktopInspectArgs>(std::get<DesktopCommands>(parse_ok({"desktop", "inspect", "--", "--"}))).app,
            "--");

  // The required server URL and pairing code may come from their twins alone. The 2 is the number
  // of sessions when none is given.
  EXPECT_EQ(std::get<ExploreArgs>(parse_ok({"explore", "--desktop"},
                                           {{"QUENLORE_SERVER_URL", "https://s"}, {"QUENLORE_PAIRING_CODE", "qln_p"}})),
            (ExploreArgs{"https://s", "qln_p", 2, false, std::nullopt, false, std::nullopt, true}));
  // An explicit zero stays zero and is not replaced by the default of 2.
  EXPECT_EQ(std::get<ExploreArgs>(parse_ok({"explore", "--server-url", "u", "--pair", "p", "--sessions", "0",
                                            "--headed", "--chromium", "/c", "--no-sandbox", "--ca-cert", "ca"}))
                .sessions,
            0u);

  EXPECT_EQ(std::get<DesktopAppsArgs>(std::get<DesktopCommands>(parse_ok({"desktop", "apps", "--json"}))).json, true);
  EXPECT_EQ(std::get<DesktopInspectArgs>(std::get<DesktopCommands>(parse_ok({"desktop", "inspect", "Notepad"}))),
            (DesktopInspectArgs{"Notepad", std::nullopt}));
  EXPECT_EQ(std::get<DesktopWorkerArgs>(parse_ok({"desktop-worker", "--paired"})).paired, true);
  EXPECT_EQ(std::get<UninstallArgs>(parse_ok({"uninstall"})).purge, false);
  EXPECT_EQ(std::get<ServiceArgs>(parse_ok({"service", "--config", "c.toml"})).config, "c.toml");
  EXPECT_EQ(std::get<ServiceArgs>(parse_ok({"service"})).config, std::nullopt);

  InstallArgs install;
  install.server_url = "https://s";
  install.enrollment_token_file = "tok";
  install.desktop_user = "kiosk";
  install.desktop_apps = "a,b";
  install.autologon = true;
  install.explore = true;
  install.ca_cert = "ca";
  install.client_cert = "cc";
  install.client_key = "ck";
  install.force = true;
  // The twin holds another desktop user than the line, and "ignored" must not show up in the
  // record.
  EXPECT_EQ(std::get<InstallArgs>(parse_ok({"install", "--server-url", "https://s", "--enrollment-token-file", "tok",
                                            "--desktop-user", "kiosk", "--desktop-apps", "a,b", "--autologon",
                                            "--explore", "--ca-cert", "ca", "--client-cert", "cc", "--client-key",
                                            "ck", "--force"},
                                           {{"QUENLORE_DESKTOP_USER", "ignored"}})),
            install);
}

TEST(ParseCli, TwinsAreReadWhenTheTreeIsBuilt) {
  Environment env{{"QUENLORE_SERVER_URL", "https://first"}};
  CommandDef root = build_cli_command(env);
  env["QUENLORE_SERVER_URL"] = "https://second";
  auto matches = match_args(root, {"explore", "--pair", "p"});
  ASSERT_TRUE(matches.has_value());
  // The matches are given away here, and the has_value check above must come first: taking the
  // value of a failed result is undefined or throws.
  auto cli = cli_from_matches(std::move(*matches));
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(std::get<ExploreArgs>(cli->command).server_url, "https://first");
}

// The group repeats the ids of the options of `run`, in the same order. An option added to one
// list and not the other fails the comparison, and the count has to be raised along with them.
TEST(ParseCli, RunArgsGroupListsTheFourteenIds) {
  CommandDef root = build_cli_command(Environment{});
  const CommandDef* run = root.find_subcommand("run");
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(run->group.has_value());
  EXPECT_EQ(run->group->first, "RunArgs");
  std::vector<std::string> ids;
  for (const auto& o : run->options) ids.push_back(o.id);
  EXPECT_EQ(run->group->second, ids);
  EXPECT_EQ(ids.size(), 14u);
}

// Matches for one command without a subcommand, keyed by option id.
Matches level(std::map<std::string, MatchedValue> values) { return Matches{std::move(values), std::nullopt}; }

// Wraps matches in a parent command, so a nested command line is built from the inside out:
// with_sub("journey", with_sub("run", ...)) stands for `journey run`.
Matches with_sub(std::string name, Matches sub) {
  Matches m;
  m.subcommand = std::make_pair(std::move(name), std::make_shared<Matches>(std::move(sub)));
  return m;
}

// The matches are built by hand, without match_args, so cli_from_matches alone has to notice what
// is missing or unknown and answer with an error of the right kind.
TEST(CliFromMatches, ConversionFailures) {
  struct Case {
    Matches matches;
    UsageErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({Matches{}, UsageErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"});
  cases.push_back({with_sub("frobnicate", {}), UsageErrorKind::InvalidSubcommand,
                   "the subcommand 'frobnicate' wasn't recognized"});
  // The check is repeated on the inner level: `journey` is known, so the message names "walk" and
  // not its parent.
  cases.push_back({with_sub("journey", with_sub("walk", {})), UsageErrorKind::InvalidSubcommand,
                   "the subcommand 'walk' wasn't recognized"});
  cases.push_back({with_sub("desktop", {}), UsageErrorKind::MissingSubcommand,
                   "a subcommand is required but one was not provided"});
  // A switch must have an entry even when it is off: "explore" is there as false and passes, while
  // the absent "no_sandbox" is an error. The message uses the id with its underscore, not the
  // option's spelling.
  cases.push_back({with_sub("run", level({{"explore", false}})), UsageErrorKind::MissingRequiredArgument,
                   "the following required argument was not provided: no_sandbox"});
  cases.push_back({with_sub("journey", with_sub("run", level({{"headed", false}, {"no_sandbox", false}}))),
                   UsageErrorKind::MissingRequiredArgument, "the following required argument was not provided: file"});
  cases.push_back({with_sub("desktop", with_sub("apps", {})), UsageErrorKind::MissingRequiredArgument,
                   "the following required argument was not provided: json"});
  cases.push_back({with_sub("uninstall", {}), UsageErrorKind::MissingRequiredArgument,
                   "the following required argument was not provided: purge"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Converting consumes the matches, which is why the loop takes its cases by non-const
    // reference.
    auto r = cli_from_matches(std::move(c.matches));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// The stored type has to fit the field: the app is held as a string and the screenshot as a path,
// and each is moved into its record.
TEST(CliFromMatches, MovesValuesIntoRecords) {
  auto r = cli_from_matches(with_sub(
      "desktop", with_sub("inspect", level({{"app", std::string("Calc")},
                                            {"screenshot", std::filesystem::path("shot.png")}}))));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<DesktopInspectArgs>(std::get<DesktopCommands>(r->command)),
            (DesktopInspectArgs{"Calc", "shot.png"}));
  // An optional value without an entry becomes nullopt and is no error, unlike a missing switch.
  auto s = cli_from_matches(with_sub("service", {}));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(std::get<ServiceArgs>(s->command).config, std::nullopt);
}

// A parse that ends early carries what to print, where and with which exit status. Asking for help
// is a success, status 0 on standard output; a usage error is status 2 and not for standard
// output.
TEST(ParseCli, StopsCarryStreamAndStatus) {
  auto help = try_parse_cli({"desktop", "inspect", "--help"}, {});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  EXPECT_TRUE(help.error().to_stdout);
  EXPECT_THAT(help.error().text, HasSubstr("Usage: quenlore-agent desktop inspect [OPTIONS] <APP>\n"));
  EXPECT_THAT(help.error().text, HasSubstr("--screenshot <SCREENSHOT>  Also save a screenshot (PNG)\n"));

  // Giving the same switch twice is a usage error, even though the second one changes nothing.
  auto bad = try_parse_cli({"desktop", "apps", "--json", "--json"}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().status, 2);
  EXPECT_FALSE(bad.error().to_stdout);
}

TEST(ConsoleLogging, FilterFromEnvironmentOrDefault) {
  using L = spdlog::level::level_enum;
  struct Case {
    std::string directive;
    std::optional<std::string> env;
    LogFilter expected;
  };
  // Each row gives the command's default, the environment's text and the resulting filter. For
  // "info,quenlore_agent::service=debug" the bare "info" replaces the default "warn", and the
  // named target gets debug. One unreadable part discards the whole text:
  // "debug,quenlore_agent=loud" leaves "warn", not debug. Case does not matter, and blanks around
  // names and levels are dropped.
  const std::vector<Case> cases{
      {"info", std::nullopt, {L::info, {}}},
      {"warn", std::nullopt, {L::warn, {}}},
      {"warn", "debug", {L::debug, {}}},
      {"warn", "TRACE", {L::trace, {}}},
      {"warn", "not-a-level", {L::warn, {}}},
      {"info", "", {L::info, {}}},
      {"info", "\xff", {L::info, {}}},
      {"warn", "info,quenlore_agent::service=debug", {L::info, {{"quenlore_agent::service", L::debug}}}},
      // Without a bare level the command's default stays for the targets not named.
      {"warn", "quenlore_agent=trace", {L::warn, {{"quenlore_agent", L::trace}}}},
      {"warn", " error , ql_journey::cdp = off ", {L::err, {{"ql_journey::cdp", L::off}}}},
      {"warn", "debug,quenlore_agent=loud", {L::warn, {}}},
      {"warn", "=debug", {L::warn, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    EXPECT_EQ(console_log_filter(c.directive, c.env), c.expected);
  }
}

TEST(ConsoleLogging, DefaultsPerCommand) {
  struct Case {
    std::vector<std::string> args;
    // Absent where the command has no console default of its own, as for `service` and `install`.
    // That is not the same as a level that is off.
    std::optional<std::string_view> directive;
    std::string name;
  };
  const std::vector<Case> cases{
      {{"run"}, "info", "run"},
      {{"journey", "run", "f"}, "warn", "journey run"},
      {{"explore", "--server-url", "u", "--pair", "p"}, "info", "explore"},
      {{"desktop", "apps"}, "warn", "desktop apps"},
      {{"desktop", "inspect", "x"}, "warn", "desktop inspect"},
      {{"desktop-worker"}, std::nullopt, "desktop-worker"},
      {{"install", "--server-url", "u"}, std::nullopt, "install"},
      {{"uninstall"}, std::nullopt, "uninstall"},
      {{"service"}, std::nullopt, "service"},
  };
  // The arguments in the table are the least each command accepts, since parse_ok fails on a
  // missing required one. A nested command is named by both words, such as "journey run".
  for (const auto& c : cases) {
    Commands cmd = parse_ok(c.args);
    EXPECT_EQ(log_default_for(cmd), c.directive) << c.name;
    EXPECT_EQ(command_name(cmd), c.name);
  }
}

}  // namespace
}  // namespace quenlore_agent
