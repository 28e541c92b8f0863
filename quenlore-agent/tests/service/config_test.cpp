// agent.toml, the options of `run` and their merge into the validated settings.
#include "quenlore_agent/service/config.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "fifo.h"

namespace {

using namespace quenlore_agent;

// A temporary folder that also serves as ProgramData.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ql-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("ProgramData", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ProgramData");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  ql_core::Result<ServiceConfig> from_text(const std::string& toml, RunArgs args = {}) {
    args.config = write("agent.toml", toml);
    return load_run_config(std::move(args));
  }
  std::string error_of(const std::string& toml, RunArgs args = {}) {
    auto r = from_text(toml, std::move(args));
    return r ? std::string("(accepted)") : r.error().message();
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigTest, DefaultPathsFollowProgramData) {
  EXPECT_EQ(default_data_dir(), dir_ / "quenlore-agent");
  EXPECT_EQ(default_config_path(), dir_ / "quenlore-agent" / "agent.toml");
}

TEST_F(ConfigTest, EnvironmentAloneWithoutAnyFile) {
  RunArgs args;
  args.server_url = "https://ql.example";
  auto c = load_run_config(args);
  ASSERT_TRUE(c) << c.error().message();
  ServiceConfig want;
  want.server_url = "https://ql.example";
  want.state_dir = dir_ / "quenlore-agent";
  EXPECT_EQ(*c, want);

  // The Windows service needs the file even at its default path.
  auto service = load_config_file(std::nullopt);
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().message(),
            (dir_ / "quenlore-agent" / "agent.toml").string() + ": No such file or directory (os error 2)");
  RunArgs missing = args;
  missing.config = dir_ / "nope.toml";
  EXPECT_EQ(load_run_config(missing).error().message(),
            (dir_ / "nope.toml").string() + ": No such file or directory (os error 2)");
}

TEST_F(ConfigTest, FileValuesAndOverrides) {
  const std::string full = R"(server_url = "http://file"
enrollment_token = "qln_file-token"
state_dir = "/var/state"
chromium = "/opt/chrome"
chromium_args = ["--a", "--b"]
no_sandbox = true
concurrency = 0
client_cert = "c.pem"
client_key = "k.pem"
ca_cert = "ca.pem"
explore = true
explore_sessions = 4
desktop_user = "alice"
desktop_apps = ["notepad"]
)";
  auto c = from_text(full, [] {
    RunArgs a;
    a.concurrency = 3;  // a file value replaced is never checked
    return a;
  }());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->server_url, "http://file");
  EXPECT_EQ(c->enrollment_token, "qln_file-token");
  EXPECT_EQ(c->state_dir, std::filesystem::path("/var/state"));
  EXPECT_EQ(c->chromium_args, (std::vector<std::string>{"--a", "--b"}));
  EXPECT_TRUE(c->no_sandbox);
  EXPECT_EQ(c->concurrency, 3u);
  EXPECT_EQ(c->explore_sessions, 4u);
  EXPECT_EQ(c->desktop_user, "alice");
  EXPECT_EQ(c->ca_cert, std::filesystem::path("ca.pem"));

  RunArgs over;
  over.server_url = "https://opt";
  over.enrollment_token = "";  // given but empty: no token, the file's is not used
  over.state_dir = "/s";
  over.chromium = "/c";
  over.concurrency = 5;
  over.client_cert = "oc";
  over.explore_sessions = 7;
  over.desktop_user = "";  // blank option over the file's user: no desktop user
  over.desktop_apps = " notepad , ,calc,";
  c = from_text(full, over);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->server_url, "https://opt");
  EXPECT_FALSE(c->enrollment_token);
  EXPECT_EQ(c->state_dir, std::filesystem::path("/s"));
  EXPECT_EQ(c->chromium, std::filesystem::path("/c"));
  EXPECT_EQ(c->client_cert, std::filesystem::path("oc"));
  EXPECT_EQ(c->client_key, std::filesystem::path("k.pem"));
  EXPECT_EQ(c->explore_sessions, 7u);
  EXPECT_TRUE(c->no_sandbox);  // the switch cannot turn the file's true off
  EXPECT_FALSE(c->desktop_user);
  EXPECT_EQ(c->desktop_apps, (std::vector<std::string>{"notepad", "calc"}));
}

