// The application catalogue: slugs, merging and order of finds, discovery from the three
// sources of the simulated computer, and the minute the catalogue is kept.
#include "win/apps.h"

#include <gtest/gtest.h>

#include "ql_winapi/sim_testing.h"
#include "win/util.h"

namespace ql_desktop {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;
namespace sim = ql_winapi::sim_testing;

// Feeds hand-made finds to build_app_catalogue to check names, merging, numbering and launch data
// without a desktop, then runs discovery and the cache against a simulated one. The Discovery
// tests load a JSON computer first, because discover_app_candidates and AppCache read what the
// simulator holds at that moment. Discovery yields one candidate per find; joining those of one
// target is left to the catalogue step behind the cache. Most results are compared by index, so
// their order is checked along with their content.
TEST(AppSlug, Table) {
  // A run of characters that are neither letters nor numerals becomes one hyphen, and none stays
  // at either end: "  Foo -- Bar  " gives "foo-bar", while "+++" leaves nothing.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Photo Viewer", "photo-viewer"}, {"Editor++", "editor"},   {"  Foo -- Bar  ", "foo-bar"},
      {"Éditeur 2", "éditeur-2"},       {"+++", ""},              {"ΣΑΣ", "σασ"},  // each letter alone: no final sigma
      {"İx", "i-x"},  // its mapping's combining dot is no letter
      {"Ⅻ½", "ⅻ½"},             {"a\u00a0b", "a-b"},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(app_slug(text), slug) << text;
  // Lowering a whole text does apply the final-sigma rule, so ΣΑΣ ends in ς here but in σ in the
  // slug table above.
  EXPECT_EQ(lower_text("ΣΑΣ ΟΔΟΣ"), "σας οδος");
}

// An empty args string still sets the optional, so a shortcut without arguments differs from a
// candidate whose args were left unset, as in packaged().
AppCandidate shortcut(std::string title, std::string exe, std::string args = "") {
  AppCandidate c;
  c.title = std::move(title);
  c.exe = std::move(exe);
  c.args = std::move(args);
  return c;
}

// Differs from shortcut() in the flag alone, so a test can vary the source of a find while its
// title and target stay equal.
AppCandidate app_paths(std::string title, std::string exe) {
  AppCandidate c = shortcut(std::move(title), std::move(exe));
  c.from_app_paths = true;
  return c;
}

// Leaves exe and args unset; the id is then the only thing that tells the catalogue what to start.
AppCandidate packaged(std::string title, std::string id) {
  AppCandidate c;
  c.title = std::move(title);
  c.app_user_model_id = std::move(id);
  return c;
}

TEST(AppCatalogue, OneShortcut) {
  const std::string viewer = "C:\\Program Files\\Photo Viewer\\viewer.exe";
  auto apps = build_app_catalogue({shortcut("Photo Viewer", viewer)});
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0], (AppEntry{"photo-viewer", "Photo Viewer", {"Photo Viewer", "viewer"}, "exe", viewer,
                               ExeLaunch{viewer, {}, std::nullopt}}));
}

TEST(AppCatalogue, MergesFindsOfOneTarget) {
  const std::string viewer = "C:\\Program Files\\Photo Viewer\\viewer.exe";
  // One executable without arguments is one target. The shortest title names the entry even when
  // it comes last: "Viewer" has 6 characters, "Photo Viewer" 12.
  auto apps = build_app_catalogue(
      {app_paths("Photo Viewer", viewer), shortcut("Photo Viewer", viewer), shortcut("Viewer", viewer)});
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].name, "viewer");
  EXPECT_EQ(apps[0].title, "Viewer");
  // Both titles survive as aliases beside the file's stem, in byte order, which puts capitals
  // before small letters.
  EXPECT_EQ(apps[0].aliases, (Strings{"Photo Viewer", "Viewer", "viewer"}));

  // Letter case of the target does not part them; a title of symbols only adds its aliases.
  // (Shorter titles come first: the symbols' find must be longer to meet the entry.)
  auto merged = build_app_catalogue({shortcut("Tool", "C:\\T\\tool.exe"), shortcut("+-+-+", "C:\\t\\TOOL.exe"),
                                     shortcut("      ", "C:\\T\\tool.exe")});
  // Neither the blank title nor the second spelling's stem "TOOL" shows up among the aliases.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].aliases, (Strings{"+-+-+", "Tool", "tool"}));
  // With no named entry to join, a title whose slug is empty cannot make one, so the find is
  // dropped.
  EXPECT_TRUE(build_app_catalogue({shortcut("+++", "C:\\T\\tool.exe")}).empty());
}

