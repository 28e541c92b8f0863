#include "ql_core/log.h"

#include <mutex>

#include <spdlog/sinks/null_sink.h>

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

}  // namespace ql_core