TEST_F(ConfigTest, Validation) {
  auto with = [](auto change) {
    RunArgs a;
    change(a);
    return a;
  };
  const std::string desktop_msg =
      "desktop_user is set but desktop_apps lists no app (names from `quenlore-agent desktop "
      "apps`, or \"*\")";
  struct Case {
    std::string toml;
    RunArgs args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"", {}, "server_url is not set (config file, --server-url or QUENLORE_SERVER_URL)"},
      {"concurrency = 0", {}, "server_url is not set (config file, --server-url or QUENLORE_SERVER_URL)"},
      // The URL standard reads a scheme in any case.
      {"server_url = \"HTTPS://x\"", {}, ""},
      {"server_url = \"Http://\"", {}, ""},
      {"server_url = \"ftp://x\"", {}, "server_url must be an http(s) URL"},
      {"server_url = \"https:/\"", {}, "server_url must be an http(s) URL"},
      {"server_url = \"http://\"", {}, ""},
      {"server_url = \"http://x\"\nconcurrency = 0", {}, "concurrency must be at least 1"},
      // The service would take it from whatever folder it starts in, another runner from another.
      {"server_url = \"http://x\"\nstate_dir = \"qstate\"", {},
       "state_dir qstate in the config file is not an absolute path: give the full path of the folder"},
      {"server_url = \"http://x\"\nstate_dir = \"./qstate\"", with([](RunArgs& a) { a.state_dir = "/s"; }), ""},
      {"server_url = \"http://x\"\nexplore_sessions = 0", {}, ""},
      {"server_url = \"http://x\"\nexplore = true\nexplore_sessions = 0", {}, "explore_sessions must be at least 1"},
      {"server_url = \"http://x\"\nexplore = true", with([](RunArgs& a) { a.explore_sessions = 0; }), "explore_sessions must be at least 1"},
      {"server_url = \"http://x\"\ndesktop_user = \"  \"", {}, ""},
      {"server_url = \"http://x\"\ndesktop_user = \"alice\"", {}, desktop_msg},
      {"server_url = \"http://x\"\ndesktop_user = \"alice\"\ndesktop_apps = [\"notepad\"]",
       with([](RunArgs& a) { a.desktop_apps = ","; }), desktop_msg},
  };
  for (const auto& c : cases) {
    auto r = from_text(c.toml, c.args);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.toml << ": " << r.error().message();
    else
      EXPECT_EQ(r ? "(accepted)" : r.error().message(), c.error) << c.toml;
  }
  // Exploration: the switch turns it on with 2 sessions; the count alone does nothing.
  auto on = from_text("server_url = \"http://x\"", with([](RunArgs& a) { a.explore = true; }));
  EXPECT_EQ(on->explore_sessions, 2u);
  auto off = from_text("server_url = \"http://x\"", with([](RunArgs& a) { a.explore_sessions = 5; }));
  EXPECT_EQ(off->explore_sessions, 0u);
  auto kept = from_text("server_url = \"http://x\"\nexplore = true\nexplore_sessions = 3");
  EXPECT_EQ(kept->explore_sessions, 3u);
}