TEST(AppCatalogue, NumbersSharedNames) {
  const std::string foo = "C:\\Foo\\foo.exe";
  // Arguments are part of the target, so these two stay apart and compete for "foo". The shortcut
  // gets the plain name although the App Paths find was given first.
  auto with_flags = build_app_catalogue({app_paths("Foo", foo), shortcut("FOO", foo, "--b")});
  ASSERT_EQ(with_flags.size(), 2u);
  EXPECT_EQ(with_flags[0].name, "foo");
  EXPECT_EQ(with_flags[0].target, "C:\\Foo\\foo.exe --b");
  EXPECT_EQ(with_flags[1].name, "foo-2");
  // All three titles slug to "foo". Letter case does not rank "Foo" before "foo", so the target
  // decides and "--a" precedes "--b".
  auto equal_flags = build_app_catalogue({shortcut("Foo", foo, "--b"), shortcut("foo", foo, "--a"),
                                          shortcut("Foo!", foo, "--c")});
  ASSERT_EQ(equal_flags.size(), 3u);
  EXPECT_EQ(equal_flags[0].target, "C:\\Foo\\foo.exe --a");
  EXPECT_EQ(equal_flags[0].name, "foo");
  EXPECT_EQ(equal_flags[1].name, "foo-2");
  EXPECT_EQ(equal_flags[2].name, "foo-3");
}

TEST(AppCatalogue, ArgumentsAndTheEditorFlag) {
  // The flag goes by the whole file name in any letter case: Code.exe and code.exe count,
  // Code2.exe does not.
  auto apps = build_app_catalogue({
      shortcut("Code", "C:\\VS\\Code.exe"),
      shortcut("Code Insiders", "C:\\VSI\\code.exe", "--force-renderer-accessibility"),
      shortcut("Code Two", "C:\\VS\\Code2.exe"),
      shortcut("Open", "C:\\O\\open.exe", "\"C:\\My Files\\a.txt\" second"),
      shortcut("Blank", "C:\\B\\blank.exe", "   "),
  });
  std::map<std::string, AppEntry> by_title;
  // Keying by title frees the checks below from catalogue order; it needs distinct titles, since
  // an equal one would overwrite the earlier entry.
  for (const auto& a : apps) by_title[a.title] = a;
  EXPECT_EQ(std::get<ExeLaunch>(by_title["Code"].launch).args, (Strings{"--force-renderer-accessibility"}));
  EXPECT_EQ(by_title["Code"].target, "C:\\VS\\Code.exe --force-renderer-accessibility");
  // The shortcut already carried the flag, and it is not added a second time.
  EXPECT_EQ(std::get<ExeLaunch>(by_title["Code Insiders"].launch).args, (Strings{"--force-renderer-accessibility"}));
  EXPECT_EQ(std::get<ExeLaunch>(by_title["Code Two"].launch).args, Strings{});
  EXPECT_EQ(std::get<ExeLaunch>(by_title["Open"].launch).args, (Strings{"C:\\My Files\\a.txt", "second"}));
  // The target joins the parsed arguments with blanks and without quotes, so it cannot be split
  // back into the same list; launching has to use args.
  EXPECT_EQ(by_title["Open"].target, "C:\\O\\open.exe C:\\My Files\\a.txt second");
  EXPECT_EQ(std::get<ExeLaunch>(by_title["Blank"].launch).args, Strings{});
  // Arguments of blanks alone count as none, and no trailing blank gets into the target.
  EXPECT_EQ(by_title["Blank"].target, "C:\\B\\blank.exe");
}

TEST(AppCatalogue, PackagedAndOrder) {
  const std::string calc = "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App";
  auto apps = build_app_catalogue(
      {shortcut("Paint", "C:\\W\\mspaint.exe"), shortcut("notepad", "C:\\W\\notepad.exe"), packaged("Calculator", calc)});
  ASSERT_EQ(apps.size(), 3u);
  // A packaged entry has no file stem to add, so its title is the only alias, and the id serves as
  // both target and launch data.
  EXPECT_EQ(apps[0], (AppEntry{"calculator", "Calculator", {"Calculator"}, "packaged", calc, PackagedLaunch{calc}}));
  // Sorting ignores letter case: by bytes "Paint" would come before "notepad".
  EXPECT_EQ(apps[1].title, "notepad");
  EXPECT_EQ(apps[2].title, "Paint");
}

