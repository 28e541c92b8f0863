#pragma once
// Table-driven cases for the spec file check: (path, document) -> the diagnostics it gives,
// compared as text so that a failure shows every line.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "de_dudu/check.h"

namespace de_dudu::check_cases {

struct Want {
  std::string code;
  std::string message;
  std::optional<std::string> key_path;
  std::optional<std::uint32_t> line;
};

inline std::vector<Want> diagnostics_of(std::string_view path, std::string_view text) {
  auto result = check_spec_file(path, text);
  std::vector<Want> out;
  if (auto* list = std::get_if<std::vector<Diagnostic>>(&result)) {
    EXPECT_FALSE(list->empty());
    for (const auto& d : *list) {
      EXPECT_EQ(d.file, std::string(path));
      EXPECT_FALSE(d.line && d.key_path) << "a diagnostic carries a line or a key path, not both";
      out.push_back({d.code, d.message, d.key_path, d.line});
    }
  }
  return out;
}

inline std::string show(const std::vector<Want>& list) {
  std::string out;
  for (const auto& w : list)
    out += w.code + " | " + w.message + " | " + w.key_path.value_or("-") + " | " +
           (w.line ? std::to_string(*w.line) : "-") + "\n";
  return out.empty() ? "(accepted)\n" : out;
}

struct Case {
  const char* name;
  std::string path;
  std::string text;
  std::vector<Want> want;
};

inline void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(diagnostics_of(c.path, c.text)), show(c.want));
  }
}

// A document of `kind` named `name` whose [spec] table holds `spec_lines`.
inline std::string document(std::string_view kind, std::string_view name, std::string_view spec_lines) {
  std::string doc = "apiVersion = \"v1alpha1\"\nkind = \"";
  doc += kind;
  doc += "\"\n[metadata]\nname = \"";
  doc += name;
  doc += "\"\nowner = \"platform\"\n[spec]\n";
  doc += spec_lines;
  return doc;
}

// One "spec.schema" diagnostic: "spec: " and the body reader's message.
inline std::vector<Want> schema(std::string message) { return {{"spec.schema", "spec: " + message, {}, {}}}; }

}  // namespace de_dudu::check_cases
