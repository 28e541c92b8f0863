// Instances of layers and templates, and the key check of hand-read tables.
#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "de_dudu/objects.h"
#include "ql_core/text.h"

namespace de_dudu {

using ql_core::SpecTable;

namespace {

// forEach is not in this list, so parse_template_instances has to take it out of an entry before
// read_instance sees it.
constexpr std::array<std::string_view, 5> kInstanceKeys = {"ensure", "options", "merge", "raw", "notes"};

bool is_instance_key(std::string_view key) {
  return std::find(kInstanceKeys.begin(), kInstanceKeys.end(), key) != kInstanceKeys.end();
}

// Fields that are not given keep the defaults of Instance, and the first fault ends the read. The
// form of the key itself is not checked here.
ql_core::Result<Instance> read_instance(const std::string& key, const SpecValue& entry) {
  auto table = check_table_keys(entry, kInstanceKeys);
  // An unknown field may come from a header that was nested by mistake, so the whole entry goes
  // along for the hint.
  if (!table) return ql_core::fail(instance_entry_message(key, entry, table.error().message()));
  const std::string q = ql_core::quoted(key);
  Instance out;
  const SpecTable& t = **table;
  if (auto it = t.find("ensure"); it != t.end()) {
    const std::string* text = it->second.as_string();
    // A value that is not a string gives a null pointer, which has to be tested before the text is
    // compared.
    if (!text || (*text != "present" && *text != "absent"))
      return ql_core::fail(fmt::format("instances.{}.ensure must be \"present\" or \"absent\"", q));
    out.ensure = *text == "absent" ? Ensure::Absent : Ensure::Present;
  }
  if (auto it = t.find("options"); it != t.end()) {
    const SpecTable* options = it->second.as_table();
    if (!options) return ql_core::fail(fmt::format("instances.{}.options must be a table", q));
    out.options = *options;
  }
  if (auto it = t.find("merge"); it != t.end()) {
    const SpecTable* merge = it->second.as_table();
    if (!merge) return ql_core::fail(fmt::format("instances.{}.merge must be a table", q));
    for (const auto& [path, directive] : *merge) {
      const std::string* text = directive.as_string();
      if (!text || *text != "append")
        return ql_core::fail(
            fmt::format("instances.{}.merge.{}: the only directive is append", q, ql_core::quoted(path)));
      // The table key is itself a path: a.b = "append", with a.b as one quoted key, stores the
      // segments a and b. The spelling is not kept, and instances_to_value writes the path anew
      // with key_path_text.
      auto split = split_key_path(path);
      if (!split) return ql_core::fail(fmt::format("instances.{}.merge: {}", q, split.error().message()));
      out.merge.insert(std::move(*split));
    }
  }
  // Both fields follow one rule, so each name is paired with the address of its target. A missing
  // field leaves the target unset, which differs from an empty string: that one is stored and
  // written back.
  for (auto [name, slot] : {std::pair{"raw", &out.raw}, std::pair{"notes", &out.notes}}) {
    auto it = t.find(name);
    if (it == t.end()) continue;
    const std::string* text = it->second.as_string();
    if (!text) return ql_core::fail(fmt::format("instances.{}.{} must be a string", q, name));
    *slot = *text;
  }
  return out;
}

}  // namespace

// The result points into `value` and is not a copy, so `value` must outlive it. Only unknown keys
// are refused; whether a needed key is there is for the caller to test.
ql_core::Result<const SpecTable*> check_table_keys(const SpecValue& value, std::span<const std::string_view> allowed) {
  const SpecTable* table = value.as_table();
  if (!table) return ql_core::fail("expected a table");
  for (const auto& [key, v] : *table)
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      return ql_core::fail("unknown field " + ql_core::quoted(key));
  return table;
}

// Adds the quoted key that was probably meant. The header [spec.instances.inputs.cpu.host] arrives
// as key inputs with cpu inside and host inside that, and the hint becomes inputs.cpu.host.
std::string instance_entry_message(std::string_view key, const SpecValue& entry, std::string_view key_message) {
  const std::string plain = fmt::format("instances.{}: {}", ql_core::quoted(key), key_message);
  // A header such as [spec.instances.inputs.cpu] makes a table `inputs` holding `cpu`, where
  // one entry keyed "inputs.cpu" was meant.
  const SpecTable* table = entry.as_table();
  // A key with a dot in it was already written as one key, so the hint would not apply. The test
  // for an empty table protects the read of its first entry below.
  if (!table || table->empty() || key.find('.') != std::string_view::npos) return plain;
  const auto& [first, inner] = *table->begin();
  const SpecTable* inner_table = inner.as_table();
  if (!inner_table) return plain;
  std::string hint = fmt::format("{}.{}", key, first);
  // The first member that is no instance field is taken as the third part of the key. With only
  // fields such as options inside, the hint stays at two parts.
  for (const auto& [member, v] : *inner_table)
    if (!is_instance_key(member)) {
      hint += "." + member;
      break;
    }
  return fmt::format("{}; instance keys are one quoted key: [spec.instances.\"{}\"]", plain, hint);
}

// A null pointer stands for an absent table and gives no instances, while a value of another type
// is an error.
ql_core::Result<Instances> parse_instances(const SpecValue* value) {
  Instances out;
  if (!value) return out;
  const SpecTable* table = value->as_table();
  if (!table) return ql_core::fail("instances must be a table");
  for (const auto& [key, entry] : *table) {
    auto instance = read_instance(key, entry);
    if (!instance) return std::unexpected(std::move(instance.error()));
    // The hint only saves a search, as the entries arrive in the order of the source table.
    out.emplace_hint(out.end(), key, std::move(*instance));
  }
  return out;
}

// Works in two passes: the first strips and checks what is special to templates, the second gives
// the remaining plain entries to parse_instances. The two halves are joined again by key at the
// end.
ql_core::Result<TemplateInstances> parse_template_instances(const SpecValue* value) {
  TemplateInstances out;
  if (!value) return out;
  const SpecTable* table = value->as_table();
  if (!table) return ql_core::fail("instances must be a table");
  // Every entry loses its forEach and is checked for ensure and merge before any entry's keys
  // are read.
  SpecTable remaining;
  std::map<std::string, std::optional<ForEach>> for_each;
  for (const auto& [key, entry] : *table) {
    const SpecTable* t = entry.as_table();
    if (!t) return ql_core::fail(fmt::format("instances.{} must be a table", ql_core::quoted(key)));
    // A copy, because the source is const and forEach has to be removed from it.
    SpecTable rest = *t;
    // Creates an empty slot for every key, so the join at the end finds one even where no forEach
    // was given.
    std::optional<ForEach>& fe = for_each[key];
    if (auto it = rest.find("forEach"); it != rest.end()) {
      auto read = deserialize_for_each(it->second);
      if (!read) return ql_core::fail(fmt::format("instances.{}.forEach: {}", ql_core::quoted(key), read.error().shown()));
      fe = std::move(*read);
      rest.erase(it);
    }
    // read_instance would accept both fields, so they have to be refused before the entry is
    // passed on.
    for (const char* refused : {"ensure", "merge"})
      if (rest.contains(refused))
        return ql_core::fail(fmt::format("instances.{}: template instances take no {}", ql_core::quoted(key), refused));
    remaining.emplace_hint(remaining.end(), key, SpecValue(std::move(rest)));
  }
  const SpecValue rest_value(std::move(remaining));
  auto instances = parse_instances(&rest_value);
  if (!instances) return std::unexpected(std::move(instances.error()));
  for (auto& [key, instance] : *instances)
    out.emplace_hint(out.end(), key, TemplateInstance{std::move(instance), std::move(for_each[key])});
  return out;
}

// Writes the common fields through instances_to_value and then adds forEach to the entries that
// have one, so a change to the plain form reaches templates as well.
SpecValue template_instances_to_value(const TemplateInstances& instances) {
  Instances plain;
  for (const auto& [key, t] : instances) plain.emplace_hint(plain.end(), key, t.instance);
  SpecValue out = instances_to_value(plain);
  SpecTable& table = *out.as_table();
  for (const auto& [key, t] : instances) {
    if (!t.for_each) continue;
    // at() finds each key because instances_to_value writes an entry for every instance, even one
    // without content.
    if (SpecTable* entry = table.at(key).as_table()) entry->insert_or_assign("forEach", serialize_for_each(*t.for_each));
  }
  return out;
}

// Leaves out whatever equals the default: ensure when present, and empty options or merge. The
// entry itself is still written, as an empty table if need be, so that its key is not lost.
SpecValue instances_to_value(const Instances& instances) {
  SpecTable out;
  for (const auto& [key, instance] : instances) {
    SpecTable t;
    if (instance.ensure == Ensure::Absent) t.emplace("ensure", SpecValue("absent"));
    if (!instance.options.empty()) t.emplace("options", SpecValue(instance.options));
    if (!instance.merge.empty()) {
      SpecTable merge;
      for (const auto& path : instance.merge) merge.emplace(key_path_text(path), SpecValue("append"));
      t.emplace("merge", SpecValue(std::move(merge)));
    }
    if (instance.raw) t.emplace("raw", SpecValue(*instance.raw));
    if (instance.notes) t.emplace("notes", SpecValue(*instance.notes));
    out.emplace_hint(out.end(), key, SpecValue(std::move(t)));
  }
  return SpecValue(std::move(out));
}

}  // namespace de_dudu
