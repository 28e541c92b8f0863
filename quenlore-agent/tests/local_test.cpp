// What `journey run` writes and shows without a browser: the output folder of a run, the
// diagnostic lines and the summary's layout.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_server.h"
#include "ql_core/record_json.h"
#include "ql_core/text.h"
#include "quenlore_agent/local.h"

namespace {

namespace fs = std::filesystem;
using ql_core::EvidenceKind;
using ql_core::EvidenceRecord;
using ql_core::RunRecord;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

EvidenceRecord item(std::string part, std::string bytes) {
  return EvidenceRecord{std::move(part), 0, EvidenceKind::Screenshot, "image/png",
                        std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

RunRecord record_with(std::vector<EvidenceRecord> evidence) {
  RunRecord r;
  r.run_id = "6f1c2a4e-0b7d-4c55-9a3e-2d8f1b7c9e01";
  r.journey = "kept";
  r.script_hash = std::string(64, 'a');
  r.result = ql_core::RunResult::Passed;
  r.evidence = std::move(evidence);
  return r;
}

TEST(WriteLocalResult, Folders) {
  ql_test::TempDir tmp;
  // No evidence, into a folder whose parents do not exist: only result.json, evidence [].
  const fs::path deep = tmp.path() / "a" / "b" / "c";
  auto empty = record_with({});
  ASSERT_TRUE(quenlore_agent::write_local_result(deep, empty));
  EXPECT_EQ(names_in(deep), std::vector<std::string>{"result.json"});
  const std::string text = read_file(deep / "result.json");
  EXPECT_EQ(text, ql_core::run_record_pretty(empty) + "\n");
  EXPECT_THAT(text, ::testing::HasSubstr("\"evidence\": []\n}\n"));

  // Each item's bytes in a file of its name; a second write replaces those names only.
  const fs::path out = tmp.path() / "out";
  ASSERT_TRUE(quenlore_agent::write_local_result(out, record_with({item("01-a.png", "first"), item("02-b.png", "x")})));
  std::ofstream(out / "mine.txt") << "mine";
  auto second = record_with({item("01-a.png", std::string("\0\x89PNG", 5))});
  ASSERT_TRUE(quenlore_agent::write_local_result(out, second));
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"01-a.png", "02-b.png", "mine.txt", "result.json"}));
  EXPECT_EQ(read_file(out / "01-a.png"), std::string("\0\x89PNG", 5));
  EXPECT_EQ(read_file(out / "02-b.png"), "x");
  EXPECT_EQ(read_file(out / "result.json"), ql_core::run_record_pretty(second) + "\n");

  // A folder path that names a file: nothing is written, the system's message comes back.
  const std::string file = tmp.write("taken", "x");
  auto refused = quenlore_agent::write_local_result(file, record_with({item("01-a.png", "y")}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Not a directory (os error 20)");
  EXPECT_EQ(read_file(file), "x");
}

// A part is written only as a plain file name directly in the folder; any other ends the
// write at that item, keeping what came before and writing no result.json.
TEST(WriteLocalResult, PartsThatAreNotPlainFileNames) {
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../escape.png", "a/b.png", "/abs.png", "a\\b.png",
                                std::string("bell\x07.png"), std::string("c1\xc2\x85.png"), std::string("\xff.png")}) {
    SCOPED_TRACE(bad);
    ql_test::TempDir tmp;
    const fs::path out = tmp.path() / "out";
    auto r = quenlore_agent::write_local_result(out, record_with({item("01-ok.png", "ok"), item(bad, "bad")}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "evidence name " + ql_core::quoted(bad) + " is not a plain file name");
    EXPECT_EQ(names_in(out), std::vector<std::string>{"01-ok.png"});
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.png"));
  }
}

TEST(LocalRun, DiagnosticLines) {
  de_dudu::Diagnostic with_all{"journey.timeout", "timeout is at most 60s", std::nullopt, "spec.timeout", 7};
  de_dudu::Diagnostic bare{"spec.x", "bad \x1b[2J thing", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(quenlore_agent::render_diagnostic_lines({with_all, bare}),
            (std::vector<std::string>{"line 7: timeout is at most 60s (spec.timeout)", "bad \\u{1b}[2J thing"}));
}

}  // namespace
