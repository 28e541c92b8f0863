#include "quenlore_agent/service/config.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "ql_core/file.h"
#include "ql_core/json_reader.h"
#include "ql_core/log.h"
#include "ql_core/text.h"
#include "ql_core/utf8.h"
#include "ql_winapi/folders.h"
#include "quenlore_agent/service/client.h"
#include "quenlore_agent/service/runner_token.h"
#include "service/files.h"

namespace quenlore_agent {

namespace jr = ql_core::json_reader;

std::filesystem::path default_data_dir() { return ql_winapi::program_data_dir() / "quenlore-agent"; }

std::filesystem::path default_config_path() { return default_data_dir() / "agent.toml"; }

namespace {

constexpr std::array<std::string_view, 15> kKeys = {
    "server_url", "enrollment_token", "enrollment_token_file", "state_dir", "chromium",
    "chromium_args", "no_sandbox", "concurrency", "client_cert", "client_key", "ca_cert",
    "explore", "explore_sessions", "desktop_user", "desktop_apps"};

// Whether a text holds a secret itself: a token, or a URL with a user name and password.
bool holds_secret_value(std::string_view text) {
  for (std::string_view token : {"qln_", "qlr_"})
    if (text.find(token) != std::string_view::npos) return true;
  const auto scheme = text.find("://");
  return scheme != std::string_view::npos && text.find('@', scheme) != std::string_view::npos;
}

// Whether a text holds what may be a secret: one itself, or a key that holds one, spelt as
// agent.toml or as the option spells it.
bool holds_secret(std::string_view text) {
  for (std::string_view key : {"server_url", "server-url", "enrollment_token", "enrollment-token"})
    if (text.find(key) != std::string_view::npos) return true;
  return holds_secret_value(text);
}

// A line that sets a key, as a person reads it: where its value begins, and whether that value
// is one a message may show.
struct KeyLine {
  std::size_t value = 0;
  bool hidden = false;
};

// Whether `text` begins, past its blanks, as a TOML value does: a string, an array, an inline
// table, a number or date, or one of the words true, false, inf and nan.
bool begins_value(std::string_view text) {
  text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
  if (text.empty()) return false;
  if (std::string_view("\"'[{+-").find(text.front()) != std::string_view::npos ||
      std::isdigit(static_cast<unsigned char>(text.front())))
    return true;
  for (std::string_view word : {"true", "false", "inf", "nan"})
    if (text.starts_with(word)) return true;
  return false;
}

// The key a line sets: a key (bare, quoted or dotted) then "=" and a value, or one of agent.toml's keys (or its
// option's spelling) with the ":" or blank that a line written in another file format's habit puts
// there. None for any other line, a password pasted on a line of its own among them. The server
// URL's value (its password may be a secret), the enrollment token's and those of keys agent.toml
// does not have are not shown: a "server-url" spelt as the option is holds the password all the
// same.
std::optional<KeyLine> key_line(std::string_view line) {
  // The first line of a file saved with a byte-order mark, as Windows editors save UTF-8, starts
  // with it: the reader skips it, and so does this.
  std::size_t i = line.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  i = std::min(line.find_first_not_of(" \t", i), line.size());
  const std::size_t key_start = i;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '"' || c == '\'') {
      for (++i; i < line.size() && line[i] != c; ++i)
        if (line[i] == '\\' && c == '"') ++i;
      i = std::min(i + 1, line.size());
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') {
      ++i;
    } else {
      break;
    }
  }
  auto key = line.substr(key_start, i - key_start);
  if (key.empty()) return std::nullopt;
  const std::size_t key_end = i;
  // A quoted key is the key it quotes.
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.find(key.front(), 1) == key.size() - 1)
    key = key.substr(1, key.size() - 2);
  std::string spelt(key);
  std::replace(spelt.begin(), spelt.end(), '-', '_');
  const bool ours = std::find(kKeys.begin(), kKeys.end(), spelt) != kKeys.end();
  i = std::min(line.find_first_not_of(" \t", i), line.size());
  KeyLine out;
  if (i < line.size() && line[i] == '=') {
    out.value = i + 1;
    // A key agent.toml does not have sets one only when a value follows: a password pasted alone
    // may hold an "=" (base64's padding, say) with none after it.
    if (!ours && !begins_value(line.substr(out.value))) return std::nullopt;
  } else if (ours && i < line.size() && line[i] == ':') {
    out.value = i + 1;
  } else if (ours && i < line.size() && std::string_view(",]}#[").find(line[i]) == std::string_view::npos) {
    out.value = key_end;  // a blank or some other character between the key and its value
  } else {
    return std::nullopt;
  }
  out.hidden = key == "server_url" || key == "enrollment_token" || std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end() ||
               // A line of a shown key may still hold a secret past its value: two lines joined into
               // one ("concurrency = 2, server_url = …"), or a token or a URL with a password where it
               // is not due.
               holds_secret(line.substr(out.value));
  return out;
}

