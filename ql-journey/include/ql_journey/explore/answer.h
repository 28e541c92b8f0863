#pragma once
// What exploration answers the assistant: the answer to "open", "do" and "observe" (outcome,
// where the surface is, its snapshot text, an optional picture), the snapshot text itself, and
// a trial run's record with its evidence inlined.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "ql_core/types.h"

namespace ql_journey {

struct ExploreAnswer {
  ql_core::RunResult result = ql_core::RunResult::Error;
  std::optional<std::string> message;
  std::optional<std::uint32_t> line;
  std::optional<std::string> output;
  std::string url;
  std::string title;
  std::optional<std::string> app;  // desktop sessions only; the member is left out otherwise
  std::string snapshot;
  std::optional<std::string> screenshot;  // Base64
  bool operator==(const ExploreAnswer&) const = default;
};

// Every member written, absent ones as null, except `app`, which is left out.
nlohmann::json serialize_explore_answer(const ExploreAnswer& answer);

// One evidence item as a trial's answer carries it: its bytes in Base64 and, for a snapshot
// item holding JSON, the snapshot text the assistant reads.
nlohmann::json inline_evidence_item(const ql_core::EvidenceRecord& item);

// The record as its JSON value, its `evidence` replaced by the inlined items in order.
nlohmann::json inline_evidence(const ql_core::RunRecord& record);

// ---------------------------------------------------------------------------------------------
// The snapshot text: one line per node of an accessibility tree (a page's, or a desktop
// application's from the worker), indented two spaces per level, with the counts that tell
// the assistant when a role and name do not single an element out.

inline constexpr std::size_t kSnapshotTextLimit = 49152;
inline constexpr std::size_t kSnapshotQuoteCut = 160;

std::string render_snapshot_tree(const nlohmann::json& tree);

// (role, name) by which a selector would find the node; none for text nodes and for nameless
// nodes of roles that are not controls.
std::optional<std::pair<std::string, std::string>> snapshot_match_key(const nlohmann::json& node);
// The first 160 characters (then "…") as a JSON string literal.
std::string quote_snapshot_text(std::string_view text);

// Appended to a step's output that reports hosts the guard blocked.
inline constexpr std::string_view kHostGuardMarker = "host guard blocked requests to:";
inline constexpr std::string_view kHostGuardAdvice =
    "if the page needs one of these hosts (scripts, styles, APIs; not trackers), add it to "
    "allowHosts and start a new session\n";

}  // namespace ql_journey
