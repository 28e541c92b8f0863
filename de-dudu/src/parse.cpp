#include "de_dudu/parse.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "text_util.h"
#include "toml_lex.h"

namespace de_dudu {
namespace {

using ql_core::SpecList;
using ql_core::SpecTable;
using ql_core::SpecValue;

// The TOML reader builds and frees its tree recursively, so a document of thousands of nested
// dotted keys would exhaust the stack before the depth limit is ever checked. This scan
// bounds the nesting from above (header segments count twice, as each may be an array
// element) and finds the first top-level statement where even half of that bound exceeds the
// depth limit: it gives that statement's start, or nothing. It only follows well-formed text;
// at the first thing it does not understand it stops and leaves the judgement to the reader,
// which also stops there. It is lenient about what it skips, so the text in front of the
// statement it finds still has to pass the reader.
std::optional<std::size_t> surely_too_deep(std::string_view text) {
  constexpr std::size_t kBound = 2 * kMaxSpecDepth;
  detail::Lexer lx{text};
  lx.skip_byte_order_mark();
  struct Frame {
    bool table;
    std::size_t depth;
  };
  std::vector<Frame> stack;
  std::size_t header = 0;
  std::size_t statement = 0;  // start of the current top-level statement

  // After a complete value: false when the text stops making sense.
  auto after_value = [&]() -> bool {
    if (stack.empty()) {
      lx.skip_to_eol();
      return true;
    }
    if (stack.back().table)
      lx.skip_ws();
    else
      lx.skip_blank();
    if (lx.peek() == ',') {
      ++lx.pos;
      return true;
    }
    return lx.peek() == (stack.back().table ? '}' : ']');
  };
  // At the closing bracket or brace of the innermost container.
  auto close = [&]() -> bool {
    ++lx.pos;
    stack.pop_back();
    return after_value();
  };
  // `key =` up to the value: the key's number of segments, or 0 when the text is not that.
  auto key_and_equals = [&]() -> std::size_t {
    std::size_t c = lx.key_chain();
    if (c == 0) return 0;
    lx.skip_ws();
    if (lx.peek() != '=') return 0;
    ++lx.pos;
    lx.skip_ws();
    return c;
  };
  // A value at `depth`: containers are opened, anything else is skipped whole.
  auto value = [&](std::size_t depth) -> bool {
    char c = lx.peek();
    if (c == '{' || c == '[') {
      ++lx.pos;
      stack.push_back({c == '{', depth});
      return true;
    }
    if (c == '"' || c == '\'') {
      if (!lx.skip_string()) return false;
    } else if (!lx.skip_bare_value()) {
      return false;
    }
    return after_value();
  };

  for (;;) {
    if (stack.empty()) {
      lx.skip_blank();
      if (lx.eof()) return std::nullopt;
      statement = lx.pos;
      if (lx.peek() == '[') {
        bool array = lx.peek(1) == '[';
        lx.pos += array ? 2 : 1;
        std::size_t c = lx.key_chain();
        if (c == 0) return std::nullopt;
        header = 2 * c + (array ? 1 : 0);
        if (header > kBound) return statement;
        lx.skip_to_eol();
        continue;
      }
      std::size_t c = key_and_equals();
      if (c == 0) return std::nullopt;
      if (header + c > kBound) return statement;
      if (!value(header + c)) return std::nullopt;
      continue;
    }
    Frame f = stack.back();
    if (f.table) {
      lx.skip_ws();
      if (lx.peek() == '}') {
        if (!close()) return std::nullopt;
        continue;
      }
      std::size_t c = key_and_equals();
      if (c == 0) return std::nullopt;
      if (f.depth + c > kBound) return statement;
      if (!value(f.depth + c)) return std::nullopt;
    } else {
      lx.skip_blank();
      if (lx.peek() == ']') {
        if (!close()) return std::nullopt;
        continue;
      }
      if (f.depth + 1 > kBound) return statement;
      if (!value(f.depth + 1)) return std::nullopt;
    }
  }
}

ReadError limit_error(std::string message) { return ReadError{std::move(message), std::nullopt}; }
// A value past a limit is reported at the line it starts on, so that it can be found.
ReadError limit_error(std::string message, const toml::node& at) {
  ReadError err = limit_error(std::move(message));
  if (at.source().begin) err.line = static_cast<std::uint32_t>(at.source().begin.line);
  return err;
}

// The reader finds a one-line string that runs into the end of its line at the line feed, a
// control character, and says so; say what it is instead.
void name_unterminated_string(std::string_view text, ReadError& err) {
  const std::string& m = err.message;
  if (!err.line || !m.starts_with("Error while parsing ") ||
      m.find("control characters other than TAB") == std::string::npos)
    return;
  std::size_t begin = 0;
  for (std::uint32_t l = 1; l < *err.line && begin != std::string_view::npos; ++l) {
    begin = text.find('\n', begin);
    if (begin != std::string_view::npos) ++begin;
  }
  if (begin == std::string_view::npos) return;
  const std::size_t end = text.find('\n', begin);
  if (end == std::string_view::npos) return;
  std::string_view line = text.substr(begin, end - begin);
  if (line.ends_with('\r')) line.remove_suffix(1);
  for (char c : line)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return;  // the reader meant this one
  err.message = m.substr(0, m.find(": ") + 2) + "unterminated string: the line ends before its closing quote";
}

// The TOML reader's tree, or its short message with the line of the error.
std::expected<toml::table, ReadError> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    ReadError err{std::string(e.description()), std::nullopt};
    if (e.source().begin) err.line = static_cast<std::uint32_t>(e.source().begin.line);
    name_unterminated_string(text, err);
    return std::unexpected(std::move(err));
  } catch (const std::exception& e) {
    return std::unexpected(ReadError{e.what(), std::nullopt});
  }
}

