// The simulated registry: registry.json under the root,
//   {"HKEY_LOCAL_MACHINE": {"<key as first written>": {"<value>": {"type": "REG_SZ", "data": "..."}}}}
// Key and value names compare with ASCII letters folded, as the registry does.
#include "ql_winapi/registry.h"

#include <nlohmann/json.hpp>

#include "ql_winapi/os_error.h"
#include "ql_winapi/sessions.h"
#include "sim/store.h"

namespace ql_winapi {

namespace {

// Any root other than LocalMachine maps to HKEY_CURRENT_USER, so a new enumerator would land there
// silently.
const char* hive(RegistryRoot root) {
  return root == RegistryRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// The member of `object` whose name folds to the same text, or end().
nlohmann::json::iterator find_folded(nlohmann::json& object, std::string_view name) {
  // Fold the wanted name once, then compare it with each stored name, so the first entry that
  // folds alike wins.
  const auto want = sim::ascii_folded(name);
  for (auto it = object.begin(); it != object.end(); ++it)
    if (sim::ascii_folded(it.key()) == want) return it;
  return object.end();
}

// Only HKEY_LOCAL_MACHINE writes need an elevated token. A failed token lookup counts as not
// elevated, so the caller gets access denied instead of the lookup's own error.
ql_core::Status writable(RegistryRoot root) {
  if (root != RegistryRoot::LocalMachine) return {};
  auto elevated = token_elevated();
  if (!elevated || !*elevated) return fail_os(win32::kAccessDenied);
  return {};
}

}  // namespace

ql_core::Status set_string_value(RegistryRoot root, std::string_view key, std::string_view name,
                                 std::string_view text) {
  if (auto ok = writable(root); !ok) return ok;
  return sim::update_file("registry.json", [&](nlohmann::json& doc) {
    // operator[] adds a missing hive as null, so the object test below covers both an absent hive
    // and one of the wrong type.
    auto& keys = doc[hive(root)];
    if (!keys.is_object()) keys = nlohmann::json::object();
    auto k = find_folded(keys, key);
    // A new key keeps the caller's spelling. Writing "Software\App" and later "SOFTWARE\APP"
    // therefore fills one entry, under the first spelling.
    if (k == keys.end()) k = keys.emplace(std::string(key), nlohmann::json::object()).first;
    if (!k->is_object()) *k = nlohmann::json::object();
    auto v = find_folded(*k, name);
    nlohmann::json value{{"type", "REG_SZ"}, {"data", std::string(text)}};
    if (v == k->end()) (*k)[std::string(name)] = std::move(value);
    else *v = std::move(value);
    return true;
  });
}

ql_core::Status delete_value(RegistryRoot root, std::string_view key, std::string_view name) {
  if (auto ok = writable(root); !ok) return ok;
  // Carries "not found" out of the callback: returning false there makes update_file skip the
  // write and still report success, so both statuses have to be looked at, the stored one first.
  ql_core::Status result;
  auto stored = sim::update_file("registry.json", [&](nlohmann::json& doc) {
    auto& keys = doc[hive(root)];
    if (!keys.is_object()) keys = nlohmann::json::object();
    auto k = find_folded(keys, key);
    if (k == keys.end() || !k->is_object()) {
      result = fail_os(win32::kFileNotFound);
      return false;
    }
    auto v = find_folded(*k, name);
    if (v == k->end()) {
      result = fail_os(win32::kFileNotFound);
      return false;
    }
    k->erase(v);
    return true;
  });
  if (!stored) return stored;
  return result;
}

ql_core::Result<std::optional<std::string>> string_value(RegistryRoot root, std::string_view key,
                                                         std::string_view name) {
  auto doc = sim::read_file("registry.json");
  // The document is this call's own copy, so a hive added by operator[] never reaches the file.
  auto& keys = doc[hive(root)];
  if (!keys.is_object()) return std::nullopt;
  auto k = find_folded(keys, key);
  if (k == keys.end() || !k->is_object()) return std::nullopt;
  auto v = find_folded(*k, name);
  if (v == k->end() || !v->is_object() || !v->contains("data") || !(*v)["data"].is_string())
    return std::nullopt;
  return (*v)["data"].get<std::string>();
}

}  // namespace ql_winapi
