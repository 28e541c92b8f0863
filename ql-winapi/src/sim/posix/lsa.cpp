// The simulated policy keeps its secrets in lsa/secrets.json under the root, a file only its
// owner may read in a folder only its owner may enter: {"<key>": "<data>"}.
#include "ql_winapi/lsa.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "ql_winapi/os_error.h"
#include "ql_winapi/sessions.h"
#include "sim/root.h"
#include "sim/store.h"

namespace ql_winapi {

namespace {

constexpr const char* kStore = "lsa/secrets.json";

ql_core::Status lsa_folder() {
  const auto dir = sim::root() / "lsa";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Setting the mode each time also closes a folder that already existed with wider access. It
  // fails when the folder couldn't be created, which covers the unread ec above.
  if (::chmod(dir.c_str(), 0700) != 0) return fail_os(win32::kAccessDenied);
  return {};
}

}  // namespace

// Being elevated is the only condition here. The requested access is merely recorded; the store
// and retrieve functions each test their own bit of it later.
ql_core::Result<LsaPolicy> open_lsa_policy(std::uint32_t access) {
  auto elevated = token_elevated();
  if (!elevated || !*elevated) return fail_os(win32::kAccessDenied);
  LsaPolicy policy;
  policy.access_ = access;
  return policy;
}

// No data deletes the key, while empty data is stored as an empty string.
ql_core::Status store_private_data(const LsaPolicy& policy, std::string_view key,
                                   std::optional<std::string_view> data) {
  if (!(policy.access() & kPolicyCreateSecret)) return fail_os(win32::kAccessDenied);
  if (auto ok = lsa_folder(); !ok) return ok;
  // Carries the callback's own outcome out: deleting an absent key sets it to not found, whereas a
  // failure of the update itself comes back in stored and takes precedence.
  ql_core::Status result;
  auto stored = sim::update_file(
      kStore,
      [&](nlohmann::json& doc) {
        if (data) {
          doc[std::string(key)] = std::string(*data);
          return true;
        }
        auto it = doc.find(std::string(key));
        if (it == doc.end()) {
          result = fail_os(win32::kFileNotFound);
          return false;
        }
        doc.erase(it);
        return true;
      },
      0600);
  if (!stored) return stored;
  return result;
}

ql_core::Result<std::optional<std::string>> retrieve_private_data(const LsaPolicy& policy, std::string_view key) {
  if (!(policy.access() & kPolicyGetPrivateInformation)) return fail_os(win32::kAccessDenied);
  auto doc = sim::read_file(kStore);
  auto it = doc.find(std::string(key));
  // An absent key, or an entry that isn't a string, is a success without a value, unlike deleting
  // an absent key.
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace ql_winapi
