#pragma once
// The records of spec objects: the document header and metadata, and the Journey body with
// its browser or desktop target. Also the reader of a served journey's browser target, which
// the configuration the server delivers writes as JSON.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ql_core/error.h"
#include "ql_core/json_reader.h"
#include "ql_core/label_selector.h"
#include "ql_core/spec_types.h"

namespace de_dudu {

using ql_core::AgentKind;
using ql_core::SpecKind;
using ql_core::SpecValue;

struct Viewport {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Viewport&) const = default;
};

// A browser journey's target: documents write `startUrl`, `allowHosts`, `viewport`.
struct Browser {
  std::string start_url;
  std::vector<std::string> allow_hosts;  // document order; empty when not given
  std::optional<Viewport> viewport;      // absent: the runner picks its own size
  bool operator==(const Browser&) const = default;
};

// A desktop journey's target: the application to open.
struct Desktop {
  std::string app;
  bool operator==(const Desktop&) const = default;
};

// Names the Secret object (its metadata name) behind a secret the script asks for.
struct SecretRef {
  std::string secret_ref;
  bool operator==(const SecretRef&) const = default;
};

// The body of a Journey document. Durations keep the spelling they were read with.
struct Journey {
  std::string interval;
  std::string timeout;
  ql_core::LabelSelector selector;
  std::optional<Browser> browser;
  std::optional<Desktop> desktop;
  std::map<std::string, SecretRef> secrets;  // name the script uses -> reference
  std::string script;
  bool evidence = true;
  bool operator==(const Journey&) const = default;
};

struct Metadata {
  std::string name;
  std::string owner;
  std::optional<std::string> description;
  std::map<std::string, std::string> labels;
  bool operator==(const Metadata&) const = default;
};

// The kind-specific body of an object. The records of the other kinds join this variant as
// their readers are added; documents of those kinds are refused until then.
using SpecBody = std::variant<Journey>;

struct SpecObject {
  SpecKind kind = SpecKind::Journey;
  Metadata metadata;
  SpecBody spec;
  bool operator==(const SpecObject&) const = default;

  const Journey* journey() const { return std::get_if<Journey>(&spec); }
};

// A record reading error: the message and where in the document it arose.
struct RecordError {
  std::string message;
  ql_core::ValuePath path;
  // "path: message", or the message alone at the root.
  std::string shown() const;
};

// Header, metadata and body of a document value; the message is the "spec.schema" text.
ql_core::Result<SpecObject> parse_object(const SpecValue& root);

// The body of a document of `kind`; `name` is `metadata.name` (Settings choose by it).
ql_core::Result<SpecBody> parse_spec_body(SpecKind kind, std::string_view name, const SpecValue& spec);

std::expected<Journey, RecordError> deserialize_journey(const SpecValue& spec);
SpecValue serialize_journey(const Journey& journey);
SpecValue serialize_browser(const Browser& browser);
SpecValue serialize_viewport(const Viewport& viewport);
SpecValue serialize_desktop(const Desktop& desktop);
SpecValue serialize_secret_ref(const SecretRef& ref);

SpecValue write_metadata(const Metadata& metadata);

// The table a document holding exactly this object would give (defaults settled).
SpecValue object_to_value(const SpecObject& object);
SpecValue spec_to_value(const SpecBody& body);

// A served journey's browser target (JSON object or array); the message carries no position.
ql_core::Result<Browser> read_served_browser(ql_core::json_reader::Value value);
// A served viewport (JSON object or array).
ql_core::Result<Viewport> read_served_viewport(ql_core::json_reader::Value value);
// A served journey's desktop target (JSON object or array).
ql_core::Result<Desktop> read_served_desktop(ql_core::json_reader::Value value);

}  // namespace de_dudu
