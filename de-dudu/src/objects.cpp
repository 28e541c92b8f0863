/*
 * Reads spec documents into typed objects, writes them back as tables, and reads the served JSON
 * forms of journey targets. parse_object checks the outer keys through detail::read_object, which
 * passes the spec on to read_spec_body, where the kind picks a record reader or a hand-written
 * one. object_to_value goes the other way and lets the type held in the body pick the writer. The
 * served readers share the key lists of the record tables, so the order of fields in those tables
 * matters to them too. Faults come back as error values.
 */
#include "de_dudu/objects.h"

#include <array>
#include <cstdlib>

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

// A fault at the root has an empty path; without this case its message would begin with a bare
// colon.
std::string RecordError::shown() const {
  if (path.empty()) return message;
  return ql_core::show_path(path) + ": " + message;
}

namespace {

using detail::field;
using detail::nested;
using detail::RecordType;
using detail::required_field;

// The order of the fields is part of the contract: read_served_viewport takes key index 0 as width
// and the other as height, so swapping these lines would swap the served values.
const RecordType<Viewport> kViewport{"Viewport",
                                     {required_field("width", &Viewport::width, detail::read_u32),
                                      required_field("height", &Viewport::height, detail::read_u32)}};
// Keep the order in step with BrowserField, which is cast from the index of a key in this list.
const RecordType<Browser> kBrowser{"Browser",
                                   {required_field("startUrl", &Browser::start_url, detail::read_text),
                                    field("allowHosts", &Browser::allow_hosts, detail::read_text_list),
                                    field("viewport", &Browser::viewport, nested(kViewport))}};
const RecordType<Desktop> kDesktop{"Desktop", {required_field("app", &Desktop::app, detail::read_text)}};
const RecordType<SecretRef> kSecretRef{"SecretRef",
                                       {required_field("secretRef", &SecretRef::secret_ref, detail::read_text)}};
// Neither browser nor desktop is required, and the table sets no rule between them, so a journey
// with both or with neither passes this read.
const RecordType<Journey> kJourney{
    "Journey",
    {required_field("interval", &Journey::interval, detail::read_text),
     required_field("timeout", &Journey::timeout, detail::read_text),
     required_field("selector", &Journey::selector, detail::read_selector),
     field("browser", &Journey::browser, nested(kBrowser)),
     field("desktop", &Journey::desktop, nested(kDesktop)),
     field("secrets", &Journey::secrets,
           [](const SpecValue& v) { return detail::read_map<SecretRef>(v, nested(kSecretRef)); }),
     required_field("script", &Journey::script, detail::read_text),
     field("evidence", &Journey::evidence, detail::read_bool)}};
// These key names have to match the ones in write_metadata, or written metadata could not be read
// back.
const RecordType<Metadata> kMetadata{"Metadata",
                                     {required_field("name", &Metadata::name, detail::read_text),
                                      required_field("owner", &Metadata::owner, detail::read_text),
                                      field("description", &Metadata::description, detail::read_text),
                                      field("labels", &Metadata::labels, detail::read_text_map)}};

}  // namespace

// The error keeps path and message apart; read_spec_body joins them through RecordError::shown.
std::expected<Journey, RecordError> deserialize_journey(const SpecValue& spec) { return kJourney.read(spec); }

SpecValue serialize_viewport(const Viewport& viewport) {
  return detail::TableWriter().put("width", viewport.width).put("height", viewport.height).done();
}

// allowHosts is put without a test, whereas an unset viewport leaves no key at all.
SpecValue serialize_browser(const Browser& browser) {
  detail::TableWriter w;
  w.put("startUrl", browser.start_url).put("allowHosts", browser.allow_hosts);
  if (browser.viewport) w.put("viewport", serialize_viewport(*browser.viewport));
  return w.done();
}

SpecValue serialize_desktop(const Desktop& desktop) { return detail::TableWriter().put("app", desktop.app).done(); }

