// The simulated computer's accounts and its token. accounts.json under the root lists them:
//   {"accounts": [{"name": "alice", "domain": "CORP", "password_sha256": "<hex>"}]}
// Only a digest of each password is kept. Whether the process is elevated is computer.json's
// "elevated".
#include <string>

#include "ql_core/sha256.h"
#include "ql_winapi/os_error.h"
#include "ql_winapi/sessions.h"
#include "sim/store.h"

namespace ql_winapi {

namespace {

bool equal_folded(std::string_view a, std::string_view b) { return sim::ascii_folded(a) == sim::ascii_folded(b); }

std::string member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The account a name and domain give: the name must match, the domain too when one is given.
const nlohmann::json* find_account(const nlohmann::json& doc, std::string_view user, std::string_view domain) {
  auto it = doc.find("accounts");
  if (it == doc.end() || !it->is_array()) return nullptr;
  for (const auto& a : *it) {
    if (!a.is_object() || !equal_folded(member(a, "name"), user)) continue;
    if (!domain.empty() && domain != "." && !equal_folded(member(a, "domain"), domain)) continue;
    return &a;
  }
  return nullptr;
}

}  // namespace

ql_core::Result<bool> token_elevated() {
  auto settings = sim::computer_settings();
  auto it = settings.find("elevated");
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

ql_core::Result<std::string> lookup_account_domain(std::string_view name) {
  std::string_view user = name, domain;
  if (auto slash = name.rfind('\\'); slash != std::string_view::npos) {
    domain = name.substr(0, slash);
    user = name.substr(slash + 1);
  }
  if (user.empty()) return fail_os(win32::kNoneMapped);
  auto doc = sim::read_file("accounts.json");
  const auto* account = find_account(doc, user, domain);
  if (!account) return fail_os(win32::kNoneMapped);
  return member(*account, "domain");
}

ql_core::Status logon_user(std::string_view user, std::string_view domain, std::string_view password) {
  auto doc = sim::read_file("accounts.json");
  const auto* account = find_account(doc, user, domain);
  if (!account || member(*account, "password_sha256") != ql_core::sha256_hex(password))
    return fail_os(win32::kLogonFailure);
  return {};
}

}  // namespace ql_winapi
