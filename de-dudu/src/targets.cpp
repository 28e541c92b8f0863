// Secret and Targets records, with their choice types. Defaults are settled when reading, so
// the write-back shows them: `minAssurance`, `max` and a constraints' `charset` always.
#include "de_dudu/objects.h"
#include "record.h"

namespace de_dudu {

using detail::field;
using detail::nested;
using detail::RecordType;
using detail::required_field;
using detail::TableWriter;
namespace d = detail;

namespace {

// The texts are listed without their enumerators, so the pairing rests on order: each list has to
// follow the declaration order of its enum. The same table serves for reading, as a field's
// reader, and for writing, through the text functions below.
const d::Choice<Assurance, 2> kAssurance{{"low", "high"}};
const d::Choice<Charset, 2> kCharset{{"any", "printable"}};
const d::Choice<TargetKey, 2> kTargetKey{{"address", "name"}};
const d::Choice<WapiObject, 2> kWapiObject{{"ipv4address", "record:host"}};

// connection and path must be given once a source is present. The source itself is optional in
// kSecret, so a secret without one still reads.
const RecordType<SecretSource> kSecretSource{"SecretSource",
                                             {required_field("connection", &SecretSource::connection, d::read_text),
                                              required_field("path", &SecretSource::path, d::read_text),
                                              field("key", &SecretSource::key, d::read_text)}};
const RecordType<SecretConstraints> kSecretConstraints{
    "SecretConstraints",
    {field("charset", &SecretConstraints::charset, kCharset),
     field("maxLength", &SecretConstraints::max_length, d::read_u32)}};
// grant is the only required key. constraints and source stay unset when missing, and
// serialize_secret then leaves them out again.
const RecordType<Secret> kSecret{"Secret",
                                 {field("minAssurance", &Secret::min_assurance, kAssurance),
                                  required_field("grant", &Secret::grant, d::read_selector),
                                  field("constraints", &Secret::constraints, nested(kSecretConstraints)),
                                  field("source", &Secret::source, nested(kSecretSource))}};

const RecordType<UsableBy> kUsableBy{"UsableBy", {field("teams", &UsableBy::teams, d::read_text_list)}};
const RecordType<TargetLimits> kTargetLimits{"TargetLimits",
                                             {field("removedPercent", &TargetLimits::removed_percent, d::read_u32),
                                              field("removedMin", &TargetLimits::removed_min, d::read_u32)}};
// hosts is optional in kTargetSource, but a hosts record without a selector is an error.
const RecordType<HostsSource> kHostsSource{"HostsSource",
                                           {required_field("selector", &HostsSource::selector, d::read_selector)}};
// No key is marked required, so this table asks for no particular combination, such as networks
// together with a connection.
const RecordType<TargetSource> kTargetSource{
    "TargetSource",
    {field("connection", &TargetSource::connection, d::read_text),
     field("object", &TargetSource::object, kWapiObject),
     field("networkView", &TargetSource::network_view, d::read_text),
     field("networks", &TargetSource::networks, d::read_text_list),
     field("networkAttrs", &TargetSource::network_attrs, d::read_text_map),
     field("name", &TargetSource::name, d::read_text),
     field("dnsView", &TargetSource::dns_view, d::read_text),
     field("hosts", &TargetSource::hosts, nested(kHostsSource))}};
// source is the only required key, though the record inside it may be sparse. usableBy and limits
// fill plain members and not optional ones, so the write-back looks at their contents to decide
// whether to show them.
const RecordType<Targets> kTargets{"Targets",
                                   {field("usableBy", &Targets::usable_by, nested(kUsableBy)),
                                    field("key", &Targets::key, kTargetKey),
                                    field("attrs", &Targets::attrs, d::read_text_map),
                                    field("max", &Targets::max, d::read_u32),
                                    field("limits", &Targets::limits, nested(kTargetLimits)),
                                    required_field("source", &Targets::source, nested(kTargetSource))}};

}  // namespace

// These share the tables used for reading, so a written word reads back as the same value.
std::string_view assurance_text(Assurance a) { return kAssurance.text(a); }
std::string_view charset_text(Charset c) { return kCharset.text(c); }
std::string_view target_key_text(TargetKey k) { return kTargetKey.text(k); }
std::string_view wapi_object_text(WapiObject o) { return kWapiObject.text(o); }

std::expected<Secret, RecordError> deserialize_secret(const SpecValue& spec) { return kSecret.read(spec); }
std::expected<Targets, RecordError> deserialize_targets(const SpecValue& spec) { return kTargets.read(spec); }

// The two required keys are always written; only key depends on being set.
SpecValue serialize_secret_source(const SecretSource& source) {
  return TableWriter().put("connection", source.connection).put("path", source.path).put_if("key", source.key).done();
}

SpecValue serialize_secret_constraints(const SecretConstraints& constraints) {
  return TableWriter()
      .put("charset", std::string(charset_text(constraints.charset)))
      .put_if("maxLength", constraints.max_length)
      .done();
}

SpecValue serialize_secret(const Secret& secret) {
  TableWriter w;
  w.put("minAssurance", std::string(assurance_text(secret.min_assurance))).put("grant", secret.grant);
  // Optional records are dereferenced only after the test, and a missing one leaves no key behind.
  if (secret.constraints) w.put("constraints", serialize_secret_constraints(*secret.constraints));
  if (secret.source) w.put("source", serialize_secret_source(*secret.source));
  return w.done();
}

SpecValue serialize_usable_by(const UsableBy& usable_by) {
  // Writes teams even when the list is empty. serialize_targets tests for that first and drops the
  // whole usableBy record, so an empty one does not reach its output.
  return TableWriter().put("teams", usable_by.teams).done();
}

SpecValue serialize_target_limits(const TargetLimits& limits) {
  return TableWriter().put_if("removedPercent", limits.removed_percent).put_if("removedMin", limits.removed_min).done();
}

SpecValue serialize_hosts_source(const HostsSource& hosts) {
  return TableWriter().put("selector", hosts.selector).done();
}

SpecValue serialize_target_source(const TargetSource& source) {
  TableWriter w;
  w.put_if("connection", source.connection);
  // The enum needs its text form first, so it cannot go through put_if with the keys around it.
  if (source.object) w.put("object", std::string(wapi_object_text(*source.object)));
  w.put_if("networkView", source.network_view)
      .put_unless_empty("networks", source.networks)
      .put_unless_empty("networkAttrs", source.network_attrs)
      .put_if("name", source.name)
      .put_if("dnsView", source.dns_view);
  if (source.hosts) w.put("hosts", serialize_hosts_source(*source.hosts));
  return w.done();
}

SpecValue serialize_targets(const Targets& targets) {
  TableWriter w;
  if (!targets.usable_by.teams.empty()) w.put("usableBy", serialize_usable_by(targets.usable_by));
  // Address is written by leaving the key out. Reading the result back gives the same value only
  // while Targets::key starts as Address, so a change of that default has to change this test too.
  if (targets.key == TargetKey::Name) w.put("key", std::string(target_key_text(targets.key)));
  w.put_unless_empty("attrs", targets.attrs).put("max", targets.max);
  // One limit is enough to write the record, and the one that is not set is left out inside it.
  // With neither set there is no "limits" key, so no empty record appears.
  if (targets.limits.removed_percent || targets.limits.removed_min)
    w.put("limits", serialize_target_limits(targets.limits));
  // Unlike the keys above, source is written without a test, since kTargets refuses a document
  // that lacks it.
  return w.put("source", serialize_target_source(targets.source)).done();
}

}  // namespace de_dudu
