#include "de_dudu/objects.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "objects_internal.h"
#include "ql_core/json_reader.h"
#include "ql_core/text.h"
#include "record.h"

namespace de_dudu {

using detail::Read;
using detail::RecordShape;
using ql_core::PathSegment;
using ql_core::SpecList;
using ql_core::SpecTable;
namespace jr = ql_core::json_reader;

std::string RecordError::shown() const {
  if (path.empty()) return message;
  return ql_core::show_path(path) + ": " + message;
}

namespace {

constexpr std::array<std::string_view, 8> kJourneyFields = {"interval", "timeout", "selector", "browser",
                                                            "desktop",  "secrets", "script",   "evidence"};
constexpr std::array<bool, 8> kJourneyRequired = {true, true, true, false, false, false, true, false};
constexpr std::array<std::string_view, 3> kBrowserFields = {"startUrl", "allowHosts", "viewport"};
constexpr std::array<bool, 3> kBrowserRequired = {true, false, false};
constexpr std::array<std::string_view, 2> kViewportFields = {"width", "height"};
constexpr std::array<bool, 2> kViewportRequired = {true, true};
constexpr std::array<std::string_view, 1> kDesktopFields = {"app"};
constexpr std::array<std::string_view, 1> kSecretRefFields = {"secretRef"};
constexpr std::array<bool, 1> kOneRequired = {true};
constexpr std::array<std::string_view, 4> kMetadataFields = {"name", "owner", "description", "labels"};
constexpr std::array<bool, 4> kMetadataRequired = {true, true, false, false};

const RecordShape kJourneyShape{"Journey", kJourneyFields, kJourneyRequired};
const RecordShape kBrowserShape{"Browser", kBrowserFields, kBrowserRequired};
const RecordShape kViewportShape{"Viewport", kViewportFields, kViewportRequired};
const RecordShape kDesktopShape{"Desktop", kDesktopFields, kOneRequired};
const RecordShape kSecretRefShape{"SecretRef", kSecretRefFields, kOneRequired};
const RecordShape kMetadataShape{"Metadata", kMetadataFields, kMetadataRequired};

// Assigns a successful read to `slot`; passes a failure on.
template <typename T>
Read<void> assign(Read<T> r, T& slot) {
  if (!r) return std::unexpected(std::move(r.error()));
  slot = std::move(*r);
  return {};
}
template <typename T>
Read<void> assign(Read<T> r, std::optional<T>& slot) {
  if (!r) return std::unexpected(std::move(r.error()));
  slot = std::move(*r);
  return {};
}

Read<Viewport> read_viewport(const SpecValue& value) {
  Viewport out;
  auto r = detail::read_record(value, kViewportShape, [&](std::size_t i, const SpecValue& v) -> Read<void> {
    return assign(detail::read_u32(v), i == 0 ? out.width : out.height);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<Browser> read_browser(const SpecValue& value) {
  Browser out;
  auto r = detail::read_record(value, kBrowserShape, [&](std::size_t i, const SpecValue& v) -> Read<void> {
    switch (i) {
      case 0:
        return assign(detail::read_text(v), out.start_url);
      case 1:
        return assign(detail::read_text_list(v), out.allow_hosts);
      default:
        return assign(read_viewport(v), out.viewport);
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<Desktop> read_desktop(const SpecValue& value) {
  Desktop out;
  auto r = detail::read_record(value, kDesktopShape, [&](std::size_t, const SpecValue& v) -> Read<void> {
    return assign(detail::read_text(v), out.app);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<SecretRef> read_secret_ref(const SpecValue& value) {
  SecretRef out;
  auto r = detail::read_record(value, kSecretRefShape, [&](std::size_t, const SpecValue& v) -> Read<void> {
    return assign(detail::read_text(v), out.secret_ref);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<Metadata> read_metadata(const SpecValue& value) {
  Metadata out;
  auto r = detail::read_record(value, kMetadataShape, [&](std::size_t i, const SpecValue& v) -> Read<void> {
    switch (i) {
      case 0:
        return assign(detail::read_text(v), out.name);
      case 1:
        return assign(detail::read_text(v), out.owner);
      case 2:
        return assign(detail::read_text(v), out.description);
      default:
        return assign(detail::read_text_map(v), out.labels);
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

std::expected<Journey, RecordError> deserialize_journey(const SpecValue& spec) {
  Journey out;
  auto r = detail::read_record(spec, kJourneyShape, [&](std::size_t i, const SpecValue& v) -> Read<void> {
    switch (i) {
      case 0:
        return assign(detail::read_text(v), out.interval);
      case 1:
        return assign(detail::read_text(v), out.timeout);
      case 2:
        return assign(detail::read_selector(v), out.selector);
      case 3:
        return assign(read_browser(v), out.browser);
      case 4:
        return assign(read_desktop(v), out.desktop);
      case 5:
        return assign(detail::read_map<SecretRef>(v, read_secret_ref), out.secrets);
      case 6:
        return assign(detail::read_text(v), out.script);
      default:
        return assign(detail::read_bool(v), out.evidence);
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

SpecValue serialize_viewport(const Viewport& viewport) {
  SpecTable t;
  t.emplace("width", SpecValue(static_cast<std::uint64_t>(viewport.width)));
  t.emplace("height", SpecValue(static_cast<std::uint64_t>(viewport.height)));
  return SpecValue(std::move(t));
}

SpecValue serialize_browser(const Browser& browser) {
  SpecTable t;
  t.emplace("startUrl", SpecValue(browser.start_url));
  SpecList hosts;
  for (const auto& h : browser.allow_hosts) hosts.emplace_back(h);
  t.emplace("allowHosts", SpecValue(std::move(hosts)));
  if (browser.viewport) t.emplace("viewport", serialize_viewport(*browser.viewport));
  return SpecValue(std::move(t));
}

SpecValue serialize_desktop(const Desktop& desktop) {
  SpecTable t;
  t.emplace("app", SpecValue(desktop.app));
  return SpecValue(std::move(t));
}

SpecValue serialize_secret_ref(const SecretRef& ref) {
  SpecTable t;
  t.emplace("secretRef", SpecValue(ref.secret_ref));
  return SpecValue(std::move(t));
}

SpecValue serialize_journey(const Journey& journey) {
  SpecTable t;
  t.emplace("interval", SpecValue(journey.interval));
  t.emplace("timeout", SpecValue(journey.timeout));
  t.emplace("selector", ql_core::selector_to_value(journey.selector));
  if (journey.browser) t.emplace("browser", serialize_browser(*journey.browser));
  if (journey.desktop) t.emplace("desktop", serialize_desktop(*journey.desktop));
  if (!journey.secrets.empty()) {
    SpecTable secrets;
    for (const auto& [name, ref] : journey.secrets) secrets.emplace(name, serialize_secret_ref(ref));
    t.emplace("secrets", SpecValue(std::move(secrets)));
  }
  t.emplace("script", SpecValue(journey.script));
  t.emplace("evidence", SpecValue(journey.evidence));
  return SpecValue(std::move(t));
}

SpecValue write_metadata(const Metadata& metadata) {
  SpecTable t;
  t.emplace("name", SpecValue(metadata.name));
  t.emplace("owner", SpecValue(metadata.owner));
  if (metadata.description) t.emplace("description", SpecValue(*metadata.description));
  if (!metadata.labels.empty()) {
    SpecTable labels;
    for (const auto& [k, v] : metadata.labels) labels.emplace(k, SpecValue(v));
    t.emplace("labels", SpecValue(std::move(labels)));
  }
  return SpecValue(std::move(t));
}

SpecValue spec_to_value(const SpecBody& body) {
  return std::visit([](const Journey& j) { return serialize_journey(j); }, body);
}

SpecValue object_to_value(const SpecObject& object) {
  SpecTable t;
  t.emplace("apiVersion", SpecValue("v1alpha1"));
  t.emplace("kind", SpecValue(std::string(ql_core::spec_kind_text(object.kind))));
  t.emplace("metadata", write_metadata(object.metadata));
  t.emplace("spec", spec_to_value(object.spec));
  return SpecValue(std::move(t));
}

namespace detail {

std::expected<SpecBody, BodyError> read_spec_body(SpecKind kind, std::string_view name, const SpecValue& spec) {
  (void)name;  // Settings documents choose their record by name.
  switch (kind) {
    case SpecKind::Journey: {
      auto j = deserialize_journey(spec);
      if (!j) return std::unexpected(BodyError{j.error().shown(), false});
      return SpecBody(std::move(*j));
    }
    // The bodies of the other kinds are not read by this build yet.
    case SpecKind::Layer:
    case SpecKind::Route:
    case SpecKind::Secret:
    case SpecKind::RolloutPolicy:
    case SpecKind::ApprovalPolicy:
    case SpecKind::Settings:
    case SpecKind::Placement:
    case SpecKind::Template:
    case SpecKind::Targets:
      break;
  }
  return std::unexpected(BodyError{unsupported_kind_message(kind), true});
}

std::string unsupported_kind_message(SpecKind kind) {
  return fmt::format("{} documents are not supported by this build", ql_core::spec_kind_text(kind));
}

std::expected<SpecObject, BodyError> read_object(const SpecValue& root) {
  auto schema = [](std::string m) { return std::unexpected(BodyError{std::move(m), false}); };
  const SpecTable* table = root.as_table();
  if (!table) return schema("document must be a table");
  for (const auto& [k, v] : *table)
    if (k != "apiVersion" && k != "kind" && k != "metadata" && k != "spec")
      return schema("unknown top-level key " + ql_core::quoted(k));

  auto version = table->find("apiVersion");
  if (version == table->end() || !version->second.is_string()) return schema("missing apiVersion");
  if (*version->second.as_string() != "v1alpha1")
    return schema("unsupported apiVersion " + ql_core::quoted(*version->second.as_string()) + ", expected " +
                  ql_core::quoted("v1alpha1"));

  auto kind_it = table->find("kind");
  if (kind_it == table->end() || !kind_it->second.is_string()) return schema("missing kind");
  auto kind = ql_core::spec_kind_from_name(*kind_it->second.as_string());
  if (!kind) return schema(kind.error().message());

  auto meta_it = table->find("metadata");
  if (meta_it == table->end()) return schema("missing [metadata]");
  auto metadata = read_metadata(meta_it->second);
  if (!metadata) return schema("metadata: " + metadata.error().message);

  static const SpecValue kEmptyTable{SpecTable{}};
  auto spec_it = table->find("spec");
  const SpecValue& spec = spec_it == table->end() ? kEmptyTable : spec_it->second;
  auto body = read_spec_body(*kind, metadata->name, spec);
  if (!body) {
    if (body.error().unsupported) return std::unexpected(std::move(body.error()));
    return schema("spec: " + body.error().message);
  }
  return SpecObject{*kind, std::move(*metadata), std::move(*body)};
}

}  // namespace detail

ql_core::Result<SpecBody> parse_spec_body(SpecKind kind, std::string_view name, const SpecValue& spec) {
  auto body = detail::read_spec_body(kind, name, spec);
  if (!body) return ql_core::fail(std::move(body.error().message));
  return std::move(*body);
}

ql_core::Result<SpecObject> parse_object(const SpecValue& root) {
  auto object = detail::read_object(root);
  if (!object) return ql_core::fail(std::move(object.error().message));
  return std::move(*object);
}

// Served journeys: JSON, read with the same record rules but without value paths.

ql_core::Result<Viewport> read_served_viewport(jr::Value value) {
  Viewport out;
  if (value.is_array()) {
    jr::SeqAccess seq(value, "Viewport", 2);
    for (std::size_t i = 0; i < 2; ++i) {
      auto element = seq.element(i);
      if (!element) return std::unexpected(seq.missing(i));
      auto n = jr::read_u32(*element);
      if (!n) return std::unexpected(std::move(n.error()));
      (i == 0 ? out.width : out.height) = *n;
    }
    if (auto done = seq.finish(); !done) return std::unexpected(std::move(done.error()));
    return out;
  }
  if (!value.is_object()) return std::unexpected(value.mismatch("struct Viewport"));
  std::array<bool, 2> given{};
  jr::MapAccess map(value);
  for (;;) {
    auto field = jr::next_field(map, kViewportFields);
    if (!field) return std::unexpected(std::move(field.error()));
    if (!*field) break;
    auto v = map.next_value();
    if (!v) return std::unexpected(std::move(v.error()));
    auto n = jr::read_u32(*v);
    if (!n) return std::unexpected(std::move(n.error()));
    (**field == 0 ? out.width : out.height) = *n;
    given[**field] = true;
  }
  for (std::size_t i = 0; i < 2; ++i)
    if (!given[i]) return ql_core::fail(jr::missing_field(kViewportFields[i]));
  return out;
}

ql_core::Result<Desktop> read_served_desktop(jr::Value value) {
  Desktop out;
  if (value.is_array()) {
    jr::SeqAccess seq(value, "Desktop", 1);
    auto app = seq.element(0);
    if (!app) return std::unexpected(seq.missing(0));
    auto s = jr::read_string(*app);
    if (!s) return std::unexpected(std::move(s.error()));
    out.app = std::move(*s);
    if (auto done = seq.finish(); !done) return std::unexpected(std::move(done.error()));
    return out;
  }
  if (!value.is_object()) return std::unexpected(value.mismatch("struct Desktop"));
  bool given = false;
  jr::MapAccess map(value);
  for (;;) {
    auto field = jr::next_field(map, kDesktopFields);
    if (!field) return std::unexpected(std::move(field.error()));
    if (!*field) break;
    auto v = map.next_value();
    if (!v) return std::unexpected(std::move(v.error()));
    auto s = jr::read_string(*v);
    if (!s) return std::unexpected(std::move(s.error()));
    out.app = std::move(*s);
    given = true;
  }
  if (!given) return ql_core::fail(jr::missing_field("app"));
  return out;
}

namespace {

enum class BrowserField { StartUrl, AllowHosts, Viewport };

// The key reader of a served browser target: the field the next key names, or nothing at the
// end of the object.
ql_core::Result<std::optional<BrowserField>> browser_field_id(jr::MapAccess& map) {
  auto field = jr::next_field(map, kBrowserFields);
  if (!field) return std::unexpected(std::move(field.error()));
  if (!*field) return std::optional<BrowserField>{};
  return std::optional<BrowserField>{static_cast<BrowserField>(**field)};
}

ql_core::Result<std::optional<Viewport>> served_optional_viewport(jr::Value value) {
  if (value.is_null()) return std::optional<Viewport>{};
  auto v = read_served_viewport(value);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<Viewport>{*v};
}

}  // namespace

ql_core::Result<Browser> read_served_browser(jr::Value value) {
  Browser out;
  if (value.is_array()) {
    jr::SeqAccess seq(value, "Browser", 3);
    auto url = seq.element(0);
    if (!url) return std::unexpected(seq.missing(0));
    auto s = jr::read_string(*url);
    if (!s) return std::unexpected(std::move(s.error()));
    out.start_url = std::move(*s);
    if (auto hosts = seq.element(1)) {
      auto h = jr::read_string_list(*hosts);
      if (!h) return std::unexpected(std::move(h.error()));
      out.allow_hosts = std::move(*h);
    }
    if (auto vp = seq.element(2)) {
      auto v = served_optional_viewport(*vp);
      if (!v) return std::unexpected(std::move(v.error()));
      out.viewport = *v;
    }
    if (auto done = seq.finish(); !done) return std::unexpected(std::move(done.error()));
    return out;
  }
  if (!value.is_object()) return std::unexpected(value.mismatch("struct Browser"));
  bool have_url = false;
  jr::MapAccess map(value);
  for (;;) {
    auto field = browser_field_id(map);
    if (!field) return std::unexpected(std::move(field.error()));
    if (!*field) break;
    switch (**field) {
      case BrowserField::StartUrl: {
        auto v = map.next_value();
        if (!v) return std::unexpected(std::move(v.error()));
        auto s = jr::read_string(*v);
        if (!s) return std::unexpected(std::move(s.error()));
        out.start_url = std::move(*s);
        have_url = true;
        break;
      }
      case BrowserField::AllowHosts: {
        auto h = jr::map_next_value(map);
        if (!h) return std::unexpected(std::move(h.error()));
        out.allow_hosts = std::move(*h);
        break;
      }
      case BrowserField::Viewport: {
        auto v = map.next_value();
        if (!v) return std::unexpected(std::move(v.error()));
        auto vp = served_optional_viewport(*v);
        if (!vp) return std::unexpected(std::move(vp.error()));
        out.viewport = *vp;
        break;
      }
    }
  }
  if (!have_url) return ql_core::fail(jr::missing_field("startUrl"));
  return out;
}

}  // namespace de_dudu
