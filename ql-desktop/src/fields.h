#pragma once
// Record fields for the JSON reader's read_record, each storing what it reads into a slot of
// the record being read.
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ql_core/json_reader.h"

namespace ql_desktop {

// A field whose value `read` (a function of a Value giving a Result) gives; stored in `slot`.
template <class T, class Read>
ql_core::json_reader::Field field(std::string_view key, bool required, T& slot, Read read) {
  return {key, required, [&slot, read](ql_core::json_reader::Value v) -> ql_core::Status {
            auto r = read(v);
            if (!r) return std::unexpected(std::move(r.error()));
            slot = std::move(*r);
            return {};
          }};
}

// The reader of an optional value: null is absent, anything else is read by `read`.
template <class Read>
auto optional_of(Read read) {
  using Value = ql_core::json_reader::Value;
  using T = typename std::invoke_result_t<Read, Value>::value_type;
  return [read](Value v) -> ql_core::Result<std::optional<T>> {
    if (v.is_null()) return std::nullopt;
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  };
}

}  // namespace ql_desktop
