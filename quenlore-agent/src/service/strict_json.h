#pragma once
// Reading the state directory's JSON files strictly, with the line and column of every fault:
// one value and nothing after it but white space, no byte-order mark, valid UTF-8, no key
// given twice in any object. The members of the top-level object keep their positions so that
// record readers can name where a field is wrong or missing.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ql_core/error.h"

namespace quenlore_agent::strict_json {

struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

struct Document {
  nlohmann::json value;
  std::map<std::string, Position> member_ends;  // top-level object: where each value ends
  Position end;                                 // where the top-level value ends
};

// "{cause} at line {} column {}".
std::string at(std::string_view cause, Position where);

// The document, or the error text with its position.
ql_core::Result<Document> parse(std::string_view text);

}  // namespace quenlore_agent::strict_json
