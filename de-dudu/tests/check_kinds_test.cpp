// The spec file check on the kinds other than Journey: reading their records (one
// "spec.schema" diagnostic) and their rules (every finding, sorted by message).
#include <gtest/gtest.h>

#include <string>

#include "check_cases.h"
#include "de_dudu/check.h"
#include "ql_core/duration.h"
#include "ql_core/text.h"

namespace de_dudu {
namespace {

using check_cases::Case;
using check_cases::document;
using check_cases::run;
using check_cases::schema;
using check_cases::Want;

// The object's name chooses the record its spec is read as, so the same lines can be accepted for
// `telegraf` and refused for `vector`.
std::string settings(std::string_view name, std::string_view spec) { return document("Settings", name, spec); }
// A path under settings/, so that no `spec.wrong_directory` finding joins the ones a case is
// about.
const std::string S = "settings/s.toml";

// The tail of the unknown-field message for a telegraf spec. The keys stand in the order the
// message lists them, which is not byte order, so a new field has to be put in at its own place.
const std::string kTelegrafKeys = "one of `renderLevel`, `watchInterval`, `heartbeat`, `status`, `projectedLabels`";

// Reading stops at the first fault, so each refused case expects a single `spec.schema` diagnostic
// whose message starts with the path of the faulty value. An empty list of wants means that the
// document is accepted.
TEST(SettingsRecords, ReadingFaults) {
  // An integer outside u32 is an `invalid value`, such as 4294967296, one past the largest; a
  // float is an `invalid type` even when whole, as 2.0 is. A record may also be written as an
  // array with its fields by position. That is why `[[spec.heartbeat]]` fails at `heartbeat[0]`:
  // the table stands where the interval text belongs. Extra elements are refused, while `[]` reads
  // for `alerting`. The cases with `spec = ...` put it above `[metadata]`, since below that header
  // it would be a key of metadata.
  run({
      {"names are case-sensitive", S, settings("Vector", ""),
       schema("unknown Settings object \"Vector\"; expected one of telegraf, elastic-agent, vector, logstash, "
              "journeys, retention, assistant, alerting")},
      {"a key of another settings record", S, settings("telegraf", "pollInterval = \"1m\"\n"),
       schema("pollInterval: unknown field `pollInterval`, expected " + kTelegrafKeys)},
      {"keys are case-sensitive", S, settings("telegraf", "RenderLevel = 1\n"),
       schema("RenderLevel: unknown field `RenderLevel`, expected " + kTelegrafKeys)},
      {"first unknown key in byte order", S, settings("journeys", "zeta = 1\nalpha = 2\n"),
       schema("alpha: unknown field `alpha`, expected one of `renderLevel`, `metricLabels`, `failedRunsKept`, "
              "`passedRunsKept`")},
      {"status keys", S, settings("telegraf", "status = { ok = \"x\" }\n"),
       schema("status.ok: unknown field `ok`, expected `fail` or `warn`")},
      {"a logstash heartbeat key in a vector heartbeat", S, settings("vector", "heartbeat = { caFile = \"x\" }\n"),
       schema("heartbeat.caFile: unknown field `caFile`, expected one of `interval`, `logLevel`, `logLimit`")},
      {"u32 past its range", S, settings("telegraf", "renderLevel = 4294967296\n"),
       schema("renderLevel: invalid value: integer `4294967296`, expected u32")},
      {"u32 below zero", S, settings("vector", "renderLevel = -1\n"),
       schema("renderLevel: invalid value: integer `-1`, expected u32")},
      {"u32 given a float", S, settings("logstash", "renderLevel = 2.0\n"),
       schema("renderLevel: invalid type: floating point `2.0`, expected u32")},
      {"u32 given a boolean", S, settings("journeys", "renderLevel = true\n"),
       schema("renderLevel: invalid type: boolean `true`, expected u32")},
      {"a duration given as an integer", S, settings("logstash", "pollInterval = 30\n"),
       schema("pollInterval: invalid type: integer `30`, expected a string")},
      {"a list given as a table", S, settings("elastic-agent", "projectedLabels = { a = \"b\" }\n"),
       schema("projectedLabels: invalid type: map, expected a sequence")},
      {"a list element of another type", S, settings("telegraf", "projectedLabels = [\"a\", 7]\n"),
       schema("projectedLabels[1]: invalid type: integer `7`, expected a string")},
      {"a record array one too long", S, settings("telegraf", "heartbeat = [\"1m\", \"info\", 20, 1]\n"),
       schema("heartbeat: invalid length 4, expected fewer elements in array")},
      {"an array of tables is the array form", S, settings("telegraf", "[[spec.heartbeat]]\ninterval = \"1m\"\n"),
       schema("heartbeat[0]: invalid type: map, expected a string")},
      {"a record given as an integer", S, settings("telegraf", "heartbeat = 60\n"),
       schema("heartbeat: invalid type: integer `60`, expected struct Heartbeat")},
      {"a selector that is not a table", S, settings("vector", "telemetry = { selector = \"env=prod\" }\n"),
       schema("telemetry.selector: selector must be a table")},
      {"telemetry enabled given a text", S, settings("vector", "telemetry = { enabled = \"yes\" }\n"),
       schema("telemetry.enabled: invalid type: string \"yes\", expected a boolean")},
      {"the whole spec of another type", S,
       "apiVersion = \"v1alpha1\"\nkind = \"Settings\"\nspec = 5\n[metadata]\nname = \"retention\"\nowner = \"o\"\n",
       schema("invalid type: integer `5`, expected struct RetentionSettings")},
      {"the whole spec as an array: as long as the record", S,
       "apiVersion = \"v1alpha1\"\nkind = \"Settings\"\nspec = [\"m\", \"p\"]\n[metadata]\nname = \"assistant\"\nowner = \"o\"\n",
       {}},
      {"the whole spec as an array: longer", S,
       "apiVersion = \"v1alpha1\"\nkind = \"Settings\"\nspec = [\"m\", \"p\", \"q\"]\n[metadata]\nname = \"assistant\"\nowner = \"o\"\n",
       schema("invalid length 3, expected fewer elements in array")},
      {"the empty array reads", S,
       "apiVersion = \"v1alpha1\"\nkind = \"Settings\"\nspec = []\n[metadata]\nname = \"alerting\"\nowner = \"o\"\n", {}},
  });
}

// Here the documents read without fault, so the rules run and report all their findings together,
// sorted by message and not by their place in the document.
TEST(SettingsRules, AtTheirBounds) {
  auto telemetry = [](std::string interval) {
    return settings("vector", "telemetry = { interval = \"" + interval + "\" }\n");
  };
  // One finding covers the three ways to fail: out of range, not whole seconds and not a duration.
  // For the last, the other duration fields give `spec.invalid_duration` instead. The range
  // includes both ends: 15s and 5m pass, 14s and 301s do not. 1.5m passes because it is 90 whole
  // seconds, and 30500ms fails because it is 30.5 seconds, although it lies inside the range.
  const Want bad_telemetry{"vector.telemetry_interval", "telemetry.interval must be whole seconds from 15s to 5m",
                           "spec.telemetry.interval", {}};
  auto silent = [](std::string text) { return settings("retention", "silentAgents = \"" + text + "\"\n"); };
  // The message quotes the duration as it was written, not a normalized form, so the expected
  // finding is built from the same text. A day is 86400 seconds: 86399.5s falls half a second
  // short and is refused, while 24h is accepted.
  auto shorter = [](std::string text) {
    return Want{"settings.silent_agents", "silentAgents \"" + text + "\" is shorter than 1d", "spec.silentAgents", {}};
  };
  // Shared by the settings records that have a renderLevel. Zero is a valid u32, so it passes the
  // reading and is caught by this rule, whereas -1 already fails as a `spec.schema` fault.
  const Want render{"settings.render_level", "renderLevel starts at 1", "spec.renderLevel", {}};
  run({
      {"telemetry 14s", S, telemetry("14s"), {bad_telemetry}},
      {"telemetry 15s", S, telemetry("15s"), {}},
      {"telemetry 1.5m", S, telemetry("1.5m"), {}},
      {"telemetry 30500ms", S, telemetry("30500ms"), {bad_telemetry}},
      {"telemetry 5m", S, telemetry("5m"), {}},
      {"telemetry 301s", S, telemetry("301s"), {bad_telemetry}},
      {"telemetry that does not parse", S, telemetry("soon"), {bad_telemetry}},
      {"silentAgents 23h59m", S, silent("23h59m"), {shorter("23h59m")}},
      {"silentAgents 24h", S, silent("24h"), {}},
      {"silentAgents 86399.5s", S, silent("86399.5s"), {shorter("86399.5s")}},
      {"silentAgents that does not parse", S, silent("1 d"),
       {{"spec.invalid_duration", "invalid duration \"1 d\"", "spec.silentAgents", {}}}},
      {"renderLevel 0", S, settings("journeys", "renderLevel = 0\n"), {render}},
      {"renderLevel 1", S, settings("elastic-agent", "renderLevel = 1\n"), {}},
      {"upgradeSourceUri over http", S, settings("elastic-agent", "upgradeSourceUri = \"http://a\"\n"),
       {{"settings.upgrade_source", "upgradeSourceUri \"http://a\" is not an https:// URL", "spec.upgradeSourceUri", {}}}},
      {"upgradeSourceUri in upper case", S, settings("elastic-agent", "upgradeSourceUri = \"HTTPS://a\"\n"),
       {{"settings.upgrade_source", "upgradeSourceUri \"HTTPS://a\" is not an https:// URL", "spec.upgradeSourceUri", {}}}},
      {"alerting labels: repeats once, names in every list", S,
       settings("alerting", "labels = [\"team\", \"team\", \"team\", \"_\"]\nrequiredTags = [\"__name__\"]\n"
                            "requiredAnyTags = [\"ok_1\"]\nforbiddenTags = [\"1abc\"]\nforbiddenAlertLabels = [\"__\", \"a-b\"]\n"),
       {{"settings.alerting", "\"1abc\" is not a label name", "spec", {}},
        {"settings.alerting", "\"__\" is not a label name", "spec", {}},
        {"settings.alerting", "\"__name__\" is not a label name", "spec", {}},
        {"settings.alerting", "\"a-b\" is not a label name", "spec", {}},
        {"settings.alerting", "labels must be distinct", "spec.labels", {}}}},
      {"every duration field of telegraf, with the heartbeat's", S,
       settings("telegraf", "renderLevel = 0\nwatchInterval = \"5\"\nheartbeat = { interval = \"1min\" }\n"),
       {{"spec.invalid_duration", "invalid duration \"1min\"", "spec.heartbeat.interval", {}},
        {"spec.invalid_duration", "invalid duration \"5\"", "spec.watchInterval", {}},
        render}},
      {"vector: telemetry, poll interval and heartbeat; under the wrong directory", "journeys/v.toml",
       settings("vector", "pollInterval = \"-1s\"\nheartbeat = { interval = \"\" }\ntelemetry = { interval = \"10s\" }\n"),
       {{"spec.wrong_directory", "a Settings must live under settings/", {}, {}},
        {"spec.invalid_duration", "invalid duration \"\"", "spec.heartbeat.interval", {}},
        {"spec.invalid_duration", "invalid duration \"-1s\"", "spec.pollInterval", {}},
        bad_telemetry}},
      {"logstash and elastic durations", S, settings("logstash", "pollInterval = \"x\"\nheartbeat = { interval = \"y\" }\n"),
       {{"spec.invalid_duration", "invalid duration \"x\"", "spec.pollInterval", {}},
        {"spec.invalid_duration", "invalid duration \"y\"", "spec.heartbeat.interval", {}}}},
      {"retention: every field", S,
       settings("retention", "statusEvents = \"a\"\nagentLogs = \"b\"\nsecretDeliveries = \"c\"\n"
                             "artifactsUnreferenced = \"d\"\nsilentAgents = \"1h\"\ndiagnostics = \"e\"\n"),
       {{"spec.invalid_duration", "invalid duration \"a\"", "spec.statusEvents", {}},
        {"spec.invalid_duration", "invalid duration \"b\"", "spec.agentLogs", {}},
        {"spec.invalid_duration", "invalid duration \"c\"", "spec.secretDeliveries", {}},
        {"spec.invalid_duration", "invalid duration \"d\"", "spec.artifactsUnreferenced", {}},
        {"spec.invalid_duration", "invalid duration \"e\"", "spec.diagnostics", {}},
        shorter("1h")}},
      {"assistant has no rules", S, settings("assistant", "defaultModel = \"\"\n"), {}},
  });
}

// The file name need not match the name in the metadata, which is `API_KEY` in most of these
// cases.
const std::string SEC = "secrets/api.toml";

// Covers required fields, texts that must be one of a fixed set, and records nested in a record.
// The last two cases go past the reading to the name and directory checks.
TEST(SecretRecord, ReadingFaults) {
  // Upper case and `_` are allowed in the name of a Secret, so this name adds no finding of its
  // own; a dash is not, as the last case shows.
  auto secret = [](std::string spec) { return document("Secret", "API_KEY", spec); };
  // Of several missing fields the first in the record's order is named: a source without
  // `connection` and `path` reports `connection`. A short array is refused when a required field
  // lies beyond its end, as `path` does in `["c"]`. A choice may be given as a text or as a table,
  // so an integer is refused with `expected string or map`; in the table form the value under the
  // key must be empty, which `true` is not. The selector's own message is put after the path
  // `grant`.
  run({
      {"grant is required", SEC, secret("minAssurance = \"high\"\n"), schema("missing field `grant`")},
      {"choice texts are case-sensitive", SEC, secret("grant = {}\nminAssurance = \"High\"\n"),
       schema("minAssurance: unknown variant `High`, expected `low` or `high`")},
      {"a choice given as a table with content", SEC, secret("grant = {}\nconstraints = { charset = { printable = true } }\n"),
       schema("constraints.charset.printable: invalid type: boolean `true`, expected unit")},
      {"a choice given as an integer", SEC, secret("grant = {}\nconstraints = { charset = 1 }\n"),
       schema("constraints.charset: invalid type: integer `1`, expected string or map")},
      {"source needs connection first", SEC, secret("grant = {}\nsource = { key = \"k\" }\n"),
       schema("source: missing field `connection`")},
      {"then path", SEC, secret("grant = {}\nsource = { connection = \"c\" }\n"), schema("source: missing field `path`")},
      {"source as a short array", SEC, secret("grant = {}\nsource = [\"c\"]\n"),
       schema("source: invalid length 1, expected struct SecretSource with 3 elements")},
      {"the spec as a short array", SEC,
       "apiVersion = \"v1alpha1\"\nkind = \"Secret\"\nspec = [\"low\"]\n[metadata]\nname = \"A\"\nowner = \"o\"\n",
       schema("invalid length 1, expected struct Secret with 4 elements")},
      {"maxLength past u32", SEC, secret("grant = {}\nconstraints = { maxLength = 4294967296 }\n"),
       schema("constraints.maxLength: invalid value: integer `4294967296`, expected u32")},
      {"unknown key of constraints", SEC, secret("grant = {}\nconstraints = { max = 1 }\n"),
       schema("constraints.max: unknown field `max`, expected `charset` or `maxLength`")},
      {"grant selector faults", SEC, secret("grant = { matchLabels = { A = \"b\" } }\n"),
       schema("grant: invalid label key \"A\"")},
      {"a Secret has no rules of its kind; its name may hold upper case and _", SEC,
       secret("grant = {}\nsource = [\"c\", \"p\", \"k\"]\n"), {}},
      {"a Secret name with a dash, under the wrong directory", "secret/api.toml",
       document("Secret", "api-key", "grant = {}\n"),
       {{"spec.wrong_directory", "a Secret must live under secrets/", {}, {}},
        {"spec.invalid_name", "invalid Secret name \"api-key\"", "metadata.name", {}}}},
  });
}

const std::string T = "targets/t.toml";
// The lines land directly under `[spec]`. A caller that opens a `[spec.source]` table must put
// other spec keys, such as `max`, before it, or they would become keys of the source.
std::string targets(std::string spec) { return document("Targets", "t", spec); }
// The smallest source that is accepted: a connection and no object. Cases about other fields
// append it so that the required source is there. It ends with a newline and goes last, after the
// lines a case is about.
const std::string kPush = "source = { connection = \"ipam\" }\n";
// The fields in record order, which is also their order in the array form. `source` is last, at
// position 5, and that number appears in the message for an array that stops short of it.
const std::string kTargetsKeys = "one of `usableBy`, `key`, `attrs`, `max`, `limits`, `source`";

// Reading faults of a record with one required field, `source`, and several optional ones; the
// first case shows that the source alone is enough.
TEST(TargetsRecord, ReadingFaults) {
  // Writes the spec as a plain value rather than a table, which `document` cannot do because it
  // opens `[spec]` itself. The line has to stand above `[metadata]`: a key after that header would
  // belong to the metadata.
  auto raw_spec = [](std::string spec) {
    return "apiVersion = \"v1alpha1\"\nkind = \"Targets\"\nspec = " + spec + "\n[metadata]\nname = \"t\"\nowner = \"o\"\n";
  };
  // A faulty key is reported before a missing field, and of two faulty keys the first in byte
  // order: `Max` comes before `attrs` because capitals sort before small letters. In the array
  // form the length in the message is the position of the missing required field, not the number
  // of elements written: `[{}, "address"]` has two elements but reports 5, where `source` belongs.
  // A record of one field, such as the hosts source, can be an array holding just its selector.
  run({
      {"only a source", T, targets(kPush), {}},
      {"source is required", T, targets("max = 5\n"), schema("missing field `source`")},
      {"an unknown key before the missing source", T, targets("zzz = 1\n"),
       schema("zzz: unknown field `zzz`, expected " + kTargetsKeys)},
      {"of two faulty keys the first in byte order", T, targets("Max = 5\nattrs = 1\n"),
       schema("Max: unknown field `Max`, expected " + kTargetsKeys)},
      {"attrs of another type", T, targets("attrs = 1\n" + kPush), schema("attrs: invalid type: integer `1`, expected a map")},
      {"max -1", T, targets("max = -1\n" + kPush), schema("max: invalid value: integer `-1`, expected u32")},
      {"max 4294967296", T, targets("max = 4294967296\n" + kPush),
       schema("max: invalid value: integer `4294967296`, expected u32")},
      {"max as a float", T, targets("max = 1.5\n" + kPush), schema("max: invalid type: floating point `1.5`, expected u32")},
      {"max as a text", T, targets("max = \"10\"\n" + kPush), schema("max: invalid type: string \"10\", expected u32")},
      {"a source key that is not one", T, targets("source = { view = \"v\" }\n"),
       schema("source.view: unknown field `view`, expected one of `connection`, `object`, `networkView`, `networks`, "
              "`networkAttrs`, `name`, `dnsView`, `hosts`")},
      {"an unknown object", T, targets("source = { connection = \"c\", object = \"A\" }\n"),
       schema("source.object: unknown variant `A`, expected `ipv4address` or `record:host`")},
      {"usableBy keys", T, targets("usableBy = { team = [] }\n" + kPush),
       schema("usableBy.team: unknown field `team`, expected `teams`")},
      {"limits keys", T, targets("limits = { removed = 1 }\n" + kPush),
       schema("limits.removed: unknown field `removed`, expected `removedPercent` or `removedMin`")},
      {"hosts as an array of one selector", T, targets("source = { hosts = [{ matchLabels = { a = \"b\" } }] }\n"), {}},
      {"hosts as an empty array", T, targets("source = { hosts = [] }\n"),
       schema("source.hosts: invalid length 0, expected struct HostsSource with 1 element")},
      {"hosts without a selector", T, targets("source = { hosts = {} }\n"), schema("source.hosts: missing field `selector`")},
      {"array form: short of the source", T, raw_spec("[{}, \"address\"]"),
       schema("invalid length 5, expected struct Targets with 6 elements")},
      {"array form: exact", T, raw_spec("[{}, \"name\", {}, 10, {}, { connection = \"c\" }]"), {}},
      {"array form: too long", T, raw_spec("[{}, \"name\", {}, 10, {}, { connection = \"c\" }, 1]"),
       schema("invalid length 7, expected fewer elements in array")},
  });
}

// A source takes one of three shapes: a connection with an object to query, a connection alone for
// pushes, or hosts. The rules on names, `max` and `limits` run whatever the shape is.
TEST(TargetsRules, SourceShapesAndQueries) {
  // Expected when no shape fits: an object without a connection, an empty source, or a connection
  // and hosts together.
  const Want shape{"targets.source", "source names a connection (with an Infoblox query or for pushes) or hosts, not both",
                   "spec.source", {}};
  // Expected once however many of the fields are given, and for hosts as well as for pushes.
  const Want query_fields{"targets.source",
                          "query fields (networkView, networks, networkAttrs, name, dnsView) need an object",
                          "spec.source", {}};
  // Serves for both mistakes, giving neither field and giving both.
  const Want one_of{"targets.query", "ipv4address takes networks or networkAttrs", "spec.source", {}};
  // The text ends inside the `[spec.source]` table, so the lines passed in become keys of the
  // source. An object of `ipv4address` with nothing added is not yet accepted, because it needs
  // `networks` or `networkAttrs`.
  auto ipv4 = [](std::string more) {
    return targets("[spec.source]\nconnection = \"ipam\"\nobject = \"ipv4address\"\n" + more);
  };
  // The same for the other object, which needs a `name` pattern before it is accepted.
  auto host = [](std::string more) {
    return targets("[spec.source]\nconnection = \"ipam\"\nobject = \"record:host\"\n" + more);
  };
  // A selector without conditions is enough to make the source count as hosts. The line is
  // appended inside an open `[spec.source]` table.
  const std::string sel = "hosts = { selector = {} }\n";
  // When the shape is wrong, attribute names are still judged but their values are not: `Site`
  // gets a finding for its name and none for `whatever`. Empty `networks` and `networkAttrs` count
  // as not given, yet an empty `networkView` is judged and refused. A field that belongs to the
  // other object does not hide further findings, so one `record:host` case expects three. Lengths
  // are tried on both sides of the limit: attribute values and views of 256 bytes pass and 257
  // fail. `=` and `&` may stand in a view but not in an attribute name.
  run({
      {"all three: shape, and still connection name, max, limits and attribute names", T,
       targets("max = 0\nlimits = { removedPercent = 101 }\nattrs = { Site = \"whatever\", key = \"x\" }\n"
               "[spec.source]\nconnection = \"Ipam\"\nobject = \"ipv4address\"\n" + sel),
       {{"targets.attr", "attribute \"Site\" must match [a-z][a-z0-9_]* and not be key, address or name",
         "spec.attrs.Site", {}},
        {"targets.attr", "attribute \"key\" must match [a-z][a-z0-9_]* and not be key, address or name", "spec.attrs.key", {}},
        {"spec.invalid_name", "invalid connection name \"Ipam\"", "spec.source.connection", {}},
        {"targets.max", "max is 1 to 20000", "spec.max", {}},
        {"targets.limits", "removedPercent is at most 100", "spec.limits", {}},
        shape}},
      {"only an object", T, targets("source = { object = \"ipv4address\" }\n"), {shape}},
      {"an empty source", T, targets("source = {}\n"), {shape}},
      {"hosts with dnsView", T, targets("[spec.source]\ndnsView = \"v\"\n" + sel), {query_fields}},
      {"push with networks", T, targets("source = { connection = \"c\", networks = [\"x\"] }\n"), {query_fields}},
      {"push with three query fields: once", T,
       targets("source = { connection = \"c\", networkView = \"v\", name = \"n\", networkAttrs = { a = \"b\" } }\n"),
       {query_fields}},
      {"empty query fields are not given", T, targets("source = { connection = \"c\", networks = [], networkAttrs = {} }\n"), {}},
      {"connection names", T, targets("source = { connection = \"ipam-\" }\n"), {}},
      {"connection of 64 bytes", T, targets("source = { connection = \"" + std::string(64, 'a') + "\" }\n"),
       {{"spec.invalid_name", "invalid connection name \"" + std::string(64, 'a') + "\"", "spec.source.connection", {}}}},
      {"connection with a leading dash", T, targets("source = { connection = \"-ipam\" }\n"),
       {{"spec.invalid_name", "invalid connection name \"-ipam\"", "spec.source.connection", {}}}},
      {"ipv4address with one network", T, ipv4("networks = [\"10.0.0.0/8\"]\n"), {}},
      {"ipv4address with neither", T, ipv4(""), {one_of}},
      {"ipv4address with both, and record:host fields", T,
       ipv4("networks = [\"10.0.0.0/8\"]\nnetworkAttrs = { a = \"\" }\nname = \"n\"\n"),
       {one_of, {"targets.query", "name and dnsView are for record:host", "spec.source", {}}}},
      {"extensible attributes", T,
       ipv4("networkAttrs = { \"a=b\" = \"1\", \"a~\" = \"1\", \"a,b\" = \"1\", \"&\" = \"1\", \"\" = \"1\", long = \"" +
            std::string(257, 'v') + "\", fine = \"" + std::string(256, 'v') + "\", tab = \"a\\tb\" }\n"),
       {{"targets.query", "invalid extensible attribute \"\"", "spec.source.networkAttrs", {}},
        {"targets.query", "invalid extensible attribute \"&\"", "spec.source.networkAttrs", {}},
        {"targets.query", "invalid extensible attribute \"a,b\"", "spec.source.networkAttrs", {}},
        {"targets.query", "invalid extensible attribute \"a=b\"", "spec.source.networkAttrs", {}},
        {"targets.query", "invalid extensible attribute \"a~\"", "spec.source.networkAttrs", {}},
        {"targets.query", "invalid extensible attribute \"long\"", "spec.source.networkAttrs", {}},
        {"targets.query", "invalid extensible attribute \"tab\"", "spec.source.networkAttrs", {}}}},
      {"record:host with ipv4address fields still judges its name and views", T,
       host("networkView = \"\"\nname = \"[a\"\n"),
       {{"targets.query", "invalid view \"\"", "spec.source", {}},
        {"targets.query", "name \"[a\": unterminated [", "spec.source.name", {}},
        {"targets.query", "networkView, networks and networkAttrs are for ipv4address", "spec.source", {}}}},
      {"record:host with a name pattern", T, host("name = \"web-*\"\n"), {}},
      {"record:host without one", T, host(""), {{"targets.query", "record:host takes a name pattern", "spec.source", {}}}},
      {"views of 256 and 257 bytes; = and & allowed", T,
       host("name = \"*\"\ndnsView = \"" + std::string(257, 'v') + "\"\n") ,
       {{"targets.query", "invalid view \"" + std::string(257, 'v') + "\"", "spec.source", {}}}},
      {"a view of 256 bytes", T, ipv4("networks = [\"1.2.3.4/5\"]\nnetworkView = \"=&" + std::string(254, 'v') + "\"\n"), {}},
      {"max 1", T, targets("max = 1\n" + kPush), {}},
      {"max 20000", T, targets("max = 20000\n" + kPush), {}},
      {"max 20001", T, targets("max = 20001\n" + kPush), {{"targets.max", "max is 1 to 20000", "spec.max", {}}}},
      {"removedPercent 100, removedMin of any size", T,
       targets("limits = { removedPercent = 100, removedMin = 4294967295 }\n" + kPush), {}},
  });
}

// Tries many spellings of one network, each in a document that is otherwise accepted, so that a
// finding can only come from the network text.
TEST(TargetsRules, Networks) {
  auto with = [](std::string network) {
    return targets("source = { connection = \"c\", object = \"ipv4address\", networks = [\"" + network + "\"] }\n");
  };
  for (const std::string& good : std::vector<std::string>{"10.0.0.1/24", "10.0.0.0/08", "10.0.0.0/+8", "0.0.0.0/0", "255.255.255.255/32",
                           "10.0.0.0/" + std::string(400, '0') + "32", "10.0.0.0/+0"}) {
    SCOPED_TRACE(good);
    // `show` writes this text for an empty list, so a refused network prints its diagnostics in
    // the failure message.
    EXPECT_EQ(check_cases::show(check_cases::diagnostics_of(T, with(good))), "(accepted)\n");
  }
  for (const std::string& bad : std::vector<std::string>{"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-8", "10.0.0.0/8/8", "010.0.0.0/8",
                          "10.0.0.256/8", "::/0", "10.0.0/8", "10.0.0.0.0/8", "10..0.0/8", "10.0.0.0/+", "10.0.0.0/++8",
                          "10.0.0.0/ 8", "10.0.0.0/" + std::string(400, '9'), "10.0.0.0/1" + std::string(400, '0'),
                          "1000.0.0.0/8", " 10.0.0.0/8"}) {
    SCOPED_TRACE(bad);
    // All these texts give the same code and message form. The path stops at `networks` and does
    // not say which element is at fault, so the quoted text is what identifies it.
    EXPECT_EQ(check_cases::show(check_cases::diagnostics_of(T, with(bad))),
              check_cases::show({{"targets.query", ql_core::quoted(bad) + " is not an IPv4 network in CIDR notation",
                              "spec.source.networks", {}}}));
  }
}

// What an attribute value may look like depends on the shape of the source, so the same kinds of
// text are tried against each shape.
TEST(TargetsRules, AttributeValuesBySource) {
  // The source is passed as an inline table and fills the whole `source` line, while the
  // attribute's name, `site`, is valid. A finding can then only be about the value.
  auto attr = [](std::string source, std::string value) {
    return targets("attrs = { site = \"" + value + "\" }\nsource = " + source + "\n");
  };
  // The four sources are each complete enough to be accepted: `record:host` has its name pattern
  // and `ipv4address` its networks. Leaving one of those out would add a `targets.query` finding
  // to the cases below.
  const std::string host = "{ connection = \"c\", object = \"record:host\", name = \"*\" }";
  const std::string ipv4 = "{ connection = \"c\", object = \"ipv4address\", networks = [\"1.0.0.0/8\"] }";
  const std::string push = "{ connection = \"c\" }";
  const std::string hosts = "{ hosts = { selector = {} } }";
  // The reason describes the form the source wants, so it differs between sources even for the
  // same value: `extattrs.` is refused with one text for `record:host` and with a longer one for
  // `ipv4address`.
  auto fault = [](std::string value, std::string reason) {
    return std::vector<Want>{{"targets.attr", "attribute site: \"" + value + "\" " + reason, "spec.attrs.site", {}}};
  };
  // `ipv4address` takes attributes of the address and of its network, `record:host` only the
  // former. A bare prefix is refused, and what follows it has to be a valid attribute name or
  // label key. Names and values are judged apart: `Site = "E"` gives two findings, while `address
  // = "b"` gives one, because the value is a fine column name. In the sorted list the quoted names
  // come before `attribute Site:`, since a quote mark sorts before a letter.
  run({
      {"record:host: extattrs", T, attr(host, "extattrs.Site"), {}},
      {"record:host: network extattrs", T, attr(host, "network.extattrs.Site"),
       fault("network.extattrs.Site", "is not extattrs.<attribute>")},
      {"record:host: nothing after the prefix", T, attr(host, "extattrs."), fault("extattrs.", "is not extattrs.<attribute>")},
      {"ipv4address: network extattrs", T, attr(ipv4, "network.extattrs.Site"), {}},
      {"ipv4address: an attribute name with =", T, attr(ipv4, "extattrs.a=b"),
       fault("extattrs.a=b", "is not extattrs.<attribute> or network.extattrs.<attribute>")},
      {"ipv4address: nothing after the prefix", T, attr(ipv4, "extattrs."),
       fault("extattrs.", "is not extattrs.<attribute> or network.extattrs.<attribute>")},
      {"push: a column", T, attr(push, "ip_address"), {}},
      {"push: upper case", T, attr(push, "IP"), fault("IP", "is not a column name ([a-z][a-z0-9_]*)")},
      {"hosts: a label", T, attr(hosts, "labels.role"), {}},
      {"hosts: a label key in upper case", T, attr(hosts, "labels.Role"), fault("labels.Role", "is not labels.<label key>")},
      {"names: site_2 passes, 64 bytes and the reserved ones fail, values still judged", T,
       targets("attrs = { site_2 = \"a\", address = \"b\", name = \"c\", " + std::string(64, 'a') + " = \"d\", Site = \"E\" }\n"
               "source = " + push + "\n"),
       {{"targets.attr", "attribute \"Site\" must match [a-z][a-z0-9_]* and not be key, address or name", "spec.attrs.Site", {}},
        {"targets.attr", "attribute \"" + std::string(64, 'a') + "\" must match [a-z][a-z0-9_]* and not be key, address or name",
         "spec.attrs." + std::string(64, 'a'), {}},
        {"targets.attr", "attribute \"address\" must match [a-z][a-z0-9_]* and not be key, address or name",
         "spec.attrs.address", {}},
        {"targets.attr", "attribute \"name\" must match [a-z][a-z0-9_]* and not be key, address or name", "spec.attrs.name", {}},
        {"targets.attr", "attribute Site: \"E\" is not a column name ([a-z][a-z0-9_]*)", "spec.attrs.Site", {}}}},
  });
}

const std::string R = "policies/rollout/r.toml";
std::string rollout(std::string spec) { return document("RolloutPolicy", "r", spec); }
// Names one valid agent kind and fills the required `appliesTo`. It must come before any
// `[[spec.stages]]` header, or it would be read as a key of that stage.
const std::string kApplies = "appliesTo = { agentKinds = [\"vector\"] }\n";
// Opens a new stage each time it is appended, and lines added after it belong to that stage. It
// holds just the two required fields. Repeating it gives several stages of the same name, which
// brings no finding of its own.
const std::string kStage = "[[spec.stages]]\nname = \"a\"\nselector = {}\n";

// Mostly faults deep inside lists of records, where the path in the message has to lead to the
// right element.
TEST(RolloutRecords, ReadingFaults) {
  // Elements are counted from 0, so a fault in the second stage is at `stages[1]`. The path
  // follows the form the document uses: a stage written as a table gives `stages[0].windows[0]`,
  // one written as an array gives `stages[0][3][0]`, because `windows` is its fourth field. A
  // stage needs its selector and a window its time zone, so an array that ends before them is
  // refused. Guardrails need none of their three ratios, and `[0.5]` is accepted.
  run({
      {"appliesTo first", R, rollout(""), schema("missing field `appliesTo`")},
      {"then stages", R, rollout(kApplies), schema("missing field `stages`")},
      {"stages not a list", R, rollout(kApplies + "stages = {}\n"), schema("stages: invalid type: map, expected a sequence")},
      {"agent kinds are case-sensitive", R, rollout("appliesTo = { agentKinds = [\"Vector\"] }\nstages = []\n"),
       schema("appliesTo.agentKinds[0]: unknown variant `Vector`, expected one of `telegraf`, `elastic-agent`, "
              "`quenlore-agent`, `vector`, `logstash`")},
      {"an agent kind as a table with content", R, rollout("appliesTo = { agentKinds = [{ vector = true }] }\nstages = []\n"),
       schema("appliesTo.agentKinds[0].vector: invalid type: boolean `true`, expected unit")},
      {"appliesTo as an empty array", R, rollout("appliesTo = []\nstages = []\n"),
       schema("appliesTo: invalid length 0, expected struct AppliesTo with 1 element")},
      {"a stage missing name and selector", R, rollout(kApplies + "stages = [{}]\n"), schema("stages[0]: missing field `name`")},
      {"a stage key with an underscore", R, rollout(kApplies + kStage + "bake_time = \"1h\"\n"),
       schema("stages[0].bake_time: unknown field `bake_time`, expected one of `name`, `selector`, `bakeTime`, `windows`, "
              "`approval`")},
      {"a selector fault in the second stage", R, rollout(kApplies + kStage + "[[spec.stages]]\nname = \"b\"\nselector = { x = 1 }\n"),
       schema("stages[1].selector: unknown selector field \"x\"")},
      {"a stage as an array short of its selector", R, rollout(kApplies + "stages = [[\"a\"]]\n"),
       schema("stages[0]: invalid length 1, expected struct Stage with 5 elements")},
      {"a window of three elements", R, rollout(kApplies + kStage + "windows = [[[\"Mon\"], \"9:00\", \"17:00\"]]\n"),
       schema("stages[0].windows[0]: invalid length 3, expected struct Window with 4 elements")},
      {"in the array form paths are positions", R, rollout(kApplies + "stages = [[\"a\", {}, \"1h\", [1]]]\n"),
       schema("stages[0][3][0]: invalid type: integer `1`, expected struct Window")},
      {"a window missing its time zone", R,
       rollout(kApplies + kStage + "windows = [{ days = [], from = \"a\", to = \"b\" }]\n"),
       schema("stages[0].windows[0]: missing field `timeZone`")},
      {"a guardrail given a text", R, rollout(kApplies + "stages = []\nguardrails = { minInSyncRatio = \"x\" }\n"),
       schema("guardrails.minInSyncRatio: invalid type: string \"x\", expected f64")},
      {"guardrails as a short array", R, rollout(kApplies + "guardrails = [0.5]\n" + kStage), {}},
      {"guardrails as a long array", R, rollout(kApplies + "stages = []\nguardrails = [0.5, 0.5, 0.5, 0.5]\n"),
       schema("guardrails: invalid length 4, expected fewer elements in array")},
      {"approval given a text", R, rollout(kApplies + kStage + "approval = \"yes\"\n"),
       schema("stages[0].approval: invalid type: string \"yes\", expected a boolean")},
  });
}

// The rules on a policy that has been read: at least one stage, bake times that parse, and
// guardrails within their range.
TEST(RolloutRules, StagesAndGuardrails) {
  // Names the whole `guardrails` table and not the ratio at fault, so two bad ratios give two
  // equal findings.
  const Want range{"rollout.guardrail_range", "guardrails are ratios between 0 and 1", "spec.guardrails", {}};
  // The guardrails stand before the stage because the lines after a `[[spec.stages]]` header would
  // belong to the stage.
  auto guard = [&](std::string line) { return rollout(kApplies + "guardrails = { " + line + " }\n" + kStage); };
  // An empty `stages` list passes the reading, which asks only that the field is there, and is
  // caught by a rule. The bad bake times are written as `1x` and then an empty text but are
  // expected the other way round, by message; they carry no key path, hence the two empty fields.
  // Both ends of the guardrail range are allowed, and integers are read as ratios: 0 and 1 pass,
  // 1.5, -0.1 and 2 do not.
  run({
      {"no stages", R, rollout(kApplies + "stages = []\n"),
       {{"rollout.no_stages", "a RolloutPolicy needs at least one stage", "spec.stages", {}}}},
      {"two bad bake times, no key path", R,
       rollout(kApplies + kStage + "bakeTime = \"1x\"\n" + kStage + "bakeTime = \"\"\n" + kStage + "bakeTime = \"2h\"\n"),
       {{"spec.invalid_duration", "invalid bakeTime \"\"", {}, {}},
        {"spec.invalid_duration", "invalid bakeTime \"1x\"", {}, {}}}},
      {"guardrail 1.0", R, guard("minInSyncRatio = 1.0"), {}},
      {"guardrail 0 and 1 as integers", R, guard("maxHealthRegression = 0, maxNotReporting = 1"), {}},
      {"guardrail 1.5", R, guard("minInSyncRatio = 1.5"), {range}},
      {"guardrails -0.1 and 2: one each", R, guard("maxHealthRegression = -0.1, maxNotReporting = 2"), {range, range}},
  });
}

const std::string A = "policies/approval/a.toml";
const std::string P = "placements/p.toml";
std::string placement(std::string spec) { return document("Placement", "p", spec); }

// Two small kinds share this test. The approval policies are read and checked for their directory;
// the placements have rules on their label, grace and spread as well.
TEST(ApprovalAndPlacement, ReadingAndRules) {
  // An empty selector fills the required `among`, so the cases reach the fields they are about.
  const std::string among = "among = {}\n";
  // The rules run only after the reading has succeeded: with a count of 4294967296 the empty label
  // goes unmentioned, while the same label with a count of 1 gives a finding. A label is judged
  // per key and as a whole, so two bad entries give three findings, two for the entries and one
  // for not being exactly one. An empty label value is accepted, and so is a count of 0. The array
  // form stops at position 3, where the required label belongs.
  run({
      {"anyHost is required", A, document("ApprovalPolicy", "a", "requireExternalRef = true\n"),
       schema("missing field `anyHost`")},
      {"an approval policy has no rules of its kind", A,
       document("ApprovalPolicy", "a", "anyHost = {}\nexternalRefPattern = \"[\"\n"), {}},
      {"an approval policy under policies/rollout/", R, document("ApprovalPolicy", "a", "anyHost = {}\n"),
       {{"spec.wrong_directory", "a ApprovalPolicy must live under policies/approval/", {}, {}}}},
      {"count 4294967295", P, placement(among + "count = 4294967295\nlabel = { a = \"b\" }\n"), {}},
      {"count 4294967296", P, placement(among + "count = 4294967296\nlabel = {}\n"),
       schema("count: invalid value: integer `4294967296`, expected u32")},
      {"count -1", P, placement(among + "count = -1\n"), schema("count: invalid value: integer `-1`, expected u32")},
      {"count 1.5", P, placement(among + "count = 1.5\n"), schema("count: invalid type: floating point `1.5`, expected u32")},
      {"count before label", P, placement(among), schema("missing field `count`")},
      {"label values are texts", P, placement(among + "count = 1\nlabel = { a = 1 }\n"),
       schema("label.a: invalid type: integer `1`, expected a string")},
      {"array form short of the label", P,
       "apiVersion = \"v1alpha1\"\nkind = \"Placement\"\nspec = [{}, 1, \"zone\"]\n[metadata]\nname = \"p\"\nowner = \"o\"\n",
       schema("invalid length 3, expected struct Placement with 5 elements")},
      {"an empty label", P, placement(among + "count = 1\nlabel = {}\n"),
       {{"placement.label", "label sets exactly one key", "spec.label", {}}}},
      {"two bad labels", P, placement(among + "count = 1\nlabel = { A = \"x\", b = \"line\\nfeed\" }\n"),
       {{"placement.label", "invalid label \"A\"", "spec.label", {}},
        {"placement.label", "invalid label \"b\"", "spec.label", {}},
        {"placement.label", "label sets exactly one key", "spec.label", {}}}},
      {"grace and spread", P, placement(among + "count = 0\nlabel = { a = \"\" }\ngrace = \"5 m\"\nspread = \"Zone\"\n"),
       {{"spec.invalid_duration", "invalid grace \"5 m\"", "spec.grace", {}},
        {"placement.spread", "invalid spread key \"Zone\"", "spec.spread", {}}}},
  });
}

// Calls the rules directly, for limits that the document cases above do not reach.
TEST(ValidatorRules, NameRules) {
  EXPECT_TRUE(is_label_name("_"));
  EXPECT_TRUE(is_label_name("a_1"));
  EXPECT_TRUE(is_label_name("_a"));
  // A single leading underscore is allowed, two are not, even though each character is valid by
  // itself.
  EXPECT_FALSE(is_label_name("__"));
  EXPECT_FALSE(is_label_name("__a"));
  EXPECT_FALSE(is_label_name(""));
  EXPECT_FALSE(is_label_name("1a"));
  EXPECT_FALSE(is_label_name("a.b"));
  // These two bytes are one letter outside ASCII, which a label name may not hold but an
  // extensible attribute name may.
  EXPECT_FALSE(is_label_name("\xc3\xa9"));
  // 128 is the longest name accepted; the next line goes one past it.
  EXPECT_TRUE(is_extattr_name(std::string(128, 'x')));
  EXPECT_FALSE(is_extattr_name(std::string(129, 'x')));
  EXPECT_TRUE(is_extattr_name("Site Name/\xc3\xa9"));
  // The last two bytes encode U+0085, a control character. Bytes above 0x7F are therefore not
  // simply let through: the é in the line above passes, this does not.
  EXPECT_FALSE(is_extattr_name("a\xc2\x85"));
  // The result of `parse_duration` is passed on unchecked, so the rule itself has to answer false
  // for a text that is not a duration.
  EXPECT_FALSE(is_valid_telemetry_interval(ql_core::parse_duration("nope")));
  EXPECT_TRUE(is_valid_telemetry_interval(ql_core::parse_duration("300s")));
  // One nanosecond more than the upper end is refused, so the comparison must not round to whole
  // seconds first; rounded, this would be 300s and pass.
  EXPECT_FALSE(is_valid_telemetry_interval(ql_core::parse_duration("300s1ns")));
}

}  // namespace
}  // namespace de_dudu
