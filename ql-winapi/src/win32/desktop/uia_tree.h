#pragma once
// Reading what UI Automation answered into our records, bounded: how many elements of one
// search are taken, how deep a fetched subtree and the names below an element are walked.
#include <expected>
#include <vector>

#include "ql_winapi/uia.h"
#include "win32/desktop/common.h"
#include "win32/desktop/uia_client.h"

namespace ql_winapi::win {

// The worker takes no more than the first 2000 finds of a window.
inline constexpr int kMostFoundPerWindow = 2000;
// The snapshot reads no node deeper than 60 levels below its window, nor a content name more
// than four levels below its element: what lies deeper is not converted (nor recursed into).
inline constexpr int kDeepestSubtreeLevel = 61;
inline constexpr int kDeepestNameLevel = 4;

// The first `most` elements of an array, each holding its own reference; those that cannot be
// fetched are left out. An unreadable length is the failure.
std::expected<std::vector<Com<uia::Element>>, WinError> elements_of(uia::ElementArray* array, int most);

// A fetched element with its cached children, down to kDeepestSubtreeLevel.
CachedNode node_of(Com<uia::Element> element, int depth = 0);

// The cached names below a fetched element, down to kDeepestNameLevel.
std::vector<NameNode> names_below(uia::Element* element, int depth = 1);

}  // namespace ql_winapi::win