struct Converter {
  std::size_t keys = 0;

  std::expected<SpecValue, ReadError> convert(const toml::node& node, std::size_t depth) {
    if (depth > kMaxSpecDepth) return std::unexpected(limit_error(fmt::format("nesting deeper than {}", kMaxSpecDepth)));
    switch (node.type()) {
      case toml::node_type::string: {
        const std::string& s = node.as_string()->get();
        if (s.size() > kMaxSpecStringBytes)
          return std::unexpected(
              limit_error(fmt::format("string of {} bytes, the limit is {}", s.size(), kMaxSpecStringBytes), node));
        return SpecValue(s);
      }
      case toml::node_type::integer:
        return SpecValue::integer(node.as_integer()->get());
      case toml::node_type::floating_point: {
        double d = node.as_floating_point()->get();
        if (!std::isfinite(d)) return std::unexpected(limit_error("nan and inf are not allowed", node));
        return SpecValue(d);
      }
      case toml::node_type::boolean:
        return SpecValue(node.as_boolean()->get());
      case toml::node_type::date:
      case toml::node_type::time:
      case toml::node_type::date_time: {
        std::ostringstream out;
        if (auto* d = node.as_date())
          out << d->get();
        else if (auto* t = node.as_time())
          out << t->get();
        else if (auto* dt = node.as_date_time())
          out << dt->get();
        return std::unexpected(
            limit_error(fmt::format("datetime {} is not supported; quote it as a string", out.str()), node));
      }
      case toml::node_type::array: {
        SpecList list;
        const auto& arr = *node.as_array();
        list.reserve(arr.size());
        for (const auto& element : arr) {
          auto v = convert(element, depth + 1);
          if (!v) return v;
          list.push_back(std::move(*v));
        }
        return SpecValue(std::move(list));
      }
      case toml::node_type::table: {
        // Entries in ascending byte order of their keys, whatever the reader's own order.
        std::vector<std::pair<std::string_view, const toml::node*>> entries;
        for (const auto& [k, v] : *node.as_table()) entries.emplace_back(k.str(), &v);
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        SpecTable table;
        for (const auto& [k, v] : entries) {
          if (++keys > kMaxSpecTableEntries)
            return std::unexpected(limit_error(fmt::format("more than {} keys", kMaxSpecTableEntries)));
          auto converted = convert(*v, depth + 1);
          if (!converted) return converted;
          table.emplace_hint(table.end(), std::string(k), std::move(*converted));
        }
        return SpecValue(std::move(table));
      }
      case toml::node_type::none:
        break;
    }
    return SpecValue();
  }
};

}  // namespace

std::expected<SpecValue, ReadError> parse_spec_text(std::string_view text) {
  if (text.size() > kMaxSpecTextBytes)
    return std::unexpected(
        limit_error(fmt::format("file is {} bytes, the limit is {}", text.size(), kMaxSpecTextBytes)));
  // A TOML text is UTF-8 throughout. The reader checks this too, but reports bytes it has
  // read ahead against an earlier line.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    if (detail::decode_utf8(text, pos) == detail::kInvalid) {
      auto line = static_cast<std::uint32_t>(1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
      return std::unexpected(ReadError{"Encountered invalid utf-8 sequence", line});
    }
  }
  if (auto deep = surely_too_deep(text)) {
    // A syntax error in front of the deep statement is the first fault of the text.
    if (auto before = parse_toml(text.substr(0, *deep)); !before) return std::unexpected(std::move(before.error()));
    return std::unexpected(limit_error(fmt::format("nesting deeper than {}", kMaxSpecDepth)));
  }
  auto root = parse_toml(text);
  if (!root) return std::unexpected(std::move(root.error()));
  Converter conv;
  return conv.convert(*root, 0);
}

}  // namespace de_dudu