SpecValue serialize_secret_ref(const SecretRef& ref) {
  return detail::TableWriter().put("secretRef", ref.secret_ref).done();
}

// Optional parts are written only when they are set, and evidence is put even when it is false.
SpecValue serialize_journey(const Journey& journey) {
  detail::TableWriter w;
  w.put("interval", journey.interval).put("timeout", journey.timeout).put("selector", journey.selector);
  if (journey.browser) w.put("browser", serialize_browser(*journey.browser));
  if (journey.desktop) w.put("desktop", serialize_desktop(*journey.desktop));
  // With no secrets the key is left out, rather than written as an empty table.
  if (!journey.secrets.empty()) {
    SpecTable secrets;
    for (const auto& [name, ref] : journey.secrets) secrets.emplace(name, serialize_secret_ref(ref));
    w.put("secrets", SpecValue(std::move(secrets)));
  }
  return w.put("script", journey.script).put("evidence", journey.evidence).done();
}

SpecValue write_metadata(const Metadata& metadata) {
  return detail::TableWriter()
      .put("name", metadata.name)
      .put("owner", metadata.owner)
      .put_if("description", metadata.description)
      .put_unless_empty("labels", metadata.labels)
      .done();
}

// The held type alone picks the writer. A new alternative in SpecBody needs a lambda here, since
// std::visit has to compile for every one of them.
SpecValue spec_to_value(const SpecBody& body) {
  return std::visit(detail::Overloaded{
                        [](const LayerSpec& b) { return layer_to_value(b); },
                        [](const RouteSpec& b) { return route_to_value(b); },
                        [](const TemplateSpec& b) { return template_to_value(b); },
                        [](const Secret& b) { return serialize_secret(b); },
                        [](const Journey& b) { return serialize_journey(b); },
                        [](const RolloutPolicy& b) { return serialize_rollout_policy(b); },
                        [](const ApprovalPolicy& b) { return serialize_approval_policy(b); },
                        [](const SettingsSpec& b) { return serialize_settings(b); },
                        [](const Placement& b) { return serialize_placement(b); },
                        [](const Targets& b) { return serialize_targets(b); },
                    },
                    body);
}

// The kind text comes from object.kind but the spec from the type held in the body, so the two
// must agree for the result to be readable. read_object sets both from the same kind.
SpecValue object_to_value(const SpecObject& object) {
  SpecTable t;
  // Has to be the same text that read_object accepts, or no written object could be read back.
  t.emplace("apiVersion", SpecValue("v1alpha1"));
  t.emplace("kind", SpecValue(std::string(ql_core::spec_kind_text(object.kind))));
  t.emplace("metadata", write_metadata(object.metadata));
  t.emplace("spec", spec_to_value(object.spec));
  return SpecValue(std::move(t));
}

