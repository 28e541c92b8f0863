/*
 * Keeps JSON documents in files under the root that several processes can share. A change locks a
 * neighbouring .lock file, loads the document, passes it to a callback and replaces the file by a
 * rename. The lock lasts until its descriptor goes out of scope, so these steps act as one. A
 * callback must therefore not update or read the same file through these functions, as it would
 * wait for itself.
 */
#include "sim/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "ql_core/process.h"
#include "sim/root.h"

namespace ql_winapi::sim {

namespace {

std::string errno_text() { return std::generic_category().message(errno); }

// The whole file, or nothing when it cannot be read.
nlohmann::json load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON gives a discarded value, which is no object and so becomes an
  // empty document.
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  return doc.is_object() ? doc : nlohmann::json::object();
}

ql_core::Result<ql_core::UniqueFd> lock(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // The data file cannot carry the lock itself, because each rename puts a new file in its place.
  ql_core::UniqueFd fd(::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return ql_core::fail(errno_text());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return ql_core::fail(errno_text());
  }
  return fd;
}

ql_core::Status store(const std::filesystem::path& path, const nlohmann::json& doc, unsigned mode) {
  const auto tmp = path.string() + ".tmp";
  const std::string text = doc.dump(2);
  ql_core::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return ql_core::fail(errno_text());
  ::fchmod(fd.get(), mode);
  std::size_t done = 0;
  while (done < text.size()) {
    auto n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = errno_text();
      ::unlink(tmp.c_str());
      return ql_core::fail(err);
    }
    // A write may take only part of the text, so the loop resumes after the bytes already written.
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so the final name does not come to refer to data still unwritten.
  if (::fsync(fd.get()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errno_text();
    ::unlink(tmp.c_str());
    return ql_core::fail(err);
  }
  return {};
}

}  // namespace

ql_core::Status update_file(const std::string& name, const std::function<bool(nlohmann::json&)>& change,
                            unsigned mode) {
  const auto path = root() / name;
  auto held = lock(path);
  if (!held) return std::unexpected(held.error());
  auto doc = load(path);
  if (!change(doc)) return {};
  return store(path, doc, mode);
}

nlohmann::json read_file(const std::string& name) {
  const auto path = root() / name;
  auto held = lock(path);
  return load(path);
}

nlohmann::json computer_settings() { return load(root() / "computer.json"); }

std::string ascii_folded(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace ql_winapi::sim