// What of a line is still open when it ends: a multi-line string, or arrays a key's value opened.
struct Open {
  char string = 0;      // the quote of a multi-line string
  int arrays = 0;
  bool hidden = false;  // the key they belong to is one whose values are not shown
};

// Reads `line` as TOML from `open` on, which it leaves as the line leaves it: where its comment
// begins (its "#"), if it has one.
std::optional<std::size_t> read_line(std::string_view line, Open& open) {
  for (std::size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (open.string != 0) {
      if (c == '\\' && open.string == '"') {
        i += 2;
      } else if (line.substr(i).starts_with(std::string(3, open.string))) {
        // Up to two more quotes are the string's own.
        for (int n = 0; n < 5 && i < line.size() && line[i] == open.string; ++n) ++i;
        open.string = 0;
      } else {
        ++i;
      }
    } else if (c == '#') {
      return i;
    } else if (c == '"' || c == '\'') {
      if (line.substr(i).starts_with(std::string(3, c))) {
        open.string = c;
        i += 3;
        continue;
      }
      for (++i; i < line.size() && line[i] != c; ++i)
        if (c == '"' && line[i] == '\\') ++i;
      ++i;
    } else {
      if (c == '[') ++open.arrays;
      if (c == ']' && open.arrays > 0) --open.arrays;
      ++i;
    }
  }
  return std::nullopt;
}

// Whether a line that carries on an array holds nothing but values: strings, numbers, dates,
// booleans and the brackets and commas between them. A word of anything else may be a password
// pasted there.
bool only_values(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (std::string_view(" \t,[]{}=").find(c) != std::string_view::npos) {
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      // A multi-line string runs on past the line.
      if (text.substr(i).starts_with(std::string(3, c))) return true;
      for (++i; i < text.size() && text[i] != c; ++i)
        if (c == '"' && text[i] == '\\') ++i;
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                 std::string_view("+-._:").find(text[end]) != std::string_view::npos))
      ++end;
    const auto word = text.substr(i, end - i);
    const bool named = word == "true" || word == "false" || word == "inf" || word == "nan" || word == "+inf" ||
                       word == "-inf" || word == "+nan" || word == "-nan";
    const auto digit = word.find_first_not_of("+-");
    const bool number = digit != std::string_view::npos && std::isdigit(static_cast<unsigned char>(word[digit])) &&
                        word.find_first_not_of("0123456789abcdefABCDEFxXoOtTzZ+-._:") == std::string_view::npos;
    if (word.empty() || !(named || number)) return false;
    i = end;
  }
  return true;
}

// What an error shows of the line it is on: where the fault is, never what a comment says (a
// line ends at its "#") nor a value that may be secret, and no line that sets no key (a password
// pasted on a line of its own, text inside a multi-line string). `hidden_from` is where what is
// not shown begins; none when the line is shown whole.
struct ShownLine {
  std::string text;
  std::optional<std::size_t> hidden_from;
  bool comment = false;  // only a comment is not shown
  // A multi-line string the line opens runs on to lines that set no key: what the reader quotes of
  // its value is theirs.
  bool carries_on = false;
};

