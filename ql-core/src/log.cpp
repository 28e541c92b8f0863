#include "ql_core/log.h"

#include <cstdint>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>

#include "ql_core/file.h"
#include "ql_core/text.h"
#include "ql_core/utf8.h"

namespace ql_core {
namespace {
struct LogSetup {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::null_sink_mt>()};
  spdlog::level::level_enum level = spdlog::level::off;
};
LogSetup& setup() {
  static LogSetup s;
  return s;
}
}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  auto& s = setup();
  std::lock_guard lock(s.mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto made = std::make_shared<spdlog::logger>(target, s.sinks.begin(), s.sinks.end());
  made->set_level(s.level);
  spdlog::initialize_logger(made);
  // initialize_logger applies levels loaded from the environment, if any; keep ours otherwise.
  return made;
}

void install_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
  auto& s = setup();
  std::lock_guard lock(s.mutex);
  s.sinks = std::move(sinks);
  s.level = level;
  auto def = std::make_shared<spdlog::logger>("", s.sinks.begin(), s.sinks.end());
  def->set_level(level);
  spdlog::set_default_logger(def);
  // Loggers made later take the registry's level: make it ours too.
  spdlog::set_level(level);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    l->sinks() = s.sinks;
    l->set_level(level);
  });
}

namespace {

// What a log line shows of an outside text: at most `limit` bytes, cut before the character
// the limit falls in.
std::string_view shown_part(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string cut_note(std::string_view shown, std::string_view text) {
  return shown.size() < text.size() ? fmt::format("... ({} bytes in all)", text.size()) : std::string();
}

}  // namespace

std::string log_text(std::string_view text, std::size_t limit) {
  const std::string_view shown = shown_part(text, limit);
  std::string out;
  out.reserve(shown.size());
  std::size_t pos = 0;
  while (pos < shown.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(shown, pos);
    if (c == kInvalidUtf8) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(shown[start]));
      continue;
    }
    switch (c) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      out.append(shown.substr(start, pos - start));
  }
  return out + cut_note(shown, text);
}

std::string log_quoted(std::string_view text, std::size_t limit) {
  const std::string_view shown = shown_part(text, limit);
  return quoted(shown) + cut_note(shown, text);
}

namespace {

// A server URL given where a path belongs (a mistaken option or agent.toml value) may carry a
// password: its user info is covered as messages cover a server URL's, up to the last "@" since
// a password may hold an unencoded "/". A path with no scheme shows whole, "@" and all.
std::string without_password(const std::string& path) {
  const auto scheme_end = path.find("://");
  if (scheme_end == std::string::npos) return path;
  const auto start = scheme_end + 3;
  const auto at = path.rfind('@');
  if (at == std::string::npos || at < start) return path;
  return path.substr(0, start) + "***" + path.substr(at);
}

}  // namespace

std::string log_path(const std::string& utf8_path) {
  const std::string shown = without_password(utf8_path);
  return log_text(shown, shown.size());
}

std::string log_path(const std::filesystem::path& path) { return log_path(path_to_utf8(path)); }

}  // namespace ql_core