namespace detail {

namespace {

// The body a record reader gives, or its message ("path: message").
template <typename T>
std::expected<SpecBody, BodyError> body_of(std::expected<T, RecordError> record) {
  // BodyError holds only text, so the path of the fault has to be folded into the message here.
  if (!record) return std::unexpected(BodyError{record.error().shown()});
  // Names the alternative outright instead of leaving the choice to conversion.
  return SpecBody(std::in_place_type<T>, std::move(*record));
}

// The body a hand reader gives, or its message as it is.
template <typename T>
std::expected<SpecBody, BodyError> hand_read(ql_core::Result<T> body) {
  if (!body) return std::unexpected(BodyError{body.error().message()});
  return SpecBody(std::in_place_type<T>, std::move(*body));
}

}  // namespace

// The name is used for Settings alone; the other readers work from the spec by itself. Record
// readers go through body_of and hand-written ones through hand_read, because their error types
// differ.
std::expected<SpecBody, BodyError> read_spec_body(SpecKind kind, std::string_view name, const SpecValue& spec) {
  switch (kind) {
    case SpecKind::Secret:
      return body_of(deserialize_secret(spec));
    case SpecKind::Journey:
      return body_of(deserialize_journey(spec));
    case SpecKind::RolloutPolicy:
      return body_of(deserialize_rollout_policy(spec));
    case SpecKind::ApprovalPolicy:
      return body_of(deserialize_approval_policy(spec));
    case SpecKind::Settings:
      return body_of(deserialize_settings(name, spec));
    case SpecKind::Placement:
      return body_of(deserialize_placement(spec));
    case SpecKind::Targets:
      return body_of(deserialize_targets(spec));
    case SpecKind::Layer:
      return hand_read(parse_layer_spec(spec));
    case SpecKind::Route:
      return hand_read(parse_route_spec(spec));
    case SpecKind::Template:
      return hand_read(parse_template_spec(spec));
  }
  // Stops the program for a value outside the enumerators, where running off the end of the
  // function would be undefined behaviour. A new kind needs a case above, or it ends up here.
  std::abort();  // every kind is handled above
}

// Checks go from the outside in and stop at the first fault: top-level keys, apiVersion, kind,
// metadata, spec. Kind and metadata must come before the spec, whose reader needs both the kind
// and the name.
std::expected<SpecObject, BodyError> read_object(const SpecValue& root) {
  auto schema = [](std::string m) { return std::unexpected(BodyError{std::move(m)}); };
  const SpecTable* table = root.as_table();
  if (!table) return schema("document must be a table");
  // Runs before the lookups, so a misspelt key such as metdata is reported as unknown instead of
  // as a missing [metadata].
  for (const auto& [k, v] : *table)
    if (k != "apiVersion" && k != "kind" && k != "metadata" && k != "spec")
      return schema("unknown top-level key " + ql_core::quoted(k));

  auto version = table->find("apiVersion");
  // A value of another type, such as the number 1, counts as missing too. That also makes it
  // certain that as_string() below has a string to give.
  if (version == table->end() || !version->second.is_string()) return schema("missing apiVersion");
  // Tested before the kind, so a document of another version is told about its version even if its
  // kind is unknown as well.
  if (*version->second.as_string() != "v1alpha1")
    return schema("unsupported apiVersion " + ql_core::quoted(*version->second.as_string()) + ", expected " +
                  ql_core::quoted("v1alpha1"));

  auto kind_it = table->find("kind");
  if (kind_it == table->end() || !kind_it->second.is_string()) return schema("missing kind");
  auto kind = ql_core::spec_kind_from_name(*kind_it->second.as_string());
  if (!kind) return schema(kind.error().message());

  auto meta_it = table->find("metadata");
  if (meta_it == table->end()) return schema("missing [metadata]");
  auto metadata = kMetadata.read(meta_it->second);
  // Takes the message alone, without the path that shown() would put in front.
  if (!metadata) return schema("metadata: " + metadata.error().message);

  // Static, so that the reference below can bind to it and stay valid. A missing spec is read as
  // an empty table, which leaves it to the reader of the kind to name what is required: a journey
  // without one fails on its required fields.
  static const SpecValue kEmptyTable{SpecTable{}};
  auto spec_it = table->find("spec");
  const SpecValue& spec = spec_it == table->end() ? kEmptyTable : spec_it->second;
  auto body = read_spec_body(*kind, metadata->name, spec);
  if (!body) return schema("spec: " + body.error().message);
  // The metadata is moved only now, because read_spec_body was given a view of its name.
  return SpecObject{*kind, std::move(*metadata), std::move(*body)};
}

}  // namespace detail