ShownLine shown_line(std::string_view text, std::uint32_t number, std::string_view line) {
  // How the lines before it leave this one: the reader stopped at the first fault, so they are
  // whole TOML.
  Open open;
  for (std::uint32_t n = 1; n < number && !text.empty(); ++n) {
    const auto end = std::min(text.find('\n'), text.size());
    const auto current = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (open.string == 0 && open.arrays == 0) {
      const auto key = key_line(current);
      open.hidden = key && key->hidden;
    }
    (void)read_line(current, open);
  }
  const ShownLine none{"(not shown)", 0};
  const auto cut = [&](std::size_t at, bool comment) {
    return ShownLine{std::string(line.substr(0, at)) + " (not shown)", at, comment};
  };
  if (open.string != 0) return none;
  Open after = open;
  const auto comment = read_line(line, after);
  const auto before = line.substr(0, comment.value_or(line.size()));
  std::string_view content = before;
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  ShownLine out{std::string(line), std::nullopt};
  if (open.arrays > 0) {
    // A line that carries on a key's array.
    if (open.hidden || !only_values(before) || holds_secret(before)) return none;
    if (comment) out = cut(*comment + 1, true);
  } else if (content.find_first_not_of(" \t") == std::string_view::npos) {
    // Blank, or a comment alone.
    if (comment) out = cut(*comment + 1, true);
  } else {
    const auto key = key_line(line);
    if (!key) return none;
    if (key->hidden) out = cut(key->value, false);
    else if (comment) out = cut(*comment + 1, true);
  }
  // A secret left in what is shown is one in a key (a token, a URL with a password pasted as one).
  if (holds_secret_value(out.text)) return none;
  out.carries_on = after.string != 0;
  return out;
}

// "TOML parse error at line L, column C", the line with a caret under the column, the cause.
// `cause_quotes_value`: whether the cause may quote what the reader saw of the line's value.
std::string toml_error(std::string_view text, std::uint32_t line, std::uint32_t column,
                       std::string_view cause, bool cause_quotes_value = true) {
  std::string_view rest = text;
  for (std::uint32_t i = 1; i < line && !rest.empty(); ++i) {
    auto nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // A CR ends what is shown: the reader refuses one that no line feed follows where it meets it,
  // and what lies past it is the next lines of a file with CR line ends, a password among them.
  auto whole_line = rest.substr(0, rest.find('\n'));
  whole_line = whole_line.substr(0, whole_line.find('\r'));
  // The message reaches the console and the service's log.
  const auto line_shown = shown_line(text, line, whole_line);
  std::string_view shown = line_shown.text;
  // Where the fault is, in bytes: a cause about a comment (or past it) may quote it.
  std::size_t at = 0;
  for (std::uint32_t n = 1; n < column && at < whole_line.size(); ++n) (void)ql_core::decode_utf8(whole_line, at);
  const bool not_shown = line_shown.hidden_from == std::size_t{0};
  const bool cause_hidden =
      cause_quotes_value &&
      ((line_shown.hidden_from && (!line_shown.comment || at + 1 >= *line_shown.hidden_from)) || line_shown.carries_on);
  std::string hidden_cause;
  if (cause_hidden || (not_shown && !cause_quotes_value && holds_secret_value(whole_line))) {
    // Quoted parts of the cause are what the reader saw there; of a cause that names the key
    // alone, only the key (the keys it lists after it are agent.toml's).
    bool quoted = false;
    char closer = 0;
    int hidden = 0;
    for (char c : cause) {
      if (quoted) {
        if (c == closer) quoted = false;
        continue;
      }
      if ((c == '`' || c == '"' || c == '\'') && (cause_quotes_value || hidden++ == 0)) {
        quoted = true;
        closer = c;
        hidden_cause += "…";
        continue;
      }
      hidden_cause += c;
    }
    cause = hidden_cause;
  }
  // The line's control characters are escaped, as the file's path is, and so are the cause's (the
  // TOML reader quotes what it saw), so that neither can drive a terminal or forge a log line;
  // the caret stays under the column, which counts characters.
  std::size_t before = 0, caret = 0;
  for (std::uint32_t n = 1; n < column && before < shown.size(); ++n) {
    const std::size_t start = before;
    (void)ql_core::decode_utf8(shown, before);
    const auto character = shown.substr(start, before - start);
    const auto escaped = ql_core::log_text(character);
    caret += escaped == character ? 1 : escaped.size();
  }
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}", line,
                     column, gutter, number, ql_core::log_text(shown, shown.size()), gutter,
                     std::string(caret, ' '), ql_core::log_text(cause, cause.size()));
}