// A simulated computer per test, on a clock that only moves when told.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override { sim::use_clock(&clock_); }
  // The simulator holds a pointer to clock_, which dies with the fixture, so it must be reset
  // here; the empty desktop keeps this computer out of later tests.
  void TearDown() override {
    sim::load_desktop(json::object());
    sim::use_clock(nullptr);
  }
  ql_winapi::sim_testing::VirtualClock clock_;
};

TEST_F(Discovery, SourcesAndTheExecutableCheck) {
  // Four of the seventeen shortcuts survive. The others fail on a title about uninstalling or
  // repairing, an uninstaller or setup file, a target that is no existing absolute .exe, an
  // unreadable link, another extension, or a seventh folder level. In app_paths, a value with
  // arguments after the quoted path and a missing value are dropped. Packaged ids need a "!" and
  // must not be paths, and the name must be readable; the uninstall words do not count there.
  sim::load_desktop(json::parse(R"({
    "environment": {"Tools": "C:\\Tools"},
    "files": [
      {"path": "C:\\Program Files\\Viewer\\viewer.exe", "description": "Photo Viewer"},
      {"path": "C:\\Program Files\\Foo\\foo.exe", "description": "  "},
      {"path": "C:\\Program Files\\Bar\\bar.exe"},
      {"path": "C:\\Program Files\\Foo\\unins000.exe"},
      {"path": "C:\\Program Files\\Foo\\Setup.exe"},
      {"path": "C:\\Tools\\deep.exe"},
      {"path": "C:\\Docs\\readme.txt"}
    ],
    "folders": ["C:\\Work"],
    "shortcuts": [
      {"path": "Viewer.lnk", "target": "%ProgramFiles%\\Viewer\\viewer.exe", "working_dir": "C:\\Missing"},
      {"path": "Tools\\Photo.lnk", "target": "\"C:\\Program Files\\Viewer\\viewer.exe\"", "arguments": "-a", "working_dir": "C:\\Work"},
      {"path": "Uninstall Foo.lnk", "target": "C:\\Program Files\\Foo\\foo.exe"},
      {"path": "Foo Uninstaller.lnk", "target": "C:\\Program Files\\Foo\\foo.exe"},
      {"path": "DEINSTALL Foo.lnk", "target": "C:\\Program Files\\Foo\\foo.exe"},
      {"path": "Repair Office.lnk", "target": "C:\\Program Files\\Foo\\foo.exe"},
      {"path": "Remove.lnk", "target": "C:\\Program Files\\Foo\\unins000.exe"},
      {"path": "Install.lnk", "target": "C:\\Program Files\\Foo\\Setup.exe"},
      {"path": "Readme.lnk", "target": "C:\\Docs\\readme.txt"},
      {"path": "Folder.lnk", "target": "C:\\Work"},
      {"path": "Relative.lnk", "target": "Foo\\foo.exe"},
      {"path": "Gone.lnk", "target": "C:\\Gone\\gone.exe"},
      {"path": "Broken.lnk", "target": "C:\\Program Files\\Bar\\bar.exe", "unreadable": true},
      {"path": "Notes.txt", "target": "C:\\Program Files\\Bar\\bar.exe"},
      {"path": "1\\2\\3\\4\\5\\6\\Six.lnk", "target": "%tools%\\deep.exe"},
      {"path": "1\\2\\3\\4\\5\\6\\7\\Seven.lnk", "target": "C:\\Tools\\deep.exe"},
      {"menu": "common", "path": "  .lnk", "target": "C:\\Program Files\\Bar\\bar.exe"}
    ],
    "app_paths": [
      {"view": "machine32", "subkey": "viewer.exe", "value": "C:\\Program Files\\Viewer\\viewer.exe"},
      {"view": "user", "subkey": "foo.exe.EXE", "value": "\"C:\\Program Files\\Foo\\foo.exe\""},
      {"view": "user", "subkey": "bar.exe", "value": "\"C:\\Program Files\\Bar\\bar.exe\" --x"},
      {"view": "machine64", "subkey": "bar.exe", "value": "%ProgramFiles%\\Bar\\bar.exe", "expand": true},
      {"view": "machine64", "subkey": "none.exe"}
    ],
    "packaged": [
      {"name": "Calculator", "id": "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App"},
      {"name": "Uninstall Helper", "id": "Contoso.Helper_abc!App"},
      {"name": "Control Panel", "id": "C:\\Windows\\control!x"},
      {"name": "Folder", "id": "Contoso.NoApp_abc"},
      {"name": "Hidden", "id": "Contoso.Hidden_abc!App", "name_unreadable": true}
    ]
  })"));
  // Flattens the optionals so that whole rows compare at once; "-" means unset, which keeps it
  // apart from an empty argument string.
  struct Found {
    std::string title, exe, args, working_dir, id;
    bool from_app_paths;
    bool operator==(const Found&) const = default;
  };
  std::vector<Found> found;
  for (const auto& c : discover_app_candidates())
    found.push_back(Found{c.title, c.exe.value_or("-"), c.args.value_or("-"), c.working_dir.value_or("-"),
                          c.app_user_model_id.value_or("-"), c.from_app_paths});
  const std::string viewer = "C:\\Program Files\\Viewer\\viewer.exe";
  // Shortcuts come first, those in subfolders before those beside them and the common menu last;
  // then App Paths by user, machine64 and machine32, whatever the JSON order; then packaged apps.
  // Viewer's working folder is unset because C:\Missing does not exist, while Photo keeps C:\Work.
  const std::vector<Found> want{
      {"Six", "C:\\Tools\\deep.exe", "", "-", "-", false},
      {"Photo", viewer, "-a", "C:\\Work", "-", false},
      {"Viewer", viewer, "", "-", "-", false},
      {"bar", "C:\\Program Files\\Bar\\bar.exe", "", "-", "-", false},  // a blank title: the file's name
      {"foo.exe", "C:\\Program Files\\Foo\\foo.exe", "", "-", "-", true},  // ".exe" goes before ".EXE"
      {"bar", "C:\\Program Files\\Bar\\bar.exe", "", "-", "-", true},
      {"Photo Viewer", viewer, "", "-", "-", true},
      {"Calculator", "-", "-", "-", "Microsoft.WindowsCalculator_8wekyb3d8bbwe!App", false},
      {"Uninstall Helper", "-", "-", "-", "Contoso.Helper_abc!App", false},
  };
  // Must be fatal: the loop indexes found by the length of want.
  ASSERT_EQ(found.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // GoogleTest prints a struct without a printer as raw bytes, so the message names the row.
    EXPECT_EQ(found[i], want[i]) << i << ": " << found[i].title << " " << found[i].exe;
  }
}