// The token of any source loses what a paste adds around it: blanks, line ends, a byte-order
// mark, zero-width characters. One that cannot be used (its file unreadable, a control character
// left in it, quotes around it, another start than install accepts) is no error here but a
// problem the start judges, as only an enrollment needs the token. Its text is never in the
// reason.
TEST_F(ConfigTest, EnrollmentTokenSources) {
  write("token.txt", "  qln_secret-token\r\n");
  const std::string token_file = (dir_ / "token.txt").string();
  const std::string missing = (dir_ / "missing.txt").string();
  auto token = [&](const std::string& toml, RunArgs args = {}) {
    auto r = from_text("server_url = \"http://x\"\n" + toml, std::move(args));
    if (!r) return "error: " + r.error().message();
    if (r->enrollment_token_problem) {
      EXPECT_FALSE(r->enrollment_token);
      const auto& problem = *r->enrollment_token_problem;
      return std::string(problem.file_missing ? "missing: " : problem.empty ? "empty: " : "problem: ") + problem.reason;
    }
    return r->enrollment_token.value_or("(none)");
  };
  auto option = [](std::string text) {
    RunArgs a;
    a.enrollment_token = std::move(text);
    return a;
  };
  const std::string from_option = "the enrollment token of --enrollment-token or QUENLORE_ENROLLMENT_TOKEN";
  EXPECT_EQ(token("enrollment_token_file = \"" + token_file + "\""), "qln_secret-token");
  EXPECT_EQ(token("enrollment_token = \"\"\nenrollment_token_file = \"" + missing + "\""), "(none)");
  EXPECT_EQ(token("enrollment_token_file = \"" + missing + "\""),
            "missing: " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(token("enrollment_token_file = \"" + missing + "\"", option("qln_from-option")), "qln_from-option");
  // A token file that holds none is no token, as elsewhere, and is named.
  write("blank.txt", " \n\t");
  EXPECT_EQ(token("enrollment_token_file = \"" + (dir_ / "blank.txt").string() + "\""),
            "empty: the enrollment token file " + (dir_ / "blank.txt").string() + " holds only blanks");
  write("empty.txt", "");
  EXPECT_EQ(token("enrollment_token_file = \"" + (dir_ / "empty.txt").string() + "\""),
            "empty: the enrollment token file " + (dir_ / "empty.txt").string() + " is empty");
  write("bom-only.txt", "\xEF\xBB\xBF\r\n");
  EXPECT_EQ(token("enrollment_token_file = \"" + (dir_ / "bom-only.txt").string() + "\""),
            "empty: the enrollment token file " + (dir_ / "bom-only.txt").string() + " holds only blanks");
  // An env file with CRLF line ends, a secrets store's final line break, a pasted blank.
  EXPECT_EQ(token("", option("qln_env\r\n")), "qln_env");
  EXPECT_EQ(token("", option(" \tqln_env \n")), "qln_env");
  EXPECT_EQ(token("", option(" \r\n")), "(none)");
  EXPECT_EQ(token("enrollment_token = \"qln_toml\\r\\n\""), "qln_toml");
  // A file saved with a byte-order mark (Windows PowerShell's UTF8), zero-width characters a
  // copy took along, in any mix with blanks.
  write("bom.txt", "\xEF\xBB\xBFqln_bom\r\n");
  EXPECT_EQ(token("enrollment_token_file = \"" + (dir_ / "bom.txt").string() + "\""), "qln_bom");
  EXPECT_EQ(token("", option("\u200B qln_zw\u2060\u200C\u200D \uFEFF")), "qln_zw");
  EXPECT_EQ(token("enrollment_token = \"\\uFEFFqln_toml\\u200B\""), "qln_toml");
  EXPECT_EQ(token("", option("\u200B\uFEFF")), "(none)");
  // As Windows PowerShell 5.1's > and Out-File save it: UTF-16 with its byte-order mark.
  write("utf16le.txt", std::string("\xFF\xFEq\0l\0n\0_\0w\0i\0d\0e\0\r\0\n\0", 20));
  EXPECT_EQ(token("enrollment_token_file = \"" + (dir_ / "utf16le.txt").string() + "\""), "qln_wide");
  write("utf16be.txt", std::string("\xFE\xFF\0q\0l\0n\0_\0w\0i\0d\0e", 18));
  EXPECT_EQ(token("enrollment_token_file = \"" + (dir_ / "utf16be.txt").string() + "\""), "qln_wide");
  write("halfpair.txt", std::string("\xFF\xFEq\0\x00\xD8", 6));
  EXPECT_EQ(token("enrollment_token_file = \"" + (dir_ / "halfpair.txt").string() + "\""),
            "problem: " + (dir_ / "halfpair.txt").string() +
                ": saved as UTF-16 with a part in another encoding (a line appended by another program?): save it as "
                "UTF-8");
  // Quotes kept around it (docker's --env-file keeps them), a token of another form: refused as
  // install refuses them, saying what is wrong.
  EXPECT_EQ(token("", option("\"qln_quoted\"")), "problem: " + from_option + " has quotes around it");
  EXPECT_EQ(token("", option("\u201Cqln_quoted\u201D")), "problem: " + from_option + " has quotes around it");
  EXPECT_EQ(token("enrollment_token = \"'qln_quoted'\""),
            "problem: enrollment_token in the config file has quotes around it");
  write("quoted.txt", "\"qln_quoted\"\n");
  EXPECT_EQ(token("enrollment_token_file = \"" + (dir_ / "quoted.txt").string() + "\""),
            "problem: " + (dir_ / "quoted.txt").string() + ": the enrollment token has quotes around it");
  EXPECT_EQ(token("", option("qlr_runner-token")), "problem: " + from_option + " does not begin with \"qln_\"");
  // Blanks and zero-width characters within it, as a copy of a wrapped token takes them along:
  // the server would refuse it for ever.
  for (const char* inside : {"\u200B", " ", "\u00A0", "\uFEFF", "\u2060"})
    EXPECT_EQ(token("", option(std::string("qln_in") + inside + "side")),
              "problem: " + from_option + " holds blanks or zero-width characters")
        << inside;
  write("wrapped.txt", "\xEF\xBB\xBFqln_wrapped\u200Btoken\r\n");
  EXPECT_EQ(token("enrollment_token_file = \"" + (dir_ / "wrapped.txt").string() + "\""),
            "problem: " + (dir_ / "wrapped.txt").string() + ": the enrollment token holds blanks or zero-width characters");
  EXPECT_EQ(token("", option("qln_a\tb")), "problem: " + from_option + " holds control characters");
  EXPECT_EQ(token("", option("qln_a\r\nX-Injected: yes")), "problem: " + from_option + " holds control characters");
  EXPECT_EQ(token("enrollment_token = \"qln_\\u007fx\""),
            "problem: enrollment_token in the config file holds control characters");
  write("escape.txt", "qln_a\x1b[2Jb\n");
  EXPECT_EQ(token("enrollment_token_file = \"" + (dir_ / "escape.txt").string() + "\""),
            "problem: " + (dir_ / "escape.txt").string() + ": the enrollment token holds control characters");
  // Past 1 MiB a token file is refused before it is read; a FIFO without a writer is refused
  // without waiting for one.
  const std::string large = write("large.txt", std::string((1 << 20) + 1, 'x')).string();
  EXPECT_EQ(token("enrollment_token_file = \"" + large + "\""),
            "problem: " + large + ": file is 1048577 bytes, the limit is 1048576");
  const ql_test::LonelyFifo fifo(dir_ / "token.fifo");
  EXPECT_EQ(token("enrollment_token_file = \"" + fifo.string() + "\""),
            "problem: " + fifo.string() + ": not a regular file");
}

// agent.toml as Windows saves it: Windows PowerShell 5.1's > and Out-File write UTF-16 with its
// byte-order mark, which is read as such; its >> appends UTF-16 to a file of another encoding,
// and other programs append theirs to a UTF-16 file. A file still not UTF-8 is refused saying how
// it was saved and what to do.
TEST_F(ConfigTest, AgentTomlAsWindowsSavesIt) {
  const auto utf16 = [](std::string_view text, bool little = true) {
    std::string out;
    for (char c : text) out += little ? std::string{c, '\0'} : std::string{'\0', c};
    return out;
  };
  const std::string lines = "server_url = \"https://ql.example.test\"\r\nconcurrency = 3\r\n";
  const std::string appended = "concurrency = 3\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // empty: read, with concurrency 3
  };
  const std::string part_utf16 =
      "holds a part saved as UTF-16 (a line appended with >> by Windows PowerShell 5.1?): save it as UTF-8";
  const std::string part_other =
      "saved as UTF-16 with a part in another encoding (a line appended by another program?): save it as UTF-8";
  const Case cases[] = {
      {"UTF-16 with its byte-order mark", "\xFF\xFE" + utf16(lines), ""},
      {"UTF-16, big-endian, with its byte-order mark", "\xFE\xFF" + utf16(lines, false), ""},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + lines, ""},
      {"UTF-16 with a line appended as UTF-16", "\xFF\xFE" + utf16("server_url = \"https://ql.example.test\"\r\n") +
                                                     utf16(appended), ""},
      {"UTF-8 with a line appended with >>", "server_url = \"https://ql.example.test\"\r\n" + utf16(appended),
       part_utf16},
      {"UTF-8 with a line appended with >> and its byte-order mark",
       "server_url = \"https://ql.example.test\"\n" + std::string("\xFF\xFE") + utf16(appended), part_utf16},
      {"UTF-16 with a line appended in UTF-8, CRLF",
       "\xFF\xFE" + utf16("server_url = \"https://ql.example.test\"\r\n") + appended, part_other},
      {"UTF-16 with a line appended in UTF-8, LF, an odd length",
       "\xFF\xFE" + utf16("server_url = \"https://ql.example.test\"\n") + "concurrency = 3\n", part_other},
      {"UTF-16 with a line appended in UTF-8, LF, an even length",
       "\xFF\xFE" + utf16("server_url = \"https://ql.example.test\"\n") + "concurrency = 33\n", part_other},
      {"UTF-16 without a byte-order mark", utf16(lines), "saved as UTF-16 without a byte-order mark: save it as UTF-8"},
      {"UTF-16, big-endian, without a byte-order mark", utf16(lines, false),
       "saved as UTF-16 without a byte-order mark: save it as UTF-8"},
      {"a Windows code page", "server_url = \"https://ql.example.test\"\ndesktop_user = \"Ren\xE9\"\n",
       "not saved as UTF-8 (in a Windows code page?): save it as UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = write("agent.toml", c.bytes);
    auto loaded = load_config_file(path);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_EQ(loaded->server_url, "https://ql.example.test");
      EXPECT_EQ(loaded->concurrency, 3u);
    } else {
      EXPECT_EQ(loaded ? "(accepted)" : loaded.error().message(), path.string() + ": " + c.error);
    }
  }
  // Letters beyond ASCII stay as they were written: U+914B and U+010D, whose low byte is a CR's.
  write("agent.toml", "\xFF\xFE" + utf16("server_url = \"http://x\"\ndesktop_user = \"") + std::string("\x4B\x91\x0D\x01") +
                          utf16("\"\ndesktop_apps = [\"*\"]\n"));
  auto wide = load_config_file(dir_ / "agent.toml");
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_EQ(wide->desktop_user, "\u914B\u010D");
}