// A TOML value as the JSON readers see it, so that type messages read the same everywhere.
nlohmann::json as_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return *node.value<std::string>();
    case toml::node_type::integer:
      return *node.value<std::int64_t>();
    case toml::node_type::floating_point:
      return *node.value<double>();
    case toml::node_type::boolean:
      return *node.value<bool>();
    case toml::node_type::array:
      return nlohmann::json::array();
    case toml::node_type::table:
      return nlohmann::json::object();
    default:
      return nullptr;
  }
}

struct Positioned {
  std::string cause;
  toml::source_position at;
  bool quotes_value = true;  // false: the cause names the key alone
};

template <class T>
using Field = std::expected<T, Positioned>;

// `expected` names the type in the message for TOML values that JSON has no form of (dates).
template <class T>
Field<T> read_scalar(const toml::node& node, ql_core::Result<T> (*reader)(jr::Value),
                     std::string_view expected) {
  if (node.is_date() || node.is_time() || node.is_date_time())
    return std::unexpected(Positioned{jr::invalid_type("datetime", expected), node.source().begin});
  auto value = reader(as_json(node));
  if (!value) return std::unexpected(Positioned{value.error().message(), node.source().begin});
  return std::move(*value);
}

Field<std::vector<std::string>> read_string_list(const toml::node& node) {
  const auto* array = node.as_array();
  if (!array)
    return std::unexpected(
        Positioned{jr::invalid_type(jr::found_text(as_json(node)), "a sequence"), node.source().begin});
  std::vector<std::string> out;
  for (const auto& element : *array) {
    auto s = read_scalar<std::string>(element, &jr::read_string, "a string");
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

Field<FileConfig> read_file_config(const toml::table& root) {
  // The table keeps its keys sorted; errors are reported in the order the file has them.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : root) entries.emplace_back(&key, &node);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  FileConfig out;
  for (const auto& [key, node] : entries) {
    const std::string_view name = key->str();
    auto text = [&](auto& field) -> std::optional<Positioned> {
      auto v = read_scalar<std::string>(*node, &jr::read_string, "a string");
      if (!v) return std::move(v.error());
      field = std::move(*v);
      return std::nullopt;
    };
    auto flag = [&](std::optional<bool>& field) -> std::optional<Positioned> {
      auto v = read_scalar<bool>(*node, &jr::read_bool, "a boolean");
      if (!v) return std::move(v.error());
      field = *v;
      return std::nullopt;
    };
    auto count = [&](std::optional<std::uint32_t>& field) -> std::optional<Positioned> {
      auto v = read_scalar<std::uint32_t>(*node, &jr::read_u32, "u32");
      if (!v) return std::move(v.error());
      field = *v;
      return std::nullopt;
    };
    auto list = [&](std::vector<std::string>& field) -> std::optional<Positioned> {
      auto v = read_string_list(*node);
      if (!v) return std::move(v.error());
      field = std::move(*v);
      return std::nullopt;
    };
    auto path = [&](std::optional<std::filesystem::path>& field) -> std::optional<Positioned> {
      std::optional<std::string> s;
      if (auto e = text(s)) return e;
      field = ql_core::path_from_utf8(*s);
      return std::nullopt;
    };
    out.keys.emplace_back(name);
    std::optional<Positioned> failure;
    if (name == "server_url") failure = text(out.server_url);
    else if (name == "enrollment_token") failure = text(out.enrollment_token);
    else if (name == "enrollment_token_file") failure = path(out.enrollment_token_file);
    else if (name == "state_dir") failure = path(out.state_dir);
    else if (name == "chromium") failure = path(out.chromium);
    else if (name == "chromium_args") failure = list(out.chromium_args);
    else if (name == "no_sandbox") failure = flag(out.no_sandbox);
    else if (name == "concurrency") failure = count(out.concurrency);
    else if (name == "client_cert") failure = path(out.client_cert);
    else if (name == "client_key") failure = path(out.client_key);
    else if (name == "ca_cert") failure = path(out.ca_cert);
    else if (name == "explore") failure = flag(out.explore);
    else if (name == "explore_sessions") failure = count(out.explore_sessions);
    else if (name == "desktop_user") failure = text(out.desktop_user);
    else if (name == "desktop_apps") failure = list(out.desktop_apps);
    else
      failure = Positioned{jr::unknown_field(ql_core::log_text(name, name.size()), jr::key_list(kKeys)),
                           key->source().begin, false};
    if (failure) return std::unexpected(std::move(*failure));
  }
  return out;
}

}  // namespace

namespace {

// The file's keys as FileConfig has them, all of them or only the state folder's.
ql_core::Result<FileConfig> parse_config_keys(const std::string& text, const std::filesystem::path& path,
                                              bool state_dir_only) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return ql_core::failf("{}: {}", ql_core::log_path(path),
                          toml_error(text, at.line, at.column, e.description()));
  }
  if (state_dir_only) {
    toml::table only;
    if (const auto* node = root.get("state_dir")) only.insert("state_dir", *node);
    root = std::move(only);
  }
  auto config = read_file_config(root);
  if (!config)
    return ql_core::failf("{}: {}", ql_core::log_path(path),
                          toml_error(text, config.error().at.line, config.error().at.column,
                                     config.error().cause, config.error().quotes_value));
  return std::move(*config);
}

}  // namespace

