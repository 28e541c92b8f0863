// Command lines as Windows programs read them: the quoting we write and the splitting of
// CommandLineToArgvW, the same on every build.
#include "ql_winapi/process.h"

namespace ql_winapi {

std::string quote_command_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') out.append(backslashes * 2 + 1, '\\');
    else out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quote_command_arg(program);
  for (const auto& a : args) {
    line += ' ';
    line += quote_command_arg(a);
  }
  return line;
}

std::optional<std::vector<std::string>> command_line_to_argv(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<std::string> out;
  std::size_t i = 0;
  // The program name knows no escapes: it ends at the next quote, or at the next blank.
  std::string first;
  if (s[0] == '"') {
    for (i = 1; i < s.size() && s[i] != '"'; ++i) first += s[i];
    if (i < s.size()) ++i;
  } else {
    for (; i < s.size() && !blank(s[i]); ++i) first += s[i];
  }
  out.push_back(std::move(first));
  while (i < s.size() && blank(s[i])) ++i;
  if (i >= s.size()) return out;

  std::string cur;
  bool in_arg = true;
  int quotes = 0;  // 1 inside a quoted part
  std::size_t backslashes = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (blank(c) && quotes == 0) {
      out.push_back(std::move(cur));
      cur.clear();
      while (i < s.size() && blank(s[i])) ++i;
      in_arg = i < s.size();
      backslashes = 0;
    } else if (c == '\\') {
      cur += c;
      ++backslashes;
      ++i;
    } else if (c == '"') {
      // Half the backslashes before a quote are kept (erased from the end: a resize here has
      // GCC 12 warn of a bound it cannot see is small at a link-time optimised link).
      const auto kept = static_cast<std::ptrdiff_t>(backslashes / 2);
      if (backslashes % 2 == 0) {
        cur.erase(cur.end() - kept, cur.end());
        ++quotes;
      } else {
        cur.erase(cur.end() - kept - 1, cur.end());
        cur += '"';
      }
      ++i;
      backslashes = 0;
      // Each third quote of a run is a literal one.
      while (i < s.size() && s[i] == '"') {
        if (++quotes == 3) {
          cur += '"';
          quotes = 0;
        }
        ++i;
      }
      if (quotes == 2) quotes = 0;
    } else {
      backslashes = 0;
      cur += c;
      ++i;
    }
  }
  if (in_arg) out.push_back(std::move(cur));
  return out;
}

}  // namespace ql_winapi