TEST_F(Discovery, OneProgramFromFourFindsIsOneEntry) {
  sim::load_desktop(json::parse(R"({
    "files": [{"path": "C:\\P\\tool.exe"}],
    "shortcuts": [{"path": "Tool.lnk", "target": "C:\\P\\tool.exe"}],
    "app_paths": [
      {"view": "user", "subkey": "tool.exe", "value": "C:\\P\\tool.exe"},
      {"view": "machine64", "subkey": "tool.exe", "value": "C:\\P\\tool.exe"},
      {"view": "machine32", "subkey": "tool.exe", "value": "C:\\P\\tool.exe"}
    ]
  })"));
  // One shortcut and three registry views make four candidates; nothing is merged yet.
  EXPECT_EQ(discover_app_candidates().size(), 4u);
  AppCache cache;
  auto apps = answer_apps(cache, clock_);
  ASSERT_EQ(apps.size(), 1u);
  // The file has no description, so the App Paths finds are titled "tool"; the shortcut's equally
  // long "Tool" wins and the other stays as an alias.
  EXPECT_EQ(apps[0], (App{"tool", "Tool", {"Tool", "tool"}, "exe", "C:\\P\\tool.exe"}));
}

TEST_F(Discovery, TheCatalogueIsKeptForAMinute) {
  // b.exe exists from the start but stays unlisted until a shortcut names it: a bare file is not a
  // source.
  sim::load_desktop(json::parse(R"({"files": [{"path": "C:\\P\\a.exe"}, {"path": "C:\\P\\b.exe"}],
                                   "shortcuts": [{"path": "A.lnk", "target": "C:\\P\\a.exe"}]})"));
  AppCache cache;
  EXPECT_EQ(cache.list(clock_).size(), 1u);
  sim::extend_desktop(json::parse(R"({"shortcuts": [{"path": "B.lnk", "target": "C:\\P\\b.exe"}]})"));
  clock_.advance(std::chrono::seconds(10));
  EXPECT_EQ(cache.list(clock_).size(), 1u);
  // 10 s and 49.999 s make 59.999 s, still the old list; one more millisecond reaches 60 s. The
  // read at 10 s must not restart the minute, or the last check would still see one entry.
  clock_.advance(std::chrono::milliseconds(49'999));
  EXPECT_EQ(cache.list(clock_).size(), 1u);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(cache.list(clock_).size(), 2u);
}

}  // namespace
}  // namespace ql_desktop
