#pragma once
// The command line: the command tree, matching the arguments against it, the parsed records
// of every command, and the help, version and usage-error texts.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ql_core/utf8.h"

namespace quenlore_agent {

// ---------------------------------------------------------------------------------------------
// Parsed records. Field names are the option ids.

struct RunArgs {
  std::optional<std::filesystem::path> config;
  std::optional<std::string> server_url;
  std::optional<std::string> enrollment_token;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::filesystem::path> chromium;
  bool no_sandbox = false;
  std::optional<std::uint32_t> concurrency;
  std::optional<std::filesystem::path> client_cert;
  std::optional<std::filesystem::path> client_key;
  std::optional<std::filesystem::path> ca_cert;
  bool explore = false;
  std::optional<std::uint32_t> explore_sessions;
  std::optional<std::string> desktop_user;
  // One comma-separated text; the configuration merge splits it.
  std::optional<std::string> desktop_apps;
  bool operator==(const RunArgs&) const = default;
};

// `journey run`
struct JourneyRunArgs {
  std::filesystem::path file;
  std::optional<std::filesystem::path> out;
  bool headed = false;
  std::optional<std::string> step;
  std::optional<std::filesystem::path> chromium;
  bool no_sandbox = false;
  std::optional<std::filesystem::path> secrets;
  bool operator==(const JourneyRunArgs&) const = default;
};

// The subcommands of `journey`.
using Journeys = std::variant<JourneyRunArgs>;

struct ExploreArgs {
  std::string server_url;
  std::string pair;
  std::uint32_t sessions = 2;
  bool headed = false;
  std::optional<std::filesystem::path> chromium;
  bool no_sandbox = false;
  std::optional<std::filesystem::path> ca_cert;
  bool desktop = false;
  bool operator==(const ExploreArgs&) const = default;
};

// `desktop apps`
struct DesktopAppsArgs {
  bool json = false;
  bool operator==(const DesktopAppsArgs&) const = default;
};

// `desktop inspect`
struct DesktopInspectArgs {
  std::string app;
  std::optional<std::filesystem::path> screenshot;
  bool operator==(const DesktopInspectArgs&) const = default;
};

// The subcommands of `desktop`.
using DesktopCommands = std::variant<DesktopAppsArgs, DesktopInspectArgs>;

// `desktop-worker`
struct DesktopWorkerArgs {
  bool paired = false;
  bool operator==(const DesktopWorkerArgs&) const = default;
};

struct InstallArgs {
  std::string server_url;
  std::optional<std::filesystem::path> enrollment_token_file;
  std::optional<std::string> desktop_user;
  // One comma-separated text; install splits it.
  std::optional<std::string> desktop_apps;
  bool autologon = false;
  bool explore = false;
  std::optional<std::filesystem::path> ca_cert;
  std::optional<std::filesystem::path> client_cert;
  std::optional<std::filesystem::path> client_key;
  bool force = false;
  bool operator==(const InstallArgs&) const = default;
};

// `uninstall`
struct UninstallArgs {
  bool purge = false;
  bool operator==(const UninstallArgs&) const = default;
};

// `service`
struct ServiceArgs {
  std::optional<std::filesystem::path> config;
  bool operator==(const ServiceArgs&) const = default;
};

// The chosen command, in the order of the command list.
using Commands = std::variant<RunArgs, Journeys, ExploreArgs, DesktopCommands, DesktopWorkerArgs,
                              InstallArgs, UninstallArgs, ServiceArgs>;

struct Cli {
  Commands command;
};

// ---------------------------------------------------------------------------------------------
// The command tree.

enum class ValueKind {
  Path,    // any non-empty text
  Text,    // any valid UTF-8, empty included
  Whole,   // a decimal integer from 0 to 4294967295
  Switch,  // no value; its environment twin is exactly "true" or "false"
};

struct OptionDef {
  std::string id;
  bool positional = false;  // no long flag; takes the next free place
  ValueKind kind = ValueKind::Text;
  bool required = false;
  std::optional<std::uint32_t> default_whole;
  std::optional<std::string> env;  // the environment twin
  bool hide_env_value = false;
  std::string help;
  // The twin's value as read when the tree was built (absent when unset or empty).
  std::optional<std::string> env_value;

  std::string long_flag() const;   // "--no-sandbox"
  std::string value_name() const;  // "NO_SANDBOX"
  // How the option is named in usage and errors: "--out <OUT>", "--headed", "<FILE>".
  std::string display() const;
};

struct CommandDef {
  std::string name;
  std::string about;
  std::optional<std::string> version;  // root only
  bool subcommand_required = false;
  bool help_when_no_args = false;
  bool hidden = false;
  std::vector<OptionDef> options;
  std::vector<CommandDef> subcommands;
  // The "RunArgs" group of `run`: the ids of the options that may be given together.
  std::optional<std::pair<std::string, std::vector<std::string>>> group;

  const CommandDef* find_subcommand(std::string_view name) const;
};

// The process environment as a name → value table, so the tree can be built from any.
using Environment = std::map<std::string, std::string, std::less<>>;
Environment process_environment();

// The complete root command; environment twins are read here, once.
CommandDef build_cli_command(const Environment& env);
CommandDef build_cli_command();
CommandDef add_subcommands(CommandDef root, const Environment& env);
CommandDef add_run_args(CommandDef run, const Environment& env);

// The version text: "1.0.0-rc.5 (<12-hex commit>)".
std::string version_text();
// The program version alone: "1.0.0-rc.5".
std::string_view version_number();

// ---------------------------------------------------------------------------------------------
// Matching.

// A matched value: path, text, whole number or switch, by the option's kind.
using MatchedValue = std::variant<std::filesystem::path, std::string, std::uint32_t, bool>;

// What the parser matched for one command: per option id the value taken from the command
// line, the environment or a default (switches are always present), and the chosen
// subcommand with its own matches.
struct Matches {
  std::map<std::string, MatchedValue> values;
  std::optional<std::pair<std::string, std::shared_ptr<Matches>>> subcommand;
};

enum class UsageErrorKind {
  MissingSubcommand,
  InvalidSubcommand,
  MissingRequiredArgument,
  UnknownArgument,
  InvalidValue,
  ArgumentConflict,  // given twice
  NoValue,           // a value-taking option without its value
  UnexpectedValue,   // a switch given a value
  InvalidUtf8,
};

struct UsageError {
  UsageErrorKind kind;
  std::string message;
};

// Turns the matches into the parsed records, moving each value out.
std::expected<Cli, UsageError> cli_from_matches(Matches matches);

// When parsing stops without a `Cli`: the text to print, where, and the exit status
// (help and version: standard output and 0; usage errors: standard error and 2).
struct ParseStop {
  int status = 2;
  bool to_stdout = false;
  std::string text;
};

// Matches `args` (without the program name) against the tree.
std::expected<Matches, ParseStop> match_args(const CommandDef& root,
                                             const std::vector<std::string>& args);

// Builds the tree from `env`, matches `args` (without the program name) and converts.
std::expected<Cli, ParseStop> try_parse_cli(const std::vector<std::string>& args,
                                            const Environment& env);

// The process form: prints the text of a stop and ends the process with its status.
Cli parse_cli(const std::vector<std::string>& args);

// True when a text is well-formed UTF-8.
using ql_core::is_valid_utf8;

// Help text of a command; `path` names it from the root ("quenlore-agent journey run").
std::string render_help(const CommandDef& command, const std::string& path);

}  // namespace quenlore_agent