// A path with a line break or an escape sequence cannot split a log line or drive a terminal
// through the message that names it; the rest of the message stays as it is.
TEST_F(ConfigTest, PathsInMessagesHaveTheirControlCharactersEscaped) {
  const std::string raw = "a\nb\x1b[2J", shown = "a\\nb\\u{1b}[2J";
  const std::string dir = dir_.string();
  RunArgs missing;
  missing.config = dir_ / (raw + ".toml");
  EXPECT_EQ(load_run_config(missing).error().message(),
            dir + "/" + shown + ".toml: No such file or directory (os error 2)");
  RunArgs unparsable;
  unparsable.config = write(raw + ".toml", "concurency = 3\n");
  const auto toml_error = load_run_config(unparsable).error().message();
  EXPECT_TRUE(toml_error.starts_with(dir + "/" + shown + ".toml: TOML parse error at line 1, column 1\n"))
      << toml_error;
  auto token_file = from_text("server_url = \"http://x\"\nenrollment_token_file = \"" + dir + "/a\\nb\\u001b[2J\"\n");
  ASSERT_TRUE(token_file && token_file->enrollment_token_problem);
  EXPECT_EQ(token_file->enrollment_token_problem->reason, dir + "/" + shown + ": No such file or directory (os error 2)");
  // What the file holds is shown alike: the line a TOML error quotes, with its caret under the
  // same character, what the TOML reader says it saw, and a key it does not know.
  const std::string path = (dir_ / "agent.toml").string();
  EXPECT_EQ(error_of("client_key = \"\xc2\x9b" "31m\x1b]0;t\x07\"\n"),
            path + ": TOML parse error at line 1, column 19\n  |\n1 | client_key = \"\\u{9b}31m\\u{1b}]0;t\\u{7}\"\n"
                   "  |                        ^\nError while parsing string: unescaped control characters other than "
                   "TAB (U+0009) are explicitly prohibited");
  EXPECT_NE(error_of("chromium_args = [\"\xc3\xa9\", 2]").find("\n1 | chromium_args = [\"\xc3\xa9\", 2]\n  | " +
                                                        std::string(22, ' ') + "^\n"),
            std::string::npos);
  const auto cause = error_of("no_sandbox = tru\x1b");
  EXPECT_TRUE(cause.ends_with("\nError while parsing boolean: expected 'true', saw 'tru\\u{1b}'")) << cause;
  const auto key = error_of("\"k\\u001b[2J\\n[forged\" = 1\n");
  EXPECT_NE(key.find("\n1 | \"k\\u001b[2J\\n[forged\" = (not shown)\n"), std::string::npos) << key;
  EXPECT_NE(key.find("\nunknown field `k\\u{1b}[2J\\n[forged`, expected one of `server_url`"), std::string::npos)
      << key;
}

