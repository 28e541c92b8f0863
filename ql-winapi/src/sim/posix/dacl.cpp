// On the simulated computer a DACL is recorded in security.json under the root (canonical
// path -> SDDL) and acted out by the folder's mode: the system and the administrators are the
// owner here, so a folder for them alone is a folder for its owner alone (0700).
#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "ql_winapi/os_error.h"
#include "ql_winapi/security.h"
#include "ql_winapi/sessions.h"
#include "sim/store.h"

namespace ql_winapi {

namespace {

// "D:" with flags, then one or more "(type;flags;rights;object;inherited object;sid)".
bool well_formed(std::string_view sddl) {
  if (!sddl.starts_with("D:")) return false;
  std::size_t pos = 2;
  while (pos < sddl.size() && sddl[pos] != '(') {
    if (sddl.substr(pos, 2) == "AI" || sddl.substr(pos, 2) == "AR") pos += 2;
    else if (sddl[pos] == 'P') pos += 1;
    else return false;
  }
  bool any = false;
  while (pos < sddl.size()) {
    if (sddl[pos] != '(') return false;
    auto close = sddl.find(')', pos);
    if (close == std::string_view::npos) return false;
    auto ace = sddl.substr(pos + 1, close - pos - 1);
    std::size_t fields = 1;
    for (char c : ace) fields += c == ';';
    if (fields != 6 || !(ace.starts_with("A;") || ace.starts_with("D;")) || ace.ends_with(";")) return false;
    any = true;
    pos = close + 1;
  }
  return any;
}

}  // namespace

ql_core::Result<SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl) {
  if (!well_formed(sddl)) return fail_os(win32::kInvalidSecurityDescriptor);
  return SecurityDescriptor{std::string(sddl)};
}

ql_core::Status protect_file_dacl(const std::filesystem::path& path, const SecurityDescriptor& descriptor) {
  auto elevated = token_elevated();
  if (!elevated || !*elevated) return fail_os(win32::kAccessDenied);
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail_os(win32::kFileNotFound);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return fail_os(win32::kFileNotFound);
  const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (::chmod(canonical.c_str(), mode) != 0) return fail_os(win32::kAccessDenied);
  return sim::update_file("security.json", [&](nlohmann::json& doc) {
    doc[canonical.string()] = descriptor.sddl;
    return true;
  });
}

std::optional<std::string> file_dacl(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  auto doc = sim::read_file("security.json");
  auto it = doc.find(canonical.string());
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace ql_winapi
