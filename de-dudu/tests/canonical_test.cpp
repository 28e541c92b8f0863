// The canonical text: golden documents, the layout rules on values of any shape, value texts
// and the comments of a document.
#include "de_dudu/canonical.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "de_dudu/check.h"
#include "de_dudu/parse.h"

namespace de_dudu {
namespace {

// Binary mode keeps the line ends as they are on disk, so a golden text is compared byte for byte.
// A file that cannot be opened reads as an empty text and then shows up as a mismatch.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A spec path for a document: its name under the directory of the kind it declares.
std::string spec_path_for(const std::string& file_name, const std::string& text) {
  auto value = parse_spec_text(text);
  EXPECT_TRUE(value.has_value());
  // Journey stands in when the text does not parse, when `kind` is not a string or when its name
  // is unknown.
  SpecKind kind = SpecKind::Journey;
  if (value)
    if (const auto* k = value->as_table()->at("kind").as_string())
      if (auto parsed = ql_core::spec_kind_from_name(*k)) kind = *parsed;
  // The directory matters to the check: a document outside the directory of its kind gets a
  // `spec.wrong_directory` diagnostic and no CheckedSpec.
  return std::string(kind_directory(kind)) + file_name;
}

TEST(Canonical, GoldenDocumentsAndFixedPoint) {
  const std::filesystem::path dir = std::filesystem::path(QL_TEST_DATA) / "canonical";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The goldens end in `.toml` too. Without the second condition they would be taken as inputs
    // and compared with a `.canonical.canonical.toml` file.
    if (!name.ends_with(".toml") || name.ends_with(".canonical.toml")) continue;
    SCOPED_TRACE(name);
    ++count;
    const std::string text = read_file(entry.path());
    const std::string path = spec_path_for(name, text);
    auto result = check_spec_file(path, text);
    auto* checked = std::get_if<CheckedSpec>(&result);
    // The diagnostics are reported before the assertion below, which ends the whole test at the
    // first refused document and would otherwise hide the reason.
    if (auto* found = std::get_if<std::vector<Diagnostic>>(&result))
      for (const auto& d : *found) ADD_FAILURE() << render_diagnostic_line(d);
    ASSERT_NE(checked, nullptr);
    std::string golden_path = entry.path().string();
    // 5 is the length of `.toml`, an ending the filter above guarantees: `a.toml` becomes
    // `a.canonical.toml`.
    golden_path.replace(golden_path.size() - 5, 5, ".canonical.toml");
    EXPECT_EQ(checked->canonical, read_file(golden_path));

    // The canonical text reads back as the same object and is its own canonical text.
    auto again = check_spec_file(path, checked->canonical);
    auto* second = std::get_if<CheckedSpec>(&again);
    ASSERT_NE(second, nullptr);
    // Equal objects show that the rewriting kept what the spec says; the equal text after it shows
    // that a second pass changes nothing.
    EXPECT_EQ(second->object, checked->object);
    EXPECT_EQ(second->canonical, checked->canonical);
  }
  // Keeps the test from passing on a directory that holds few or no input documents.
  EXPECT_GE(count, 20);
}

// Writes the document value of `toml` (any shape) with the comments of the same text.
std::string canonical_of(std::string_view toml, SpecKind kind = SpecKind::Template) {
  auto value = parse_spec_text(toml);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().message);
  // The expectation above only records a failure and goes on, so this return keeps an unparsed
  // value from being dereferenced.
  if (!value) return {};
  // The text is parsed twice, once for its value and once for its comments, and the writer puts
  // both together. No schema is checked on the way, which lets the cases use keys and shapes that
  // a real spec would not have.
  return write_canonical(*value, kind, parse_toml_document(toml));
}

struct LayoutCase {
  const char* name;
  SpecKind kind;
  std::string toml;
  std::string want;
};