TEST_F(ConfigTest, TomlErrorsNameLineColumnAndTheLine) {
  const std::string path = (dir_ / "agent.toml").string();
  EXPECT_EQ(error_of("server_url = \"http://x\"\nconcurency = 3\n"),
            path + ": TOML parse error at line 2, column 1\n  |\n2 | concurency = (not shown)\n  | ^\n"
                   "unknown field `concurency`, expected one of `server_url`, `enrollment_token`, "
                   "`enrollment_token_file`, `state_dir`, `chromium`, `chromium_args`, "
                   "`no_sandbox`, `concurrency`, `client_cert`, `client_key`, `ca_cert`, "
                   "`explore`, `explore_sessions`, `desktop_user`, `desktop_apps`");
  EXPECT_EQ(error_of("desktop_apps = \"notepad\""),
            path + ": TOML parse error at line 1, column 16\n  |\n1 | desktop_apps = \"notepad\"\n"
                   "  |                ^\ninvalid type: string \"notepad\", expected a sequence");
  struct Case {
    std::string toml;
    std::string cause;  // the last line of the message
  };
  const Case cases[] = {
      {"concurrency = \"3\"", "invalid type: string \"3\", expected u32"},
      {"concurrency = -1", "invalid value: integer `-1`, expected u32"},
      {"concurrency = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"no_sandbox = 1", "invalid type: integer `1`, expected a boolean"},
      {"chromium_args = [\"a\", 2]", "invalid type: integer `2`, expected a string"},
      {"[server]\nurl = 1", "unknown field `server`, expected one of"},
      {"server_url = 1979-05-27", "invalid type: datetime, expected a string"},
  };
  for (const auto& c : cases) {
    auto e = error_of(c.toml);
    EXPECT_TRUE(e.starts_with(path + ": TOML parse error at line ")) << e;
    EXPECT_NE(e.find(c.cause), std::string::npos) << e;
  }
  auto syntax = error_of("server_url = \"http://x\"\nconcurrency = = 2\n");
  EXPECT_TRUE(syntax.starts_with(path + ": TOML parse error at line 2, column ")) << syntax;
  EXPECT_NE(syntax.find("\n2 | concurrency = = 2\n"), std::string::npos) << syntax;
  // The token's own line never shows the token, nor does the reader's cause; nor does the
  // server URL's line show the URL, whose password may be a secret.
  for (const char* toml : {"enrollment_token = \"s3cr3t-tok\nen\"\n", "enrollment_token = s3cr3t-token\n",
                           "  enrollment_token=12345678\n", "server_url = \"https://ann:s3cr3t@host.test/\n",
                           "server_url = https://ann:s3cr3t@host.test/\n", "\"server_url\" = 'https://ann:12345678@h\n",
                           "server_url = \"https://ann:s3cr3t@host.test/\" junk\n",
                           // The separators of other formats' habits, which the reader refuses.
                           "server_url: \"https://ann:s3cr3t@host.test/\"\n", "enrollment_token: \"qln_12345678\"\n",
                           "concurrency = 2\n  enrollment_token:qln_12345678\n", "server_url https://ann:s3cr3t@host.test/\n",
                           "server_url: https://ann:s3cr3t=x@host.test/\n", "\"enrollment_token\" : 'qln_12345678'\n",
                           "server_url\uFF1A\"https://ann:s3cr3t@host.test/\"\n",
                           // The first line of a file saved with a byte-order mark.
                           "\xEF\xBB\xBFserver_url: \"https://ann:s3cr3t@host.test/\"\n"}) {
    auto e = error_of(toml);
    const std::string line = std::string(toml).starts_with("concurrency") ? "2" : "1";
    EXPECT_TRUE(e.starts_with(path + ": TOML parse error at line " + line + ", column ")) << e;
    const std::string key = std::string(toml).find("server_url") != std::string::npos ? "server_url" : "enrollment_token";
    EXPECT_NE(e.find("\n" + line + " | "), std::string::npos) << e;
    EXPECT_NE(e.find(key), std::string::npos) << e;
    EXPECT_NE(e.find("(not shown)"), std::string::npos) << e;
    EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;
    EXPECT_EQ(e.find("12345678"), std::string::npos) << e;
  }
  // Nor does the line of a key agent.toml does not have, which may be one of those spelt otherwise
  // (as the option is, or dotted); the reader's cause names the key alone, and is shown whole.
  for (const char* toml : {"server-url = \"https://ann:s3cr3t@host.test/\"\n", "enrollment-token = \"qln_12345678\"\n",
                           "agent.server_url = 'https://ann:s3cr3t@h'\n", "server-url = \"https://ann:s3cr3t@host.test/\n",
                           "'server url'=\"https://ann:s3cr3t@h\" junk\n"}) {
    auto e = error_of(toml);
    const std::string_view written(toml);
    const auto key = written.substr(0, written.find('='));
    EXPECT_NE(e.find("\n1 | " + std::string(key) + "= (not shown)\n"), std::string::npos) << e;
    EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;
    EXPECT_EQ(e.find("12345678"), std::string::npos) << e;
  }
  // The line shows up to the separator; a key whose values are shown is shown whatever follows it.
  EXPECT_NE(error_of("server_url: \"https://ann:s3cr3t@host.test/\"\n").find("\n1 | server_url: (not shown)\n"),
            std::string::npos);
  EXPECT_NE(error_of("server_url \"https://ann:s3cr3t@host.test/\"\n").find("\n1 | server_url (not shown)\n"),
            std::string::npos);
  EXPECT_NE(error_of("concurrency: 3\n").find("\n1 | concurrency: 3\n"), std::string::npos);
  // A shown key's line that holds a secret past its value: lines joined, or a value misplaced; a
  // comment that holds one, an old value kept there, refused for a stray control character.
  for (const char* toml : {"concurrency = 2, server_url = \"https://ann:s3cr3t@host.test/\"\n",
                           "state_dir = \"/srv/q\" enrollment_token = \"s3cr3t\"\n",
                           "concurrency = \"https://ann:s3cr3t@host.test/\"\n", "explore = qln_s3cr3t\n",
                           "# old: https://ops:s3cr3t@host.test/\x01\n",
                           "server_url = \"http://x\"\n# enrollment_token = \"qln_s3cr3t\"\x7f\n",
                           "  #enrollment_token=s3cr3t\x1b\n", "# the password: s3cr3t\x02\n",
                           "concurrency = 2 # was https://ops:s3cr3t@host.test/\x01\n",
                           "desktop_apps = [\n  \"a\", # qln_s3cr3t\x01\n]\n",
                           // Words a comment names a password by; a token or a URL pasted on a line of
                           // its own, or as a key.
                           "# pass: s3cr3t\x01\n", "concurrency = 2 # pwd s3cr3t\x01\n", "# pw=s3cr3t\x01\n",
                           "server_url = \"http://x\"\nqln_s3cr3t\n", "\"https://ops:s3cr3t@host.test/\"\n",
                           "qln_s3cr3t = 1\n",
                           // A comment worded otherwise; a password pasted alone on a line, or on one
                           // that carries on an array.
                           "# Kennwort: s3cr3t\x01\n", "concurrency = 2 # apikey = s3cr3t\x01\n",
                           "# ops login: s3cr3t\x7f\n", "concurrency = 2 # ops:s3cr3t@host.test\x1b\n",
                           "server_url = \"http://x\"\ns3cr3t\n", "server_url = \"http://x\"\n  s3cr3t and more\n",
                           "s3cr3t: 1\n", "chromium_args = [\n  \"--a\",\n  s3cr3t\n]\n",
                           "chromium_args = [\"--a\", \"\"\"\ns3cr3t\n",
                           // A password that holds an "=" (base64's padding, say) pasted alone: no
                           // value follows, so it sets no key.
                           "server_url = \"http://x\"\nczNjcjN0==\n", "server_url = \"http://x\"\ns3cr3t=\n",
                           "s3cr3t=w0rd\n", "s3cr3t = \n"}) {
    const auto e = error_of(toml);
    EXPECT_NE(e.find("(not shown)"), std::string::npos) << e;
    EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;
    EXPECT_EQ(e.find("czNjcjN0"), std::string::npos) << e;
  }
  // A shown key's value that a multi-line string carries on to lines that set no key: the cause
  // quotes none of it.
  EXPECT_EQ(error_of("concurrency = \"\"\"\nqln_s3cr3t\n\"\"\"\n"),
            path + ": TOML parse error at line 1, column 15\n  |\n1 | concurrency = \"\"\"\n  |               ^\n"
                   "invalid type: string \u2026, expected u32");
  // An error shows where the fault is, never what a comment says: a line ends at its "#", and a
  // line that sets no key is not shown. The cause of a fault before the "#" is shown whole.
  EXPECT_NE(error_of("desktop_apps = [\n  \"a\", # qln_s3cr3t\x01\n]\n").find("\n2 |   \"a\", # (not shown)\n"),
            std::string::npos);
  EXPECT_NE(error_of("# old: https://ops:s3cr3t@host.test/\x01\n").find("\n1 | # (not shown)\n"), std::string::npos);
  EXPECT_NE(error_of("# notes\x01\n").find("\n1 | # (not shown)\n"), std::string::npos) << error_of("# notes\x01\n");
  EXPECT_EQ(error_of("server_url = \"http://x\"\nconcurrency = \"3\" # Kennwort: s3cr3t\n"),
            path + ": TOML parse error at line 2, column 15\n  |\n2 | concurrency = \"3\" # (not shown)\n"
                   "  |               ^\ninvalid type: string \"3\", expected u32");
  EXPECT_EQ(error_of("server_url = \"http://x\"\n  s3cr3t and more\n"),
            path + ": TOML parse error at line 2, column 10\n  |\n2 | (not shown)\n  |          ^\n"
                   "Error while parsing key-value pair: expected \u2026, saw \u2026");
  EXPECT_NE(error_of("desktop_apps = [\n  \"a\",\n  5 ]\n").find("\n3 |   5 ]\n"), std::string::npos);
  EXPECT_TRUE(error_of("server-url = \"https://ann:s3cr3t@host.test/\"\n")
                  .ends_with("\nunknown field `server-url`, expected one of `server_url`, `enrollment_token`, "
                             "`enrollment_token_file`, `state_dir`, `chromium`, `chromium_args`, `no_sandbox`, "
                             "`concurrency`, `client_cert`, `client_key`, `ca_cert`, `explore`, `explore_sessions`, "
                             "`desktop_user`, `desktop_apps`"));
  // Nor does a line of such a value that a multi-line string carried on, where the reader found
  // the string never closed.
  for (const char* toml : {"server_url = \"\"\"https://ann:\ns3cr3t@host.test/\n",
                           "enrollment_token = '''qln_\n\n12345678\n"}) {
    auto e = error_of(toml);
    EXPECT_TRUE(e.starts_with(path + ": TOML parse error at line ")) << e;
    EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;
    EXPECT_EQ(e.find("12345678"), std::string::npos) << e;
  }
  EXPECT_NE(error_of("server_url = \"\"\"https://h\"\"\"\nconcurency = 1\n").find("\n2 | concurency = (not shown)\n"),
            std::string::npos);
  // Nor does a file whose lines end in a CR alone, which the reader takes for one line and
  // refuses at its first CR: what the line shows ends there.
  for (const char* toml : {"concurrency = 2\rserver_url = \"https://ann:s3cr3t@host.test/\"\r",
                           "desktop_user = \"ann\"\renrollment_token = \"qln_12345678\"\r"}) {
    auto e = error_of(toml);
    const std::string_view written(toml);
    EXPECT_NE(e.find("\n1 | " + std::string(written.substr(0, written.find('\r'))) + "\n"), std::string::npos) << e;
    EXPECT_EQ(e.find("s3cr3t"), std::string::npos) << e;
    EXPECT_EQ(e.find("12345678"), std::string::npos) << e;
  }
  EXPECT_EQ(error_of("server_url = \"http://\xff\""),
            path + ": not saved as UTF-8 (in a Windows code page?): save it as UTF-8");
  // An empty file is a file with nothing set.
  RunArgs args;
  args.server_url = "http://x";
  EXPECT_TRUE(from_text("", args));
  auto folder = read_config_file(dir_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), dir_.string() + ": Is a directory (os error 21)");
  // A FIFO is refused without waiting for a writer.
  const ql_test::LonelyFifo fifo(dir_ / "fifo.toml");
  RunArgs from_fifo = args;
  from_fifo.config = fifo.path();
  EXPECT_EQ(load_run_config(from_fifo).error().message(), fifo.string() + ": not a regular file");
  // Past 1 MiB the file is refused before it is read, even when all of it is comment.
  EXPECT_EQ(error_of(std::string(1 << 20, '#'), args), "(accepted)");
  EXPECT_EQ(error_of(std::string((1 << 20) + 1, '#'), args), path + ": file is 1048577 bytes, the limit is 1048576");
}

}  // namespace
