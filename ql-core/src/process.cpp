/*
 * Moves ownership of descriptors and child processes between objects, and reads the environment,
 * if wanted with chosen variables left out. A moved-from ChildProcess keeps no pid, so one object
 * at a time stands for the child. The environment functions walk the platform's list of entries
 * and leave name comparison to the platform too, so case rules follow the system.
 */
#include "ql_core/process.h"

#include <set>

#include "process_platform.h"

namespace ql_core {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(std::exchange(other.group_, false)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      exit_fd_(std::move(other.exit_fd_)),
      job_(std::move(other.job_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The old child has to be given up first: once pid_ and the descriptors are overwritten,
    // nothing here could reach it again.
    reset_all();
    pid_ = std::exchange(other.pid_, -1);
    group_ = std::exchange(other.group_, false);
    reaped_ = std::exchange(other.reaped_, false);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    exit_fd_ = std::move(other.exit_fd_);
    job_ = std::move(other.job_);
  }
  return *this;
}

std::optional<std::string> environment_variable(std::string_view name) {
  for (const auto& text : detail::environment_entries()) {
    std::string_view entry(text);
    const auto eq = entry.find('=');
    // Entries whose name would be empty are skipped; Windows lists per-drive directories under
    // names such as =C:.
    if (eq == std::string_view::npos || eq == 0) continue;
    // Only the first equals sign splits, so A=b=c yields the value b=c.
    if (detail::same_variable(entry.substr(0, eq), name)) return std::string(entry.substr(eq + 1));
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> environment_without(
    const std::vector<std::string>& names, const std::vector<std::string>& prefixes) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  for (const auto& text : detail::environment_entries()) {
    std::string_view entry(text);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key(entry.substr(0, eq));
    bool drop = false;
    for (const auto& n : names) drop = drop || detail::same_variable(key, n);
    for (const auto& p : prefixes) drop = drop || detail::variable_starts_with(key, p);
    // The first entry of a repeated name wins, as in environment_variable. The test for drop comes
    // first, so dropped names never enter seen.
    if (drop || !seen.insert(key).second) continue;
    out.emplace_back(std::move(key), std::string(entry.substr(eq + 1)));
  }
  return out;
}

// Matched whole, while kSecretVariablePrefixes matches by beginning; a variable that neither list
// covers passes through to the caller.
const std::vector<std::string> kSecretVariables = {"QUENLORE_AGENT_TOKEN", "QUENLORE_ENROLLMENT_TOKEN",
                                                  "QUENLORE_PAIRING_CODE", "QUENLORE_DESKTOP_PASSWORD"};
const std::vector<std::string> kSecretVariablePrefixes = {"QUENLORE_SECRET_"};

std::vector<std::pair<std::string, std::string>> environment_without_secrets() {
  return environment_without(kSecretVariables, kSecretVariablePrefixes);
}

}  // namespace ql_core
