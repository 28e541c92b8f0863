#pragma once
// The accessibility tree of the open application: one node for the application, one per
// window, the control view below each, unnamed containers folded and empty texts dropped.
#include <cstdint>
#include <string_view>
#include <vector>

#include "ql_desktop/records.h"
#include "ql_winapi/uia.h"

namespace ql_desktop {

struct WindowInfo;
struct WorkerUia;

inline constexpr std::uint32_t kSnapshotBudget = 3000;
inline constexpr std::uint32_t kSnapshotDepth = 60;

// The nodes one fetched element gives: none, its own, or its children in its place.
std::vector<Node> snapshot_nodes(const ql_winapi::Automation& automation, const ql_winapi::CachedNode& element,
                                 std::uint32_t& budget, std::uint32_t depth);
Node take_snapshot(WorkerUia& uia, const std::vector<WindowInfo>& windows, std::string_view app_title);

}  // namespace ql_desktop