ql_core::Result<FileConfig> parse_config_text(const std::string& text, const std::filesystem::path& path) {
  return parse_config_keys(text, path, false);
}

ql_core::Result<std::string> read_config_text(const std::filesystem::path& path, SavedAs* saved) {
  auto text = service_files::read_whole_file(path, nullptr, kMaxConfigFileBytes);
  if (!text) return ql_core::failf("{}: {}", ql_core::log_path(path), text.error().message());
  if (auto decoded = service_files::as_utf8_text(*text, saved); !decoded)
    return ql_core::failf("{}: {}", ql_core::log_path(path), decoded.error().message());
  return text;
}

ql_core::Result<FileConfig> read_config_file(const std::filesystem::path& path) {
  auto text = read_config_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_config_text(*text, path);
}

ql_core::Result<std::optional<std::filesystem::path>> read_config_state_dir(const std::filesystem::path& path) {
  auto text = read_config_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto config = parse_config_keys(*text, path, true);
  if (!config) return std::unexpected(std::move(config.error()));
  return std::move(config->state_dir);
}

namespace {

template <class T>
std::optional<T> either(std::optional<T> option, std::optional<T> file) {
  return option ? std::move(option) : std::move(file);
}

bool is_blank(std::string_view text) { return ql_core::trim_white_space(text).empty(); }

// The token of the option, agent.toml's key or its file, cleaned of what an env file with CRLF
// line ends, a secrets store, an editor's byte-order mark or a copy adds around it; or why it
// cannot be used, as install would refuse it. None when none is given or it is empty.
void take_enrollment_token(FileConfig& file, RunArgs& args, ServiceConfig& out) {
  std::optional<std::string> given;
  std::string source;
  if (args.enrollment_token) {
    given = std::move(args.enrollment_token);
    source = "the enrollment token of --enrollment-token or QUENLORE_ENROLLMENT_TOKEN";
  } else if (file.enrollment_token) {
    given = std::move(file.enrollment_token);
    source = "enrollment_token in the config file";
  } else if (file.enrollment_token_file) {
    const auto shown = ql_core::log_path(*file.enrollment_token_file);
    bool missing = false;
    auto text = service_files::read_whole_file(*file.enrollment_token_file, &missing, kMaxConfigFileBytes);
    if (!text) {
      out.enrollment_token_problem = TokenProblem{shown + ": " + text.error().message(), missing};
      return;
    }
    if (auto decoded = service_files::as_utf8_text(*text); !decoded) {
      out.enrollment_token_problem = TokenProblem{shown + ": " + decoded.error().message()};
      return;
    }
    given = std::move(*text);
    source = shown + ": the enrollment token";
    // Nothing in it: no token, as elsewhere, but the file that was meant to hold one is named.
    if (clean_pasted_token(*given).empty()) {
      out.enrollment_token_problem =
          TokenProblem{"the enrollment token file " + shown + (given->empty() ? " is empty" : " holds only blanks"),
                       false, true};
      return;
    }
  }
  if (!given) return;
  const auto token = clean_pasted_token(*given);
  if (token.empty()) return;
  // The server would refuse it for ever, or it could never be sent.
  if (auto fault = token_fault(token, kEnrollmentTokenPrefix)) {
    out.enrollment_token_problem = TokenProblem{source + " " + token_fault_text(*fault, kEnrollmentTokenPrefix)};
    return;
  }
  out.enrollment_token = std::string(token);
}

}  // namespace