// Reads a body without the outer document. The message has no "spec: " in front, as read_object is
// the one that adds it.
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
  // Takes two forms, an array such as [1280, 720] in field order or an object with named keys.
  // Both values are required in either form.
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
    // finish() can still refuse the array after both expected elements were read, so its result
    // must not be dropped.
    if (auto done = seq.finish(); !done) return std::unexpected(std::move(done.error()));
    return out;
  }
  if (!value.is_object()) return std::unexpected(value.mismatch("struct Viewport"));
  // Records which keys came, since the numbers in `out` cannot show whether they were given or are
  // still the initial ones. It is indexed like kViewport.keys().
  std::array<bool, 2> given{};
  jr::MapAccess map(value);
  for (;;) {
    // There are two layers to unwrap: the outer one holds an error, the inner one is empty at the
    // end of the object. Hence the double dereference for the index.
    auto field = jr::next_field(map, kViewport.keys());
    if (!field) return std::unexpected(std::move(field.error()));
    if (!*field) break;
    auto v = map.next_value();
    if (!v) return std::unexpected(std::move(v.error()));
    auto n = jr::read_u32(*v);
    if (!n) return std::unexpected(std::move(n.error()));
    (**field == 0 ? out.width : out.height) = *n;
    given[**field] = true;
  }
  // Missing keys are reported in table order, so an empty object names width first.
  for (std::size_t i = 0; i < 2; ++i)
    if (!given[i]) return ql_core::fail(jr::missing_field(kViewport.keys()[i]));
  return out;
}

// Accepts an array of one string or an object with the key app, and needs the value in both forms.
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
  // An empty out.app would not tell whether the key was given, so that is noted separately.
  bool given = false;
  jr::MapAccess map(value);
  for (;;) {
    // kDesktop has a single key, so a field found here must be app and its index is not looked at.
    // A second field in that table would need a branch in this loop.
    auto field = jr::next_field(map, kDesktop.keys());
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

// The enumerators follow the field order of kBrowser, because browser_field_id casts a key index
// straight to this type.
enum class BrowserField { StartUrl, AllowHosts, Viewport };

// The key reader of a served browser target: the field the next key names, or nothing at the
// end of the object.
ql_core::Result<std::optional<BrowserField>> browser_field_id(jr::MapAccess& map) {
  auto field = jr::next_field(map, kBrowser.keys());
  if (!field) return std::unexpected(std::move(field.error()));
  // An empty optional inside a successful result marks the end of the object, as distinct from a
  // failed read.
  if (!*field) return std::optional<BrowserField>{};
  // Index 1, for instance, is allowHosts in kBrowser and becomes AllowHosts. The compiler does not
  // check that the two lists agree.
  return std::optional<BrowserField>{static_cast<BrowserField>(**field)};
}

// An explicit null means the same as an absent viewport. Any other value has to be a full
// viewport.
ql_core::Result<std::optional<Viewport>> served_optional_viewport(jr::Value value) {
  if (value.is_null()) return std::optional<Viewport>{};
  auto v = read_served_viewport(value);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<Viewport>{*v};
}

}  // namespace

// Only the start URL is required. The array form goes by position, so a viewport can be given
// there only with an allowHosts element in front of it; the object form goes by key.
ql_core::Result<Browser> read_served_browser(jr::Value value) {
  Browser out;
  if (value.is_array()) {
    jr::SeqAccess seq(value, "Browser", 3);
    auto url = seq.element(0);
    if (!url) return std::unexpected(seq.missing(0));
    auto s = jr::read_string(*url);
    if (!s) return std::unexpected(std::move(s.error()));
    out.start_url = std::move(*s);
    // Unlike element 0, a missing element here is no error: an array of one element leaves the
    // hosts and the viewport at their defaults.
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
  // The one required key needs a flag; the other two may simply keep their defaults.
  bool have_url = false;
  jr::MapAccess map(value);
  for (;;) {
    auto field = browser_field_id(map);
    if (!field) return std::unexpected(std::move(field.error()));
    if (!*field) break;
    // Each case has to take the value that belongs to the key just read. A new field in kBrowser
    // needs both an enumerator and a case here.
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
        // Fetches and converts the value in one call, so there is a single error to pass on where
        // the other cases have two.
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
        // A null arrives here as an empty optional and leaves the viewport unset.
        out.viewport = *vp;
        break;
      }
    }
  }
  // Can be decided only after the loop, since the keys of an object may come in any order.
  if (!have_url) return ql_core::fail(jr::missing_field("startUrl"));
  return out;
}

}  // namespace de_dudu
