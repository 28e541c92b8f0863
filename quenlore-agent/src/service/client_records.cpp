// The agent API's records: writers of the enrollment and check-in bodies and of the applied
// configuration, readers of the answers and of the served configuration, and the runnable
// journey made from a served one.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "de_dudu/check.h"
#include "de_dudu/objects.h"
#include "quenlore_agent/service/client.h"

namespace quenlore_agent {

namespace jr = ql_core::json_reader;
using jr::Field;
using jr::Value;
using ql_core::Result;
using ql_core::Status;

namespace {

// A field whose value `read` turns into what `out` holds.
template <typename T, typename Read>
Field field(std::string_view key, bool required, T& out, Read read) {
  // The lambda keeps a reference to `out`, so the Field must not outlive the record it fills.
  // `out` is assigned only after `read` succeeds: on an error it keeps the value it had.
  return Field{key, required, [&out, read](Value v) -> Status {
                 auto r = read(v);
                 if (!r) return std::unexpected(std::move(r.error()));
                 out = std::move(*r);
                 return {};
               }};
}

// Null as none, else the text `read` gives.
template <typename Read>
auto optional_text(Read read) {
  // A null ends up like a key that is missing, as an empty optional. A value that is there but
  // that `read` refuses is still an error, not none.
  return [read](Value v) -> Result<std::optional<std::string>> {
    if (v.is_null()) return std::optional<std::string>{};
    auto s = read(v);
    if (!s) return std::unexpected(std::move(s.error()));
    return std::optional<std::string>{std::move(*s)};
  };
}

// An identifier of the server's (`key` names it in the error): refused past kMaxIdentifier
// bytes before anything of it is copied.
auto read_identifier(std::string_view key) {
  // The lambda holds `key` as a view, not a copy, so the text behind it must live as long as the
  // reader; the callers here pass string literals.
  return [key](Value v) -> Result<std::string> {
    // The size is asked of the value itself, so an overlong text costs no allocation. Exactly
    // kMaxIdentifier bytes still pass, and a value that is no string goes on to read_string like
    // any other text field.
    if (v.is_string() && v.string_size() > kMaxIdentifier)
      return std::unexpected(v.error(
          jr::invalid_length(v.string_size(), fmt::format("{} of at most {} bytes", key, kMaxIdentifier))));
    return jr::read_string(v);
  };
}

// A server's free text, kept only in part.
Result<std::string> read_server_text(Value v) {
  // Only a string can be cut, so anything else is left to read_string. Unlike an identifier, a
  // text past kMaxServerText is shortened and not refused.
  if (!v.is_string()) return jr::read_string(v);
  return cut_server_text(v.string(), kMaxServerText);
}

Result<ql_core::Uuid> read_uuid(Value v) {
  if (!v.is_string()) return std::unexpected(v.mismatch("a formatted UUID string"));
  auto u = ql_core::parse_uuid(v.string());
  if (!u) return std::unexpected(v.error(u.error().message()));
  return *u;
}

// A raw target value: null counts as absent.
Result<std::optional<nlohmann::json>> read_raw_target(Value v) {
  // journey_from_config picks the target by which of the two is present, so `"browser": null` next
  // to a desktop object must not count as a browser.
  if (v.is_null()) return std::optional<nlohmann::json>{};
  auto j = v.to_json();
  if (!j) return std::unexpected(std::move(j.error()));
  return std::optional<nlohmann::json>{std::move(*j)};
}

// Reads a record whose fields `fields_of` lists (an array of Field storing into `out`);
// unknown keys are skipped.
template <typename T, typename Fields>
Result<T> read_fields(Value v, std::string_view name, Fields fields_of) {
  // `out` has to exist before the field list and stay where it is until read_record returns,
  // because each Field stores through a reference into it.
  T out;
  const auto fields = fields_of(out);
  if (auto ok = jr::read_record(v, name, fields, jr::UnknownKeys::Skip); !ok)
    return std::unexpected(std::move(ok.error()));
  return out;
}

// Reads a whole answer body as one record.
template <typename T, typename Fields>
Result<T> read_answer(std::string_view body, std::string_view name, Fields fields_of) {
  return jr::read_text(body, [&](Value v) { return read_fields<T>(v, name, fields_of); });
}

Result<ResultItem> read_result_item(Value v) {
  return read_fields<ResultItem>(v, "ResultItem", [](ResultItem& out) {
    return std::array{
        field("run_id", true, out.run_id, read_uuid),
        field("status", true, out.status, read_server_text),
        field("reason", false, out.reason, optional_text(read_server_text)),
    };
  });
}

// An op is a short word: a longer text is kept only in part, enough to name it in the refusal.
Result<std::string> read_op(Value v) {
  // A text within the bound passes whole. A longer one gets its full length appended, so that a
  // cut op can be told from a short one: one of 5000 bytes, if past the bound, ends in "... (5000
  // bytes in all)".
  if (!v.is_string() || v.string_size() <= kMaxServerText) return jr::read_string(v);
  return cut_server_text(v.string(), kMaxServerText) + fmt::format("... ({} bytes in all)", v.string_size());
}

Result<ExploreRequest> read_explore_request(Value v) {
  return read_fields<ExploreRequest>(v, "ExploreRequest", [](ExploreRequest& out) {
    return std::array{
        field("id", true, out.id, read_uuid),
        field("session", true, out.session, read_uuid),
        field("op", true, out.op, read_op),
        Field{"body", false,
              [&out](Value body) -> ql_core::Status {
                // A fault found by check() fails the whole request record. A failure of to_json()
                // is only noted in body_error and the field counts as read, so whoever handles the
                // request must look at body_error before using the body.
                if (auto ok = body.check(); !ok) return ok;
                auto j = body.to_json();
                // Only a text past the bound is left: the request is refused, the others served.
                if (!j) out.body_error = j.error().message();
                else out.body = std::move(*j);
                return {};
              }},
    };
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writers

nlohmann::ordered_json browser_status_json(const BrowserStatus& s) {
  nlohmann::ordered_json j;
  j["available"] = s.available;
  // An unknown version leaves its key out, while a missing message is written as an explicit null:
  // the two absences look different in the body.
  if (s.version) j["version"] = *s.version;
  j["concurrency"] = s.concurrency;
  j["message"] = s.message ? nlohmann::ordered_json(*s.message) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json desktop_status_json(const DesktopStatus& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  j["available"] = s.available;
  // The user, session and state keys appear only when they are known; the message key is there in
  // either case, null when there is none.
  if (s.user) j["user"] = *s.user;
  if (s.session) j["session"] = *s.session;
  if (s.state) j["state"] = *s.state;
  j["apps"] = s.apps;
  j["message"] = s.message ? nlohmann::ordered_json(*s.message) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json enroll_request_json(const EnrollRequest& r) {
  nlohmann::ordered_json j;
  j["hostname"] = r.hostname;
  j["os"] = r.os;
  j["arch"] = r.arch;
  j["version"] = r.version;
  j["browser"] = browser_status_json(r.browser);
  // No desktop status means no "desktop" key at all, which differs from a status whose enabled is
  // false.
  if (r.desktop) j["desktop"] = desktop_status_json(*r.desktop);
  return j;
}

nlohmann::ordered_json checkin_request_json(const CheckinRequest& r) {
  nlohmann::ordered_json j;
  j["version"] = r.version;
  // The key is written even when nothing has been applied, with null as its value.
  j["applied_artifact"] =
      r.applied_artifact ? nlohmann::ordered_json(*r.applied_artifact) : nlohmann::ordered_json(nullptr);
  j["health"] = r.health;
  j["message"] = r.message ? nlohmann::ordered_json(*r.message) : nlohmann::ordered_json(nullptr);
  j["browser"] = browser_status_json(r.browser);
  if (r.desktop) j["desktop"] = desktop_status_json(*r.desktop);
  j["results_dropped"] = r.results_dropped;
  // The inner braces make one key and value pair, so "explore" becomes an object with the single
  // key "sessions"; without explore the key is left out.
  if (r.explore) j["explore"] = nlohmann::ordered_json{{"sessions", r.explore->sessions}};
  return j;
}

// The top-level secrets that agent_config_from_value reads are not written here. Each journey's
// own secrets, which map script names to references, are, so a configuration read back from this
// output has an empty top-level map.
nlohmann::ordered_json agent_config_json(const QuenloreAgentConfig& config) {
  nlohmann::ordered_json j;
  j["abi"] = config.abi;
  j["revision"] = config.revision;
  auto journeys = nlohmann::ordered_json::array();
  for (const auto& journey : config.journeys) {
    nlohmann::ordered_json o;
    o["name"] = journey.name;
    o["interval"] = journey.interval;
    o["timeout"] = journey.timeout;
    // Raw values keep their byte-ordered keys when copied into the ordered tree.
    if (journey.browser && !journey.browser->is_null()) o["browser"] = nlohmann::ordered_json(*journey.browser);
    // An unset target and one holding JSON null are both left out, and read_raw_target reads both
    // back as none.
    if (journey.desktop && !journey.desktop->is_null()) o["desktop"] = nlohmann::ordered_json(*journey.desktop);
    if (!journey.secrets.empty()) o["secrets"] = journey.secrets;
    o["evidence"] = journey.evidence;
    o["script"] = journey.script;
    o["script_hash"] = journey.script_hash;
    journeys.push_back(std::move(o));
  }
  j["journeys"] = std::move(journeys);
  return j;
}

void serialize_agent_config(nlohmann::ordered_json& object, std::string_view key, const QuenloreAgentConfig& config) {
  // A null `object` turns into a JSON object on this access, and a value already stored under
  // `key` is replaced.
  object[std::string(key)] = agent_config_json(config);
}

// ---------------------------------------------------------------------------------------------
// Readers

Result<EnrollResponse> read_enroll_response(std::string_view body) {
  // Both identifiers go through read_identifier, which refuses an overlong one: a shortened id or
  // token would be a different one. Without pending_approval the record keeps its default.
  return read_answer<EnrollResponse>(body, "EnrollResponse", [](EnrollResponse& out) {
    return std::array{
        field("instance_id", true, out.instance_id, read_identifier("instance_id")),
        field("token", true, out.token, read_identifier("token")),
        field("pending_approval", false, out.pending_approval, jr::read_bool),
    };
  });
}

Result<CheckinResponse> read_checkin_response(std::string_view body) {
  return read_answer<CheckinResponse>(body, "CheckinResponse", [](CheckinResponse& out) {
    return std::array{
        field("desired_artifact", false, out.desired_artifact, optional_text(read_identifier("desired_artifact"))),
        field("next_checkin_s", false, out.next_checkin_s, jr::read_u64),
    };
  });
}

Result<ResultsResponse> read_results_response(std::string_view body) {
  return read_answer<ResultsResponse>(body, "ResultsResponse", [](ResultsResponse& out) {
    return std::array{field("items", true, out.items, [](Value items) {
      return jr::read_list<ResultItem>(items, read_result_item);
    })};
  });
}

Result<ExplorePoll> read_explore_poll(std::string_view body) {
  auto fields = [](ExplorePoll& out) {
    return std::array{field("requests", true, out.requests, [](Value items) {
      return jr::read_list<ExploreRequest>(items, read_explore_request);
    })};
  };
  // This calls read_text directly and not through read_answer, because a poll is read under its
  // own bound, kMaxExploreText.
  return jr::read_text(
      body, [&](Value v) { return read_fields<ExplorePoll>(v, "ExplorePoll", fields); }, kMaxExploreText);
}

Result<QuenloreAgentJourney> journey_from_value(Value v) {
  // Interval and timeout stay plain text here, and having both targets or neither passes too.
  // journey_from_config checks these later, so a journey that reads well can still be refused
  // there.
  return read_fields<QuenloreAgentJourney>(v, "QuenloreAgentJourney", [](QuenloreAgentJourney& out) {
    return std::array{
        field("name", true, out.name, jr::read_string),
        field("interval", true, out.interval, jr::read_string),
        field("timeout", true, out.timeout, jr::read_string),
        field("browser", false, out.browser, read_raw_target),
        field("desktop", false, out.desktop, read_raw_target),
        field("secrets", false, out.secrets, jr::read_string_map),
        field("evidence", false, out.evidence, jr::read_bool),
        field("script", true, out.script, jr::read_string),
        field("script_hash", true, out.script_hash, jr::read_string),
    };
  });
}

Result<QuenloreAgentConfig> agent_config_from_value(Value v) {
  // Reading settles types and required keys only: abi and revision are stored without being
  // compared with anything.
  return read_fields<QuenloreAgentConfig>(v, "QuenloreAgentConfig", [](QuenloreAgentConfig& out) {
    return std::array{
        field("abi", true, out.abi, jr::read_u32),
        field("revision", true, out.revision, jr::read_i64),
        field("journeys", true, out.journeys,
              [](Value items) { return jr::read_list<QuenloreAgentJourney>(items, journey_from_value); }),
        field("secrets", false, out.secrets, jr::read_string_map),
    };
  });
}

Result<QuenloreAgentConfig> parse_agent_config(std::string_view text) {
  return jr::read_text(text, agent_config_from_value);
}

// ---------------------------------------------------------------------------------------------
// Journey entries

std::string secret_ref_name(std::string_view reference) {
  // The last "@v" is the one that counts: "db@v3" gives "db", "a@v1@v2" gives "a@v1", and a
  // reference without one is returned whole.
  auto at = reference.rfind("@v");
  return std::string(at == std::string_view::npos ? reference : reference.substr(0, at));
}

Result<ConfiguredJourney> journey_from_config(const QuenloreAgentJourney& journey, std::int64_t revision,
                                              const std::map<std::string, std::string>* secret_values) {
  auto interval = ql_core::parse_duration(journey.interval);
  if (!interval) return std::unexpected(std::move(interval.error()));
  auto timeout = ql_core::parse_duration(journey.timeout);
  if (!timeout) return std::unexpected(std::move(timeout.error()));

  const bool has_browser = journey.browser && !journey.browser->is_null();
  const bool has_desktop = journey.desktop && !journey.desktop->is_null();
  // Equal flags mean both targets or neither. With browser null and a desktop object they are
  // false and true, and the journey goes on as a desktop one.
  if (has_browser == has_desktop) return ql_core::fail("a journey has either browser or desktop");
  ConfiguredJourney out;
  if (has_browser) {
    auto browser = de_dudu::read_served_browser(*journey.browser);
    if (!browser) return ql_core::fail("browser: " + browser.error().message());
    // The spec check refuses such an entry in a file; a served one is refused here, where the
    // guard would otherwise drop its port and allow the host on every port.
    if (auto problem = de_dudu::allow_hosts_problem("allowHosts", browser->allow_hosts))
      return ql_core::fail("browser: " + *problem);
    out.entry.target = ql_journey::browser_target(*browser);
  } else {
    auto desktop = de_dudu::read_served_desktop(*journey.desktop);
    if (!desktop) return ql_core::fail("desktop: " + desktop.error().message());
    out.entry.target = ql_journey::desktop_target(*desktop);
  }

  // A null map means that values are not to be filled in, so the names alone are recorded as
  // withheld. An empty map is different: the first secret the journey names then fails it.
  if (secret_values) {
    for (const auto& [script_name, reference] : journey.secrets) {
      std::string name = secret_ref_name(reference);
      // Values are looked up by the name without its version but stored under the script's name:
      // with `password` mapped to "db@v3", the value found under "db" becomes `password`. One
      // missing value refuses the whole journey.
      auto found = secret_values->find(name);
      if (found == secret_values->end())
        return ql_core::failf("secret {} was not delivered to this runner (its grant must select this host)", name);
      out.entry.secrets.values.emplace(script_name, found->second);
    }
  } else {
    for (const auto& [script_name, reference] : journey.secrets) out.entry.secrets.withheld.insert(script_name);
  }

  out.entry.name = journey.name;
  out.entry.evidence = journey.evidence;
  out.entry.script = journey.script;
  out.entry.script_hash = journey.script_hash;
  out.entry.timeout = *timeout;
  out.entry.revision = revision;
  constexpr ql_core::Duration kShortest{1, 0};
  // An interval below kShortest, zero included, is raised to it and not refused. The timeout has
  // no such floor and is taken as parsed.
  out.interval = *interval > kShortest ? *interval : kShortest;
  return out;
}

}  // namespace quenlore_agent