ql_core::Result<ServiceConfig> validate_config(FileConfig file, RunArgs args) {
  ServiceConfig out;

  auto server_url = either(std::move(args.server_url), std::move(file.server_url));
  if (!server_url)
    return ql_core::fail("server_url is not set (config file, --server-url or QUENLORE_SERVER_URL)");
  if (!is_http_url(*server_url)) return ql_core::fail("server_url must be an http(s) URL");
  out.server_url = std::move(*server_url);

  take_enrollment_token(file, args, out);

  out.concurrency = args.concurrency.value_or(file.concurrency.value_or(2));
  if (out.concurrency == 0) return ql_core::fail("concurrency must be at least 1");

  if (args.explore || file.explore.value_or(false)) {
    out.explore_sessions = args.explore_sessions.value_or(file.explore_sessions.value_or(2));
    if (out.explore_sessions == 0) return ql_core::fail("explore_sessions must be at least 1");
  }

  auto desktop_user = either(std::move(args.desktop_user), std::move(file.desktop_user));
  if (desktop_user && !is_blank(*desktop_user)) out.desktop_user = std::move(desktop_user);

  if (args.desktop_apps) {
    std::string_view rest = *args.desktop_apps;
    for (;;) {
      const auto comma = rest.find(',');
      auto piece = ql_core::trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) out.desktop_apps.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else {
    out.desktop_apps = std::move(file.desktop_apps);
  }
  if (out.desktop_user && out.desktop_apps.empty())
    return ql_core::fail(
        "desktop_user is set but desktop_apps lists no app (names from `quenlore-agent desktop "
        "apps`, or \"*\")");

  // The service starts in another folder than whoever wrote agent.toml, and a runner started
  // elsewhere would take another folder for its state: another identity, with no lock between.
  if (!args.state_dir && file.state_dir && !file.state_dir->is_absolute())
    return ql_core::failf("state_dir {} in the config file is not an absolute path: give the full path of the folder",
                          ql_core::log_path(*file.state_dir));
  out.state_dir = either(std::move(args.state_dir), std::move(file.state_dir))
                      .value_or(default_data_dir());
  out.chromium = either(std::move(args.chromium), std::move(file.chromium));
  out.client_cert = either(std::move(args.client_cert), std::move(file.client_cert));
  out.client_key = either(std::move(args.client_key), std::move(file.client_key));
  out.ca_cert = either(std::move(args.ca_cert), std::move(file.ca_cert));
  out.no_sandbox = args.no_sandbox || file.no_sandbox.value_or(false);
  out.chromium_args = std::move(file.chromium_args);
  return out;
}

ql_core::Result<ServiceConfig> load_run_config(RunArgs args) {
  FileConfig file;
  if (args.config) {
    auto read = read_config_file(*args.config);
    if (!read) return std::unexpected(std::move(read.error()));
    file = std::move(*read);
  } else {
    const auto path = default_config_path();
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (!ec) {
      auto read = read_config_file(path);
      if (!read) return std::unexpected(std::move(read.error()));
      file = std::move(*read);
    }
  }
  return validate_config(std::move(file), std::move(args));
}

ql_core::Result<ServiceConfig> load_config_file(const std::optional<std::filesystem::path>& path) {
  auto file = read_config_file(path.value_or(default_config_path()));
  if (!file) return std::unexpected(std::move(file.error()));
  return validate_config(std::move(*file), RunArgs{});
}

}  // namespace quenlore_agent