TEST(Canonical, LayoutRules) {
  // The fixed characters of the one-line form number 37, so 83 x's make a table of exactly 120.
  // That is the longest that stays on one line: parameter `p` does, while `q`, with one more `y`,
  // comes to 121 and gets a block.
  const std::string param120 = std::string(120 - 37, 'x');  // { description = "...", type = "string" }
  // Some limits in these cases are sums. `{ t = "" }` has 10 characters, so 70 x's give 80 and
  // stay inline, while 71 give 81 and get a block. Keys sort by their raw bytes and not by their
  // quoted form: `"x.y"` comes after `l`, although a quote mark would sort before any letter.
  const LayoutCase cases[] = {
      {"empty spec keeps its header", SpecKind::Journey, "kind = \"Journey\"\n[metadata]\nname = \"a\"\n[spec]\n",
       "kind = \"Journey\"\n\n[metadata]\nname = \"a\"\n\n[spec]\n"},
      {"spec of block tables only has no header; its comments stay", SpecKind::Journey,
       "[metadata]\nname = \"a\"\n# spec comment\n[spec]\n# t comment\n[spec.t]\nx = 1\n",
       "[metadata]\nname = \"a\"\n\n# spec comment\n# t comment\n[spec.t]\nx = 1\n"},
      {"a table without a header of its own gives its comments to the next header", SpecKind::Template,
       "[spec]\nagentKind = \"telegraf\"\n\n#\n[spec.instances.\"inputs.n\"]\noptions={s ={}}\n",
       "[spec]\nagentKind = \"telegraf\"\n\n#\n[spec.instances.\"inputs.n\".options]\ns = {}\n"},
      {"values", SpecKind::Journey,
       "[spec]\nf = [3.0, 0.0001, 0.00001, 1e16, -0.0, 2.5e-7, 123456789012345.6]\ni = [-5, 0, 1_000]\n"
       "e = {}\nl = []\n\"a b\" = 1\n\"\" = 2\n'x.y' = 3\nc = \"\\u001b\\u007f\\u0085\"\n",
       "[spec]\n\"\" = 2\n\"a b\" = 1\nc = \"\\u001B\\u007F\\u0085\"\ne = {}\nf = [3.0, 0.0001, 1e-5, 1e16, -0.0, 2.5e-7, "
       "123456789012345.6]\ni = [-5, 0, 1000]\nl = []\n\"x.y\" = 3\n"},
      {"simple parameters on one line, in parameter order; a long one becomes a block in byte order",
       SpecKind::Template,
       "[spec.params.p]\ntype = \"string\"\ndescription = \"" + param120 + "\"\n"
       "[spec.params.q]\ntype = \"string\"\ndescription = \"" + param120 + "y\"\n"
       "[spec.params.selector]\nx = { a = 1 }\n",
       "[spec.params]\np = { type = \"string\", description = \"" + param120 + "\" }\n"
       "selector = { x = { a = 1 } }\n\n[spec.params.q]\ndescription = \"" + param120 + "y\"\ntype = \"string\"\n"},
      {"below a compact key small tables stay inline up to 80 characters and 4 entries", SpecKind::Layer,
       "[spec.instances.a.options]\nfour = { a = 1, b = 2, c = 3, d = 4 }\nfive = { a = 1, b = 2, c = 3, d = 4, e = 5 }\n"
       "long = { t = \"" + std::string(80 - 10, 'x') + "\" }\nlonger = { t = \"" + std::string(81 - 10, 'x') + "\" }\n"
       "deep = { t = { u = 1 } }\n",
       "[spec.instances.a.options]\nfour = { a = 1, b = 2, c = 3, d = 4 }\nlong = { t = \"" + std::string(70, 'x') +
           "\" }\n\n[spec.instances.a.options.deep]\nt = { u = 1 }\n\n"
           "[spec.instances.a.options.five]\na = 1\nb = 2\nc = 3\nd = 4\ne = 5\n\n"
           "[spec.instances.a.options.longer]\nt = \"" + std::string(71, 'x') + "\"\n"},
      {"a use's with table is compacted without a compact key above; use order", SpecKind::Layer,
       "[spec.uses.u]\nnotes = \"n\"\ntemplate = \"t\"\nwith = { a = 1 }\n",
       "[spec.uses.u]\ntemplate = \"t\"\nwith = { a = 1 }\nnotes = \"n\"\n"},
      {"stages: stage order first, nested arrays of tables after the stage's lines", SpecKind::RolloutPolicy,
       "# first stage\n[[spec.stages]]\nz = 1\nbakeTime = \"1h\"\nname = \"canary\"\n[[spec.stages.windows]]\ndays = 1\n"
       "[[spec.stages]]\nname = \"all\"\n",
       "# first stage\n[[spec.stages]]\nname = \"canary\"\nbakeTime = \"1h\"\nz = 1\n\n[[spec.stages.windows]]\ndays = 1\n\n"
       "[[spec.stages]]\nname = \"all\"\n"},
      {"inline-shaped tables keep a list on one line", SpecKind::Template,
       "[spec]\nrefs = [{ param = \"p\", format = \"f\", each = true }, { targets = \"t\", where = \"w\" }]\n",
       "[spec]\nrefs = [{ param = \"p\", each = true, format = \"f\" }, { targets = \"t\", where = \"w\" }]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_of(c.toml, c.kind), c.want);
    // The canonical text is its own canonical text, comments and all.
    EXPECT_EQ(canonical_of(c.want, c.kind), c.want);
  }
}

TEST(Canonical, NullIsAnEmptyText) {
  ql_core::SpecTable spec;
  spec.emplace("n", ql_core::SpecValue());
  // TOML has no null, so the value is built by hand, once as a table entry and once inside a list.
  spec.emplace("l", ql_core::SpecValue(ql_core::SpecList{ql_core::SpecValue(), ql_core::SpecValue(true)}));
  ql_core::SpecTable root;
  root.emplace("spec", ql_core::SpecValue(std::move(spec)));
  EXPECT_EQ(write_canonical(ql_core::SpecValue(std::move(root)), SpecKind::Journey, {}),
            "[spec]\nl = [\"\", true]\nn = \"\"\n");
}

TEST(Canonical, ValueTexts) {
  // The switch to an exponent lies between 0.0001 and 0.00001 below, and between 1e15 and 1e16
  // above. Whole numbers keep `.0`, without which they would read back as integers.
  const std::pair<double, const char*> floats[] = {
      {3, "3.0"},      {0.25, "0.25"},   {0.0001, "0.0001"}, {0.00001, "1e-5"}, {1e16, "1e16"},
      {-0.0, "-0.0"},  {0.000015, "1.5e-5"}, {1e15, "1000000000000000.0"}, {-2.5, "-2.5"}, {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [x, text] : floats) EXPECT_EQ(format_float(x), text) << x;
  EXPECT_EQ(quote_basic("a\"b\\c\b\t\n\f\r\x01\xc2\x9f\xc3\xa9"), "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u009F\xc3\xa9\"");
  EXPECT_EQ(format_key("web-1_A"), "web-1_A");
  // A dot in a bare key would split it into a path of two keys, hence the quotes.
  EXPECT_EQ(format_key("inputs.cpu"), "\"inputs.cpu\"");
  EXPECT_EQ(format_key(""), "\"\"");
  EXPECT_EQ(format_key("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(DocumentComments, CollectsByPath) {
  const std::string text =
      "# top\n\n#   second   \napiVersion = \"v1\"  # after\nkind = \"x\"   \n"
      "# meta\n[metadata]  # header comment\nname = \"n\"\n"
      "[spec]\na.b = 1 # dotted\ns = \"\"\"\n# not a comment\n\"\"\"  # after multi\n"
      "arr = [\n  1, # inside\n  2,\n]\n"
      "# stage zero\n[[spec.stages]]\n# in stage\nname = \"x\"\n# stage one\n[[spec.stages]]\n"
      "[[spec.stages.w]]\n# w key\nd = 1\n# tail\n";
  DocumentComments c = parse_toml_document(text);
  using P = CommentPath;
  // Array tables add their index to the path as a text, and `[[spec.stages.w]]` belongs to the
  // latest stage, here `1`. Blank lines do not part a comment from the key after it, and trailing
  // blanks are cut. The comments behind the `[metadata]` header and inside `arr` are expected
  // nowhere.
  std::map<P, std::vector<std::string>> before = {
      {{"apiVersion"}, {"# top", "#   second"}},
      {{"metadata"}, {"# meta"}},
      {{"spec", "stages", "0"}, {"# stage zero"}},
      {{"spec", "stages", "0", "name"}, {"# in stage"}},
      {{"spec", "stages", "1"}, {"# stage one"}},
      {{"spec", "stages", "1", "w", "0", "d"}, {"# w key"}},
  };
  std::map<P, std::string> after = {
      {{"apiVersion"}, "# after"},
      {{"spec", "a", "b"}, "# dotted"},
      {{"spec", "s"}, "# after multi"},
  };
  EXPECT_EQ(c.before, before);
  EXPECT_EQ(c.after, after);
  // No key or header follows this comment, so it has no path and is kept apart.
  EXPECT_EQ(c.end, std::vector<std::string>{"# tail"});

  // With CRLF line ends the comments must come out equal, so no carriage return may stay at the
  // end of one.
  std::string crlf;
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_EQ(parse_toml_document(crlf), c);
  // A text that is not TOML gives no comments and no error.
  EXPECT_TRUE(parse_toml_document("a = = =\n[").empty());
}

}  // namespace
}  // namespace de_dudu
