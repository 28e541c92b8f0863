// Control type names, the same on every build.
#include "ql_winapi/uia.h"

namespace ql_winapi {

// The table's order fixes the mapping: an id's offset from kFirstControlType is its index, and ids
// outside the table give an empty name.
std::string_view control_type_name(std::int32_t id) {
  if (id < kFirstControlType || id >= kFirstControlType + static_cast<std::int32_t>(kControlTypeNames.size()))
    return {};
  return kControlTypeNames[static_cast<std::size_t>(id - kFirstControlType)];
}

// The match is exact, including case.
std::optional<std::int32_t> control_type_id(std::string_view name) {
  for (std::size_t i = 0; i < kControlTypeNames.size(); ++i)
    if (kControlTypeNames[i] == name) return kFirstControlType + static_cast<std::int32_t>(i);
  return std::nullopt;
}

}  // namespace ql_winapi
