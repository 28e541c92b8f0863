/*
 * Turns the program's arguments into a typed `Cli` record, or into a `ParseStop`: the text, stream
 * and exit status to end with. The commands are described as a `CommandDef` tree whose environment
 * twins are read while it is built. `match_args` mirrors that tree in CLI11, lets CLI11 split the
 * arguments, then applies the rules on values, repeats, help and refusals itself and yields one
 * `Matches` per command level. `cli_from_matches` finally moves those values into the argument
 * record of the chosen subcommand. The option id ties the stages together: the tree, the CLI11
 * node map and the readers must agree on it and on its value type.
 */
#include "quenlore_agent/cli/cli.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "build_info.h"
#include "platform.h"
#include "ql_core/file.h"
#include "ql_core/process.h"
#include "ql_core/runtime.h"
#include "quenlore_agent/service/client.h"

namespace quenlore_agent {

namespace {

constexpr const char* kProgram = "quenlore-agent";
constexpr const char* kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// Names the environment twin but does not look it up; `read_twins` does that once the option sits
// in its command.
OptionDef value_opt(std::string id, ValueKind kind, std::string help,
                    std::optional<std::string> env = std::nullopt) {
  OptionDef o;
  o.id = std::move(id);
  o.kind = kind;
  o.help = std::move(help);
  o.env = std::move(env);
  return o;
}

// A switch has no value on the command line, but its twin does: `check_value` accepts exactly
// "true" or "false" there, so a variable set to "1" is refused.
OptionDef switch_opt(std::string id, std::string help, std::optional<std::string> env = std::nullopt) {
  return value_opt(std::move(id), ValueKind::Switch, std::move(help), std::move(env));
}

// Positionals made here are required and have neither help text nor twin, so leaving one out ends
// in the list of missing arguments.
OptionDef positional(std::string id, ValueKind kind) {
  OptionDef o;
  o.id = std::move(id);
  o.kind = kind;
  o.positional = true;
  o.required = true;
  return o;
}

// Takes and returns the option by value, so it can wrap a `value_opt` call in place. Required
// means that a value must come from somewhere: `level_matches` looks at the command line, the twin
// and the default before it calls the option missing.
OptionDef required(OptionDef o) {
  o.required = true;
  return o;
}

// Reads every twin of the command (and its subcommands) from `env`, once. An empty variable
// counts as unset.
void read_twins(CommandDef& cmd, const Environment& env) {
  // Fills only the options that are already in the command, so the callers set `options` first and
  // call this last.
  for (auto& o : cmd.options) {
    if (!o.env) continue;
    auto it = env.find(*o.env);
    if (it != env.end() && !it->second.empty()) o.env_value = it->second;
  }
}

CommandDef command(std::string name) {
  CommandDef c;
  c.name = std::move(name);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Help

std::string usage_line(const CommandDef& cmd, const std::string& path) {
  // The order is fixed: `[OPTIONS]`, required options, positionals, `<COMMAND>`. For `journey run`
  // this gives "quenlore-agent journey run [OPTIONS] <FILE>", and for `install` "quenlore-agent
  // install [OPTIONS] --server-url <SERVER_URL>".
  std::string out = path;
  // The help and version flags are not in `options` and so do not count: the root, which has no
  // options of its own, is shown as "quenlore-agent <COMMAND>".
  bool has_optional = std::any_of(cmd.options.begin(), cmd.options.end(), [](const OptionDef& o) {
    return !o.positional && !o.required;
  });
  if (has_optional) out += " [OPTIONS]";
  for (const auto& o : cmd.options) {
    if (!o.positional && o.required) out += " " + o.display();
  }
  for (const auto& o : cmd.options) {
    if (o.positional) out += o.required ? " <" + o.value_name() + ">" : " [" + o.value_name() + "]";
  }
  if (!cmd.subcommands.empty()) out += " <COMMAND>";
  return out;
}

// One line of a help section: the command or option on the left, its description, possibly empty,
// on the right.
struct HelpRow {
  std::string left;
  std::string right;
};

// Aligns the descriptions two blanks after the widest left side. With "uninstall" (9) as the
// widest, "run" is followed by 9 - 3 + 2 = 8 blanks. A section without rows leaves out its heading
// too, so callers need not check.
void append_rows(std::string& out, const std::string& heading, const std::vector<HelpRow>& rows) {
  if (rows.empty()) return;
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  out += "\n" + heading + ":\n";
  for (const auto& r : rows) {
    std::string line = "  " + r.left;
    // A row without a description, such as `--json`, ends right after its left side instead of
    // trailing blanks.
    if (!r.right.empty()) {
      line += std::string(width - r.left.size() + 2, ' ');
      line += r.right;
    }
    out += line + "\n";
  }
}

// A value as help and usage errors quote it. A server URL may carry a password, and so may any
// value that was meant to be one: none of a number or a switch can hold an "@", so theirs are
// covered as a server URL's, and a path's or a text's when it has a scheme.
std::string shown_value(const OptionDef& o, std::string_view value) {
  const bool url_like = o.id == "server_url" || o.kind == ValueKind::Whole || o.kind == ValueKind::Switch;
  return url_like ? shown_url(value) : shown_argument(value);
}

// Joins help text, twin and default with single blanks, and starts without one when the help text
// is empty. A twin that is not set is shown with nothing after the equals sign, as in "[env:
// QUENLORE_NO_SANDBOX=]".
std::string option_right(const OptionDef& o) {
  std::string right = o.help;
  auto add = [&](const std::string& s) {
    if (!right.empty()) right += ' ';
    right += s;
  };
  if (o.env) {
    // Hidden twins are named without their value.
    add(o.hide_env_value ? fmt::format("[env: {}]", *o.env)
                         : fmt::format("[env: {}={}]", *o.env, shown_value(o, o.env_value.value_or(""))));
  }
  if (o.default_whole) add(fmt::format("[default: {}]", *o.default_whole));
  return right;
}

// `help` exists only in CLI11 and has no `CommandDef`, so `render_help` cannot produce its page
// and it is put together here.
std::string help_command_help(const std::string& parent_path) {
  std::string out = std::string(kHelpCommandAbout) + "\n\nUsage: " + parent_path + " help [COMMAND]...\n";
  append_rows(out, "Arguments", {{"[COMMAND]...", "Print help for the subcommand(s)"}});
  return out;
}

// ---------------------------------------------------------------------------------------------
// Matching with CLI11. CLI11 splits the arguments into commands, options and values; the
// rules of this program (typed values, twins read at build time, switch twins, an option at
// most once, required options satisfied by twins, help and usage texts) are applied here.

struct Node {
  // `def` points into the caller's command tree and `app` into the CLI11 tree; both have to
  // outlive the node.
  const CommandDef* def = nullptr;
  CLI::App* app = nullptr;
  std::string path;
  // Keyed by option id, with an entry for each option of `def`; `level_matches` relies on that
  // when it uses `at`.
  std::map<std::string, CLI::Option*> opts;
  CLI::Option* help = nullptr;
  CLI::Option* version = nullptr;
  // Null on a level without subcommands, which has no `help` command either.
  CLI::App* help_cmd = nullptr;
  // Held by pointer, so the raw `Node*` of a selected chain stay valid as long as the root node
  // does.
  std::vector<std::unique_ptr<Node>> children;
};

// Mirrors one command level in CLI11 and calls itself for each subcommand. The path grows by one
// name per level and later heads the usage lines, as in "quenlore-agent journey run".
void build_app(Node& node, const CommandDef& def, CLI::App& app, const std::string& path) {
  node.def = &def;
  node.app = &app;
  node.path = path;
  // Arguments that CLI11 cannot place are kept instead of thrown, so that `excess_argument` can
  // word the refusal and `first_refusal` can weigh its place against a help or version flag.
  app.allow_extras();
  node.help = app.set_help_flag("-h,--help", "Print help");
  // `version` stays null on a command without a version text, and the code below tests it for
  // that.
  if (def.version) node.version = app.add_flag("-V,--version")->disable_flag_override();
  for (const auto& o : def.options) {
    CLI::Option* opt;
    if (o.positional) {
      // A name without dashes makes CLI11 treat the option as positional.
      opt = app.add_option(o.value_name());
    } else if (o.kind == ValueKind::Switch) {
      opt = app.add_flag(o.long_flag())->disable_flag_override();
    } else {
      // Keeps every value of a repeated option. CLI11 would otherwise refuse the repeat with a
      // message of its own; this way `level_matches` sees a count above 1 and reports it.
      opt = app.add_option(o.long_flag())->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
    node.opts[o.id] = opt;
  }
  if (!def.subcommands.empty()) {
    // Zero is allowed here although a command may need a subcommand: `match_args` answers that
    // case itself, after help and version had their turn.
    app.require_subcommand(0, 1);
    for (const auto& sub : def.subcommands) {
      auto* child_app = app.add_subcommand(sub.name, sub.about);
      auto child = std::make_unique<Node>();
      build_app(*child, sub, *child_app, path + " " + sub.name);
      node.children.push_back(std::move(child));
    }
    node.help_cmd = app.add_subcommand("help", kHelpCommandAbout);
    // Makes CLI11 leave everything after `help` unparsed; `help_subcommand` reads the names from
    // what remains.
    node.help_cmd->prefix_command();
    // Without arguments this removes the help flag that a CLI11 subcommand takes over from its
    // parent, so a `--help` behind `help` is not answered as a help request of its own.
    node.help_cmd->set_help_flag();
  }
}

// Usage errors end with status 2 and go to stderr.
ParseStop usage_error(const UsageError& e, const std::string& usage) {
  return ParseStop{2, false,
                   fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", e.message,
                               usage)};
}

// Help that was asked for is a success: status 0, on stdout. The same text shown because arguments
// are missing is built in `match_args` with status 2 for stderr.
ParseStop help_stop(const CommandDef& cmd, const std::string& path) {
  return ParseStop{0, true, render_help(cmd, path)};
}

// The node chain that CLI11 selected, root first.
std::vector<Node*> selected_chain(Node& root) {
  // Also used after a failed parse, where it ends at the deepest command that CLI11 had reached.
  std::vector<Node*> chain{&root};
  for (;;) {
    Node* cur = chain.back();
    // Without a filter, CLI11 lists the subcommands that were parsed, not all that exist.
    // `build_app` allows one per level, so the front one is the selection.
    auto subs = cur->app->get_subcommands();
    if (subs.empty()) break;
    Node* next = nullptr;
    for (auto& c : cur->children) {
      if (c->app == subs.front()) next = c.get();
    }
    if (!next) break;  // the help subcommand
    chain.push_back(next);
  }
  return chain;
}

// `flag` is the long form with its dashes. Positionals are skipped because they have no flag a
// user could type. The result points into `cmd` and is null when nothing matches.
const OptionDef* find_def(const CommandDef& cmd, std::string_view flag) {
  for (const auto& o : cmd.options) {
    if (!o.positional && o.long_flag() == flag) return &o;
  }
  return nullptr;
}

// Checks a value from the command line or, with `twin`, from the option's environment variable;
// both are refused alike, but a refused variable is named: the user may never have typed the
// option.
std::expected<MatchedValue, UsageError> check_value(const OptionDef& o, const std::string& raw,
                                                    bool twin = false) {
  // Names the source of the value in the messages below. The same bad number is reported for
  // '--concurrency <CONCURRENCY>' or for the environment variable that sets it.
  const std::string subject = twin ? fmt::format("the environment variable {} (it sets '{}')", o.env.value_or(""),
                                                 o.display())
                                   : fmt::format("'{}'", o.display());
  switch (o.kind) {
    case ValueKind::Path:
      // An empty path can only come from the command line, as in `--config=`, because `read_twins`
      // drops empty variables. Text has no such check: an empty text is a valid value.
      if (raw.empty())
        return std::unexpected(UsageError{
            UsageErrorKind::NoValue, fmt::format("a value is required for {} but none was supplied", subject)});
      return MatchedValue{ql_core::path_from_utf8(raw)};
    case ValueKind::Text:
      if (!is_valid_utf8(raw))
        return std::unexpected(UsageError{UsageErrorKind::InvalidUtf8,
                                          twin ? "invalid UTF-8 was detected in " + subject
                                               : std::string("invalid UTF-8 was detected")});
      return MatchedValue{raw};
    case ValueKind::Whole: {
      // Shared by the refusals of a number; the value goes through `shown_value` because a
      // misplaced URL may end up here.
      auto invalid = [&](const std::string& why) {
        return std::unexpected(UsageError{UsageErrorKind::InvalidValue,
                                          fmt::format("invalid value '{}' for {}: {}", shown_value(o, raw), subject, why)});
      };
      if (raw.empty()) return invalid("cannot parse integer from empty string");
      bool negative = raw[0] == '-';
      std::string_view digits(raw);
      if (negative) digits.remove_prefix(1);
      // Digits only, after at most one minus sign: "+5", " 5" and "0x5" are refused.
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return invalid("invalid digit found in string");
      // Leading zeros go first, so that the length says something about the size: "007" becomes
      // "7". For "000" the search yields npos, which `min` turns into the full length, leaving an
      // empty rest that means zero.
      std::string_view significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
      bool zero = significant.empty();
      // The range is checked on the text, so `stoull` below never sees more than ten digits and
      // cannot overflow. Texts of equal length compare like numbers: "4294967296" is above the
      // limit and refused, "4294967295" passes. A minus sign is refused except before zero, so
      // "-0" gives 0.
      if (!zero && (negative || significant.size() > 10 || (significant.size() == 10 && significant > "4294967295")))
        return invalid(fmt::format("{} is not in 0..=4294967295", raw));
      return MatchedValue{static_cast<std::uint32_t>(zero ? 0 : std::stoull(std::string(significant)))};
    }
    case ValueKind::Switch:
      // Reached for twins only: a switch on the command line is set in `level_matches` without a
      // call to this function.
      if (raw == "true") return MatchedValue{true};
      if (raw == "false") return MatchedValue{false};
      return std::unexpected(UsageError{
          UsageErrorKind::InvalidValue,
          fmt::format("invalid value '{}' for {}\n  [possible values: true, false]", shown_value(o, raw), subject)});
  }
  return std::unexpected(UsageError{UsageErrorKind::InvalidValue, "unknown value kind"});
}

// Applies this program's rules to one matched command level.
std::expected<Matches, UsageError> level_matches(const Node& node) {
  // The first source that has a value wins: command line, twin, default, and false for a switch.
  // An option with none of them is left out of the map, which the readers take as not given. A bad
  // value ends the check at once, while missing options are collected and listed together, so a
  // bad value is reported first.
  Matches m;
  std::vector<std::string> missing;
  for (const auto& o : node.def->options) {
    CLI::Option* opt = node.opts.at(o.id);
    // Holds for switches too: `--headed --headed` is refused.
    if (opt->count() > 1) {
      return std::unexpected(UsageError{UsageErrorKind::ArgumentConflict,
                                        fmt::format("the argument '{}' cannot be used multiple times", o.display())});
    }
    if (opt->count() == 1) {
      // Presence alone means true. A twin set to "true" therefore cannot be turned off from the
      // command line.
      if (o.kind == ValueKind::Switch) {
        m.values[o.id] = true;
        continue;
      }
      auto v = check_value(o, opt->results().front());
      if (!v) return std::unexpected(v.error());
      m.values[o.id] = std::move(*v);
      continue;
    }
    // Looked at only when the option was not typed, so a bad variable does no harm to a command
    // line that overrides it.
    if (o.env_value) {
      auto v = check_value(o, *o.env_value, true);
      if (!v) return std::unexpected(v.error());
      m.values[o.id] = std::move(*v);
      continue;
    }
    if (o.default_whole) {
      m.values[o.id] = *o.default_whole;
    } else if (o.kind == ValueKind::Switch) {
      m.values[o.id] = false;
    } else if (o.required) {
      // Only an option without command line value, twin and default gets here; a switch never
      // does, since it falls back to false.
      missing.push_back(o.display());
    }
  }
  if (!missing.empty()) {
    std::string msg = "the following required arguments were not provided:";
    for (const auto& d : missing) msg += "\n  " + d;
    return std::unexpected(UsageError{UsageErrorKind::MissingRequiredArgument, msg});
  }
  return m;
}

// `--name=` carries an empty value; CLI11 reads it as a missing one, so it is split here.
std::vector<std::string> split_empty_assignments(const std::vector<std::string>& args) {
  // `--config=` becomes the two arguments `--config` and an empty one, which `check_value` can
  // then refuse as a missing value. The places that refusals carry count in this split list, not
  // in the arguments as typed.
  std::vector<std::string> out;
  bool raw = false;
  for (const auto& a : args) {
    if (!raw && a == "--") raw = true;
    // The equals sign has to be both the first and the last one, so `--step=a=` stays whole, and a
    // size above 3 asks for at least one character of name, so `--=` does too. Nothing is split
    // after a "--", where arguments are plain values.
    if (!raw && a.size() > 3 && a.starts_with("--") && a.back() == '=' && a.find('=') == a.size() - 1) {
      out.push_back(a.substr(0, a.size() - 1));
      out.emplace_back();
      continue;
    }
    out.push_back(a);
  }
  return out;
}

// `help [COMMAND]...`: the help of the named command, below the one that holds `help`.
ParseStop help_subcommand(const Node& parent) {
  // Walks the command definitions, not the nodes: CLI11 did not parse the names behind `help`, so
  // no node was selected for them. Hidden commands are found as well, so `help service` shows its
  // page. Without names, the help of the parent itself is the answer.
  const CommandDef* cmd = parent.def;
  std::string path = parent.path;
  for (const auto& name : parent.help_cmd->remaining()) {
    const CommandDef* next = nullptr;
    // Answers at once and ignores the names that follow. `help journey help` gives the page for
    // "quenlore-agent journey help".
    if (name == "help" && !cmd->subcommands.empty()) return ParseStop{0, true, help_command_help(path)};
    // A name with a leading dash is not looked up and ends in the refusal below.
    if (!name.starts_with("-")) next = cmd->find_subcommand(name);
    if (!next) {
      return usage_error(UsageError{UsageErrorKind::InvalidSubcommand,
                                    fmt::format("unrecognized subcommand '{}'", shown_url(name))},
                         parent.path + " help [COMMAND]...");
    }
    cmd = next;
    path += " " + name;
  }
  return help_stop(*cmd, path);
}

// Where the options end: the first "--", or the end.
std::size_t end_of_options(const std::vector<std::string>& argv) {
  return static_cast<std::size_t>(std::find(argv.begin(), argv.end(), "--") - argv.begin());
}

// The first of `tokens` among the options, or npos.
std::size_t first_of(const std::vector<std::string>& argv, std::initializer_list<std::string_view> tokens) {
  const std::size_t end = end_of_options(argv);
  for (std::size_t i = 0; i < end; ++i) {
    // Compares whole arguments, so a token that is merely part of an argument does not count.
    if (std::find(tokens.begin(), tokens.end(), argv[i]) != tokens.end()) return i;
  }
  return std::string::npos;
}

// A refusal and the place of the argument that causes it (npos: after the options).
struct Refusal {
  // npos is larger than any real place, so a plain `<` sorts a refusal without a place behind all
  // others.
  std::size_t at = std::string::npos;
  ParseStop stop;
};

// A switch given a value (`--headed=true`): CLI11 takes the value it stands for as the switch
// itself, but a switch takes no value at all.
std::optional<Refusal> switch_with_value(const std::vector<Node*>& chain, const std::vector<std::string>& argv) {
  // Works on the arguments themselves, because after parsing, `--headed=true` and `--headed` look
  // the same in CLI11.
  const std::size_t end = end_of_options(argv);
  for (std::size_t i = 0; i < end; ++i) {
    const std::string& a = argv[i];
    const auto eq = a.find('=');
    if (!a.starts_with("--") || eq == std::string::npos) continue;
    const std::string flag = a.substr(0, eq);
    for (Node* n : chain) {
      // `--help` is a switch on each level, `--version` only where the command has a version text.
      bool is_switch = (n->version && flag == "--version") || flag == "--help";
      for (const auto& o : n->def->options) is_switch = is_switch || (o.kind == ValueKind::Switch && o.long_flag() == flag);
      if (!is_switch) continue;
      UsageError err{UsageErrorKind::UnexpectedValue,
                     fmt::format("unexpected value for '{}' found; no more were expected", flag)};
      // The chain runs from the root down, so the usage line is that of the outermost level that
      // knows the switch.
      return Refusal{i, usage_error(err, usage_line(*n->def, n->path))};
    }
  }
  return std::nullopt;
}

// An argument no level of the chain could place; CLI11 leaves these over.
std::optional<Refusal> excess_argument(const std::vector<Node*>& chain, const std::vector<std::string>& argv) {
  for (Node* n : chain) {
    // Asks for the leftovers of this level alone; the outermost level that has any decides the
    // refusal.
    auto extras = n->app->remaining();
    // CLI11 keeps the "--" that ended the options among the leftovers; only what follows it
    // counts. The first "--" of a level is always that marker: later ones are plain values.
    if (auto marker = std::find(extras.begin(), extras.end(), "--"); marker != extras.end()) extras.erase(marker);
    if (extras.empty()) continue;
    const std::string& first = extras.front();
    // A lone "-" counts as a plain value, not as an option.
    bool option_like = first.size() > 1 && first[0] == '-';
    // CLI11 hands a value that a subcommand could not place (after "--", say) up to its
    // parent; it is still that subcommand's excess argument.
    Node* owner = option_like ? n : chain.back();
    // What could not be placed may be a secret: an option spelt as agent.toml spells it
    // (--server_url=…, --enrollment_token=…) is shown without its value, and a server URL given
    // without its option without its password.
    const auto equals = first.find('=');
    const std::string shown =
        option_like && equals != std::string::npos ? first.substr(0, equals + 1) + "\u2026" : shown_url(first);
    UsageError err{UsageErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", shown)};
    // A plain word left over where the chain ends, on a command with subcommands, was meant as a
    // command: `quenlore-agent foo` reports an unrecognized subcommand. Below a selected
    // subcommand the same word is an unexpected argument.
    if (!option_like && owner == n && !n->def->subcommands.empty()) {
      err = UsageError{UsageErrorKind::InvalidSubcommand, fmt::format("unrecognized subcommand '{}'", shown)};
    }
    // Its place among the options, if it is there (as given, or as `--name=value`).
    std::size_t at = std::string::npos;
    const std::size_t end = end_of_options(argv);
    for (std::size_t i = 0; i < end && at == std::string::npos; ++i) {
      if (argv[i] == first || argv[i].starts_with(first + "=")) at = i;
    }
    return Refusal{at, usage_error(err, usage_line(*owner->def, owner->path))};
  }
  return std::nullopt;
}

// The first refusal of the command line, by place.
std::optional<Refusal> first_refusal(const std::vector<Node*>& chain, const std::vector<std::string>& argv) {
  // A switch with a value always has a place. An excess argument may have none, when it stands
  // after the "--", and then the switch is reported.
  auto valued = switch_with_value(chain, argv);
  auto excess = excess_argument(chain, argv);
  if (valued && (!excess || valued->at < excess->at)) return valued;
  return excess;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string OptionDef::long_flag() const {
  // `server_url` becomes `--server-url`. The id itself keeps its underscores, as the key of the
  // matches.
  std::string flag = "--" + id;
  std::replace(flag.begin(), flag.end(), '_', '-');
  return flag;
}

// The placeholder in help and usage, `server_url` as SERVER_URL, and for positionals also the name
// given to CLI11.
std::string OptionDef::value_name() const {
  std::string name = id;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  return name;
}

// How help and errors name an option: `<FILE>` for a positional, `--headed` for a switch, `--out
// <OUT>` for an option with a value.
std::string OptionDef::display() const {
  if (positional) return "<" + value_name() + ">";
  if (kind == ValueKind::Switch) return long_flag();
  return long_flag() + " <" + value_name() + ">";
}

// Matches the exact name and finds hidden commands too. The pointer leads into `subcommands` and
// is void once that list changes.
const CommandDef* CommandDef::find_subcommand(std::string_view wanted) const {
  for (const auto& s : subcommands) {
    if (s.name == wanted) return &s;
  }
  return nullptr;
}

// As UTF-8 on every platform: on Windows the C library's copy of the environment is in the
// code page, which cannot hold every value.
Environment process_environment() {
  Environment env;
  for (auto& [name, value] : ql_core::environment_without({}, {})) env.emplace(std::move(name), std::move(value));
  return env;
}

// The text behind the program's name in the answer to `--version`; `version_number` is the part
// without the commit.
std::string version_text() { return fmt::format("{} ({})", QL_VERSION, QL_COMMIT); }

std::string_view version_number() { return QL_VERSION; }

// Adds the options of the runner service to a command and reads their twins. The ids have to match
// those that `read_run` asks for. No option has a default here: the "default 2" in some help texts
// is text only, and an unset number reaches `RunArgs` as absent.
CommandDef add_run_args(CommandDef run, const Environment& env) {
  std::vector<OptionDef> opts{
      value_opt("config", ValueKind::Path, std::string("Config file (TOML); default ") + kDefaultConfigShown + " if present",
                "QUENLORE_AGENT_CONFIG"),
      value_opt("server_url", ValueKind::Text, "Quenlore agent listener, e.g. https://quenlore.example.com/agent",
                "QUENLORE_SERVER_URL"),
      value_opt("enrollment_token", ValueKind::Text, "Enrollment token (qln_…), used on first start only",
                "QUENLORE_ENROLLMENT_TOKEN"),
      value_opt("state_dir", ValueKind::Path, "Directory for the runner token and the applied config",
                "QUENLORE_STATE_DIR"),
      value_opt("chromium", ValueKind::Path, "Chromium executable; auto-detected when unset", "QUENLORE_CHROMIUM"),
      switch_opt("no_sandbox", "Pass --no-sandbox to Chromium (implied when running as root)", "QUENLORE_NO_SANDBOX"),
      value_opt("concurrency", ValueKind::Whole, "Journeys run at once (default 2)", "QUENLORE_CONCURRENCY"),
      value_opt("client_cert", ValueKind::Path, "Client certificate (PEM) for mTLS", "QUENLORE_CLIENT_CERT"),
      value_opt("client_key", ValueKind::Path, "Client key (PEM) for mTLS", "QUENLORE_CLIENT_KEY"),
      value_opt("ca_cert", ValueKind::Path, "Additional CA certificates (PEM) to trust for the server",
                "QUENLORE_CA_CERT"),
      switch_opt("explore", "Serve exploration sessions and trial runs (docs/journeys.md §8.2)", "QUENLORE_EXPLORE"),
      value_opt("explore_sessions", ValueKind::Whole, "Exploration sessions and trial runs at once (default 2)",
                "QUENLORE_EXPLORE_SESSIONS"),
      value_opt("desktop_user", ValueKind::Text, "Windows: the account whose session runs desktop journeys",
                "QUENLORE_DESKTOP_USER"),
      value_opt("desktop_apps", ValueKind::Text, "The apps desktop journeys may start, comma-separated, or \"*\"",
                "QUENLORE_DESKTOP_APPS"),
  };
  // Goes by position: index 2 is `enrollment_token` in the list above. An option inserted before
  // it would shift the mark to another one, and help would print the token's value.
  opts[2].hide_env_value = true;  // the enrollment token is a secret
  std::vector<std::string> ids;
  // The ids are copied before the loop below moves the options, and their ids with them, into the
  // command.
  for (const auto& o : opts) ids.push_back(o.id);
  run.group = std::make_pair(std::string("RunArgs"), std::move(ids));
  for (auto& o : opts) run.options.push_back(std::move(o));
  // Has to come after the options were added; on the command as passed in, it would find none of
  // them.
  read_twins(run, env);
  return run;
}

CommandDef add_subcommands(CommandDef root, const Environment& env) {
  // run
  CommandDef run = add_run_args(command("run"), env);
  run.about = "Run the runner service: enroll, check in, run journeys, post results";

  // journey run
  CommandDef journey_run = command("run");
  journey_run.about = "Run a Journey file once, locally, without enrollment or server";
  journey_run.options = {
      positional("file", ValueKind::Path),
      value_opt("out", ValueKind::Path, "Write result.json and full evidence per step here"),
      switch_opt("headed", "Show the browser window"),
      value_opt("step", ValueKind::Text, "Stop after this step"),
      value_opt("chromium", ValueKind::Path, "Chromium executable; auto-detected when unset", "QUENLORE_CHROMIUM"),
      switch_opt("no_sandbox", "Pass --no-sandbox to Chromium", "QUENLORE_NO_SANDBOX"),
      value_opt("secrets", ValueKind::Path,
                "Secret values by name (TOML, name = \"value\"); else QUENLORE_SECRET_<NAME>"),
  };
  // The twins belong to the inner `run`, so they are read before it is moved into `journey`.
  read_twins(journey_run, env);
  CommandDef journey = command("journey");
  journey.subcommands.push_back(std::move(journey_run));
  // With both flags set, a bare `quenlore-agent journey` prints the help of `journey` with status
  // 2 instead of a usage error.
  journey.subcommand_required = true;
  journey.help_when_no_args = true;
  journey.about = "Journeys";

  // explore
  CommandDef explore = command("explore");
  explore.about = "Lend this computer as your exploration runner until stopped (Ctrl-C)";
  OptionDef pair = required(value_opt("pair", ValueKind::Text,
                                      "Pairing code (qln_…) from the Journeys page or `quenctl journey explore pair`",
                                      "QUENLORE_PAIRING_CODE"));
  // The pairing code is a secret like the enrollment token: help names its variable without the
  // value.
  pair.hide_env_value = true;
  OptionDef sessions = value_opt("sessions", ValueKind::Whole, "Sessions and trial runs at once");
  // `read_explore` demands this number, and the default makes sure it is there when the option is
  // not given.
  sessions.default_whole = 2;
  explore.options = {
      required(value_opt("server_url", ValueKind::Text, "Quenlore agent listener, as shown with the pairing code",
                         "QUENLORE_SERVER_URL")),
      std::move(pair),
      std::move(sessions),
      switch_opt("headed", "Show the browser windows"),
      value_opt("chromium", ValueKind::Path, "Chromium executable; auto-detected when unset", "QUENLORE_CHROMIUM"),
      switch_opt("no_sandbox", "Pass --no-sandbox to Chromium", "QUENLORE_NO_SANDBOX"),
      value_opt("ca_cert", ValueKind::Path, "Additional CA certificates (PEM) to trust for the server",
                "QUENLORE_CA_CERT"),
      switch_opt("desktop", "Windows: also explore apps on this desktop"),
  };
  read_twins(explore, env);

  // desktop apps | inspect
  CommandDef apps = command("apps");
  apps.about = "The apps a desktop journey can name";
  apps.options = {switch_opt("json", "")};
  CommandDef inspect = command("inspect");
  inspect.about = "Start an app, print its snapshot as a journey sees it, end it";
  inspect.options = {
      positional("app", ValueKind::Text),
      value_opt("screenshot", ValueKind::Path, "Also save a screenshot (PNG)"),
  };
  CommandDef desktop = command("desktop");
  desktop.subcommands.push_back(std::move(apps));
  desktop.subcommands.push_back(std::move(inspect));
  desktop.subcommand_required = true;
  desktop.help_when_no_args = true;
  desktop.about = "What desktop journeys can drive, seen from this session (Windows)";

  // desktop-worker
  CommandDef worker = command("desktop-worker");
  worker.about = "The desktop worker: started by the runner, speaks on stdin and stdout";
  worker.options = {switch_opt("paired", "Started by a paired runner (its tray icon offers to stop sharing)")};
  // Hidden commands are left out of the command list in help but parse like the others.
  worker.hidden = true;

  // install
  CommandDef install = command("install");
  install.about = "Windows: install (or upgrade) the runner as a service";
  // None of these options has a twin. Unlike `explore`, `install` is not satisfied by
  // QUENLORE_SERVER_URL and needs `--server-url` on the command line.
  install.options = {
      required(value_opt("server_url", ValueKind::Text,
                         "Quenlore agent listener, e.g. https://quenlore.example.com/agent")),
      value_opt("enrollment_token_file", ValueKind::Path,
                "File with the enrollment token (qln_…); else QUENLORE_ENROLLMENT_TOKEN or a prompt"),
      value_opt("desktop_user", ValueKind::Text, "The account whose session runs desktop journeys"),
      value_opt("desktop_apps", ValueKind::Text, "The apps desktop journeys may start, comma-separated, or \"*\""),
      switch_opt("autologon", "Log the desktop user on at boot (prompts for its password, or QUENLORE_DESKTOP_PASSWORD)"),
      switch_opt("explore", "Serve exploration sessions and trial runs"),
      value_opt("ca_cert", ValueKind::Path, "Additional CA certificates (PEM) to trust for the server"),
      value_opt("client_cert", ValueKind::Path, "Client certificate (PEM) for mTLS"),
      value_opt("client_key", ValueKind::Path, "Client key (PEM) for mTLS"),
      switch_opt("force", "Replace an existing agent.toml"),
  };

  // uninstall
  CommandDef uninstall = command("uninstall");
  uninstall.about = "Windows: remove the service";
  uninstall.options = {switch_opt("purge", "Also remove the enrollment, config and logs")};

  // service
  CommandDef service = command("service");
  service.about = "The Windows service, as Windows starts it";
  service.options = {value_opt("config", ValueKind::Path, "")};
  service.hidden = true;

  // This order is the order of the command list in help. The loop goes over pointers because the
  // elements of a braced list are const: listing the commands themselves would copy them instead
  // of moving.
  for (auto* c : {&run, &journey, &explore, &desktop, &worker, &install, &uninstall, &service}) {
    root.subcommands.push_back(std::move(*c));
  }
  return root;
}

// The root alone gets a version text, so `-V` and `--version` exist there and not on the
// subcommands. Its name starts each path shown in usage lines.
CommandDef build_cli_command(const Environment& env) {
  CommandDef root = add_subcommands(command(kProgram), env);
  root.subcommand_required = true;
  root.help_when_no_args = true;
  root.version = version_text();
  root.about = "Quenlore Agent: the journey runner";
  return root;
}

CommandDef build_cli_command() { return build_cli_command(process_environment()); }

// Puts the sections in the order description, usage, commands, arguments, options. Empty ones
// vanish in `append_rows`; the options section is always there, as it has at least the help flag.
std::string render_help(const CommandDef& cmd, const std::string& path) {
  std::string out = cmd.about + "\n\nUsage: " + usage_line(cmd, path) + "\n";
  if (!cmd.subcommands.empty()) {
    std::vector<HelpRow> rows;
    for (const auto& s : cmd.subcommands) {
      if (!s.hidden) rows.push_back({s.name, s.about});
    }
    // Added by hand, since `help` is not among the definitions; it comes last.
    rows.push_back({"help", kHelpCommandAbout});
    append_rows(out, "Commands", rows);
  }
  std::vector<HelpRow> args, opts;
  for (const auto& o : cmd.options) {
    // The four blanks before an option stand where "-h, " stands in the help row, so the long
    // flags line up.
    if (o.positional) args.push_back({"<" + o.value_name() + ">", option_right(o)});
    else opts.push_back({"    " + o.display(), option_right(o)});
  }
  opts.push_back({"-h, --help", "Print help"});
  if (cmd.version) opts.push_back({"-V, --version", "Print version"});
  append_rows(out, "Arguments", args);
  append_rows(out, "Options", opts);
  return out;
}

// Yields the matches of the whole command line or the one text to stop with. The order of the
// steps decides which answer wins: CLI11's own errors, refusals placed before a help or version
// flag, help, version, the `help` command, a missing subcommand, and last the values and required
// options of each level. Help therefore works although required options are missing.
std::expected<Matches, ParseStop> match_args(const CommandDef& root_def, const std::vector<std::string>& args) {
  if (args.empty() && root_def.help_when_no_args) return std::unexpected(ParseStop{2, false, render_help(root_def, root_def.name)});

  CLI::App app{root_def.about, root_def.name};
  Node root;
  build_app(root, root_def, app, root_def.name);

  const std::vector<std::string> argv = split_empty_assignments(args);
  std::vector<std::string> backwards(argv.rbegin(), argv.rend());  // CLI11 takes them back to front
  bool help_asked = false;
  try {
    app.parse(backwards);
  } catch (const CLI::CallForHelp&) {
    // This handler has to stay first: CLI11 derives `CallForHelp` from `ParseError`, so the one
    // below would take it for an error.
    help_asked = true;
  } catch (const CLI::ParseError& e) {
    Node* deepest = selected_chain(root).back();
    std::string what = e.what();
    // CLI11's own wording, used unless one of the cases below recognizes the error and replaces
    // it.
    UsageError err{UsageErrorKind::UnknownArgument, what};
    // The error is told apart by its text, so this depends on CLI11's wording; with another one,
    // the message would pass through as it is.
    if (what.find("disallowed flag override") != std::string::npos) {
      err = UsageError{UsageErrorKind::UnexpectedValue, "a switch takes no value"};
      for (Node* n : selected_chain(root)) {
        for (const auto& o : n->def->options) {
          // CLI11 puts the flag's name without dashes at the start, which is why `substr(2)` cuts
          // them off. The blank behind it keeps a name from matching a longer one that begins the
          // same way.
          if (o.kind == ValueKind::Switch && what.starts_with(o.long_flag().substr(2) + " ")) {
            err.message = fmt::format("unexpected value for '{}' found; no more were expected", o.display());
          }
        }
        if (n->version && what.starts_with("version ")) err.message = "unexpected value for '--version' found; no more were expected";
      }
    } else if (auto colon = what.find(':'); colon != std::string::npos) {
      // The text before the first colon is tried as a long flag of the deepest command. If it is
      // one, the error is taken as a missing value; if not, CLI11's message stays.
      if (const OptionDef* o = find_def(*deepest->def, what.substr(0, colon))) {
        err = UsageError{UsageErrorKind::NoValue,
                         fmt::format("a value is required for '{}' but none was supplied", o->display())};
      }
    }
    return std::unexpected(usage_error(err, usage_line(*deepest->def, deepest->path)));
  }

  std::vector<Node*> chain = selected_chain(root);
  // Asked of the root only, as no other command defines a version here.
  const bool version_asked = root.version && root.version->count() > 0;
  // The arguments are read in order: a help or version flag answers at once, so only what is
  // wrong before it is reported instead; what is wrong after it, or missing, is not.
  const std::size_t answer_at = help_asked      ? first_of(argv, {"-h", "--help"})
                                : version_asked ? first_of(argv, {"-V", "--version"})
                                                : std::string::npos;
  if (auto refused = first_refusal(chain, argv)) {
    // `run --bogus --help` has the refusal at 1 and the answer at 2, so the refusal wins; `run
    // --help --bogus` has them the other way round and shows help. A refusal without a place is
    // never smaller and so never displaces help or version.
    if (!(help_asked || version_asked) || refused->at < answer_at) return std::unexpected(std::move(refused->stop));
  }
  if (help_asked) {
    // The first command in the chain whose help flag was given.
    for (Node* n : chain) {
      if (n->help->count() > 0) return std::unexpected(help_stop(*n->def, n->path));
    }
    return std::unexpected(help_stop(root_def, root.path));
  }
  // Comes after help, so a command line with both flags gets the help text in either order.
  if (version_asked) {
    return std::unexpected(ParseStop{0, true, fmt::format("{} {}\n", root_def.name, *root_def.version)});
  }
  Node* last = chain.back();
  // The chain stops at the command that holds `help`, so the request is found on its last node.
  if (last->help_cmd && last->help_cmd->parsed()) {
    return std::unexpected(help_subcommand(*last));
  }
  // The last command still needs a subcommand and none was selected. This is tested before its
  // options are, so a missing subcommand is reported ahead of a bad value.
  if (!last->def->subcommands.empty() && last->def->subcommand_required) {
    if (last->def->help_when_no_args) return std::unexpected(ParseStop{2, false, render_help(*last->def, last->path)});
    return std::unexpected(usage_error(
        UsageError{UsageErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"},
        usage_line(*last->def, last->path)));
  }

  // Build the matches from the deepest level up, checking each level's values.
  std::shared_ptr<Matches> below;
  std::string below_name;
  // From the deepest level up, because each level stores the finished matches of the one below. If
  // several levels have errors, the deepest is reported.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    Node* n = *it;
    auto level = level_matches(*n);
    if (!level) return std::unexpected(usage_error(level.error(), usage_line(*n->def, n->path)));
    if (below) level->subcommand = std::make_pair(below_name, below);
    below = std::make_shared<Matches>(std::move(*level));
    below_name = n->def->name;
  }
  // The chain holds at least the root, so `below` is set and now holds the root's matches, with
  // the selected commands nested inside.
  return std::move(*below);
}

// ---------------------------------------------------------------------------------------------
// Conversion

namespace {

// Moves values out of the matches of one command level, which must outlive the reader.
struct Reader {
  Matches& m;

  template <class T>
  std::optional<T> optional(const std::string& id) {
    auto it = m.values.find(id);
    if (it == m.values.end()) return std::nullopt;
    T* v = std::get_if<T>(&it->second);
    if (!v) return std::nullopt;  // a kind mismatch is a defect; treated as absent
    // Moved out and erased, so each id can be read once; a second read finds it absent.
    T out = std::move(*v);
    m.values.erase(it);
    return out;
  }

  template <class T>
  std::expected<T, UsageError> need(const std::string& id) {
    // `level_matches` has already set each switch and refused missing required options, so for
    // arguments from `match_args` this fails only when a reader and the command tree disagree on
    // an id or its type.
    auto v = optional<T>(id);
    if (!v)
      return std::unexpected(UsageError{UsageErrorKind::MissingRequiredArgument,
                                        "the following required argument was not provided: " + id});
    return std::move(*v);
  }
};

using PathOpt = std::optional<std::filesystem::path>;

// Declares `var`, or returns the error from the enclosing function. It needs a `Reader` named `r`
// in scope and expands to several statements, so it cannot be the lone body of an `if`.
#define QL_NEED(var, type, id)                       \
  auto var##_r = r.need<type>(id);                   \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// Hands the selected name and its matches to the caller and leaves `m` without a subcommand, so a
// second call on the same matches reports a missing one.
std::expected<std::pair<std::string, std::shared_ptr<Matches>>, UsageError> take_subcommand(Matches& m) {
  if (!m.subcommand || !m.subcommand->second)
    return std::unexpected(
        UsageError{UsageErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"});
  auto sub = std::move(*m.subcommand);
  m.subcommand.reset();
  return sub;
}

UsageError unrecognized(const std::string& name) {
  return UsageError{UsageErrorKind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", name)};
}

// Values left optional tell "not given" apart from a set one. The two switches cannot: an absent
// switch arrives here as false.
std::expected<Commands, UsageError> read_run(Reader& r) {
  RunArgs a;
  a.config = r.optional<std::filesystem::path>("config");
  a.server_url = r.optional<std::string>("server_url");
  a.enrollment_token = r.optional<std::string>("enrollment_token");
  a.state_dir = r.optional<std::filesystem::path>("state_dir");
  a.chromium = r.optional<std::filesystem::path>("chromium");
  QL_NEED(no_sandbox, bool, "no_sandbox");
  a.no_sandbox = no_sandbox;
  a.concurrency = r.optional<std::uint32_t>("concurrency");
  a.client_cert = r.optional<std::filesystem::path>("client_cert");
  a.client_key = r.optional<std::filesystem::path>("client_key");
  a.ca_cert = r.optional<std::filesystem::path>("ca_cert");
  QL_NEED(explore, bool, "explore");
  a.explore = explore;
  a.explore_sessions = r.optional<std::uint32_t>("explore_sessions");
  a.desktop_user = r.optional<std::string>("desktop_user");
  a.desktop_apps = r.optional<std::string>("desktop_apps");
  return Commands{std::move(a)};
}

std::expected<Commands, UsageError> read_journey_run(Reader& r) {
  JourneyRunArgs a;
  QL_NEED(file, std::filesystem::path, "file");
  a.file = std::move(file);
  a.out = r.optional<std::filesystem::path>("out");
  QL_NEED(headed, bool, "headed");
  a.headed = headed;
  a.step = r.optional<std::string>("step");
  a.chromium = r.optional<std::filesystem::path>("chromium");
  QL_NEED(no_sandbox, bool, "no_sandbox");
  a.no_sandbox = no_sandbox;
  a.secrets = r.optional<std::filesystem::path>("secrets");
  return Commands{Journeys{std::move(a)}};
}

// `server_url` and `pair` may stem from their twins; the reader cannot tell, since `level_matches`
// stores both sources alike.
std::expected<Commands, UsageError> read_explore(Reader& r) {
  ExploreArgs a;
  QL_NEED(server_url, std::string, "server_url");
  a.server_url = std::move(server_url);
  QL_NEED(pair, std::string, "pair");
  a.pair = std::move(pair);
  QL_NEED(sessions, std::uint32_t, "sessions");
  a.sessions = sessions;
  QL_NEED(headed, bool, "headed");
  a.headed = headed;
  a.chromium = r.optional<std::filesystem::path>("chromium");
  QL_NEED(no_sandbox, bool, "no_sandbox");
  a.no_sandbox = no_sandbox;
  a.ca_cert = r.optional<std::filesystem::path>("ca_cert");
  QL_NEED(desktop, bool, "desktop");
  a.desktop = desktop;
  return Commands{std::move(a)};
}

std::expected<Commands, UsageError> read_desktop_apps(Reader& r) {
  QL_NEED(json, bool, "json");
  return Commands{DesktopCommands{DesktopAppsArgs{json}}};
}

std::expected<Commands, UsageError> read_desktop_inspect(Reader& r) {
  DesktopInspectArgs a;
  QL_NEED(app, std::string, "app");
  a.app = std::move(app);
  a.screenshot = r.optional<std::filesystem::path>("screenshot");
  return Commands{DesktopCommands{std::move(a)}};
}

std::expected<Commands, UsageError> read_install(Reader& r) {
  InstallArgs a;
  QL_NEED(server_url, std::string, "server_url");
  a.server_url = std::move(server_url);
  a.enrollment_token_file = r.optional<std::filesystem::path>("enrollment_token_file");
  a.desktop_user = r.optional<std::string>("desktop_user");
  a.desktop_apps = r.optional<std::string>("desktop_apps");
  QL_NEED(autologon, bool, "autologon");
  a.autologon = autologon;
  QL_NEED(explore, bool, "explore");
  a.explore = explore;
  a.ca_cert = r.optional<std::filesystem::path>("ca_cert");
  a.client_cert = r.optional<std::filesystem::path>("client_cert");
  a.client_key = r.optional<std::filesystem::path>("client_key");
  QL_NEED(force, bool, "force");
  a.force = force;
  return Commands{std::move(a)};
}

std::expected<Commands, UsageError> read_uninstall(Reader& r) {
  QL_NEED(purge, bool, "purge");
  return Commands{UninstallArgs{purge}};
}

std::expected<Commands, UsageError> read_service(Reader& r) {
  return Commands{ServiceArgs{r.optional<std::filesystem::path>("config")}};
}

std::expected<Commands, UsageError> read_desktop_worker(Reader& r) {
  QL_NEED(paired, bool, "paired");
  return Commands{DesktopWorkerArgs{paired}};
}

// Selects the record by the subcommand's name; `journey` and `desktop` select again one
// level down.
std::expected<Commands, UsageError> convert(const std::string& name, Matches& m) {
  // Reads the values of the subcommand itself. For `journey` and `desktop` it stays unused,
  // because their values sit one level further down.
  Reader r{m};
  if (name == "run") return read_run(r);
  if (name == "journey" || name == "desktop") {
    auto sub = take_subcommand(m);
    if (!sub) return std::unexpected(sub.error());
    // Refers to matches owned by `sub`, which therefore has to stay in scope until the reader is
    // done.
    Reader nested{*sub->second};
    if (name == "journey" && sub->first == "run") return read_journey_run(nested);
    if (name == "desktop" && sub->first == "apps") return read_desktop_apps(nested);
    if (name == "desktop" && sub->first == "inspect") return read_desktop_inspect(nested);
    return std::unexpected(unrecognized(sub->first));
  }
  if (name == "explore") return read_explore(r);
  if (name == "install") return read_install(r);
  if (name == "service") return read_service(r);
  if (name == "uninstall") return read_uninstall(r);
  if (name == "desktop-worker") return read_desktop_worker(r);
  return std::unexpected(unrecognized(name));
}

#undef QL_NEED

}  // namespace

// Uses nothing but the selected subcommand of the root, and consumes the matches on the way.
std::expected<Cli, UsageError> cli_from_matches(Matches matches) {
  auto sub = take_subcommand(matches);
  if (!sub) return std::unexpected(sub.error());
  auto command = convert(sub->first, *sub->second);
  if (!command) return std::unexpected(command.error());
  return Cli{std::move(*command)};
}

// Does the whole parse without ending the process or reading its environment, since `env` is
// passed in. A conversion error is shown with the usage line of the root, because the level it
// came from is no longer known.
std::expected<Cli, ParseStop> try_parse_cli(const std::vector<std::string>& args, const Environment& env) {
  CommandDef root = build_cli_command(env);
  auto matches = match_args(root, args);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto cli = cli_from_matches(std::move(*matches));
  if (!cli) return std::unexpected(usage_error(cli.error(), usage_line(root, root.name)));
  return std::move(*cli);
}

// Returns only with a usable command line; otherwise it prints the text and ends the process with
// the status of the stop: 0 for help or version asked for, 2 for errors.
Cli parse_cli(const std::vector<std::string>& args) {
  auto cli = try_parse_cli(args, process_environment());
  if (cli) return std::move(*cli);
  const ParseStop& stop = cli.error();
  std::fputs(stop.text.c_str(), stop.to_stdout ? stdout : stderr);
  // There is no return after this line, so the function depends on `exit_process` not coming back.
  ql_core::exit_process(stop.status);
}

}  // namespace quenlore_agent
