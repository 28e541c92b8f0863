#pragma once
// The canonical text of a checked object, with the comments of the document it came from.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ql_core/spec_types.h"

namespace de_dudu {

// A comment path: one text per table key, plus the index ("0", "1", ...) of an element of an
// array of tables.
using CommentPath = std::vector<std::string>;

struct DocumentComments {
  std::vector<std::string> end;                                // after the last item
  std::map<CommentPath, std::vector<std::string>> before;      // own lines in front of a key/header
  std::map<CommentPath, std::string> after;                    // after a value on its line
  bool empty() const { return end.empty() && before.empty() && after.empty(); }
  bool operator==(const DocumentComments&) const = default;
};

// The comments of a document text, by comment path; empty when the text is not TOML.
DocumentComments parse_toml_document(std::string_view text);

// The canonical TOML text of an object value (`object_to_value`).
std::string write_canonical(const ql_core::SpecValue& object, ql_core::SpecKind kind,
                            const DocumentComments& comments);

// Pieces of the writer that callers and tests use on their own.
std::string format_float(double value);
std::string quote_basic(std::string_view text);
std::string format_key(std::string_view key);

}  // namespace de_dudu
