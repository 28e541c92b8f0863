// The worker's request loop over given lines, and its two small rules: a window point on the
// screen and the account text.
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "ql_desktop/worker.h"

namespace ql_desktop {
namespace {

using nlohmann::json;

// Answers hello with its id, fails close, and keeps the ids it was given.
struct FakeOps {
  std::vector<std::uint64_t> served;
  std::expected<json, Failure> operator()(const Request& r) {
    // Recorded before the outcome is decided, so a failed close counts as served too.
    served.push_back(r.id);
    // The quotes and the line feed in the message must come out escaped, or the answer would break
    // over two lines.
    if (r.op.kind() == OpKind::Close) return std::unexpected(Failure{FailureKind::Fail, "no \"x\"\n"});
    return json{{"n", r.id}};
  }
};

struct Run {
  LoopEnd end;
  std::string output;
};

// Serves `lines` (raw, line ends included); writing fails after `writable` answers.
Run serve(std::vector<std::string> lines, FakeOps& ops, bool read_fails_at_end = false, std::size_t writable = 100) {
  std::size_t next = 0;
  Run run{};
  ReadLine read = [&]() -> ql_core::Result<std::optional<std::string>> {
    if (next < lines.size()) return std::optional<std::string>(lines[next++]);
    if (read_fails_at_end) return ql_core::fail("broken pipe");
    // An empty optional inside a successful result means the end of the input, as distinct from
    // the read error above.
    return std::optional<std::string>{};
  };
  WriteLine write = [&](std::string_view line) -> ql_core::Status {
    // Each written answer uses up one of `writable`; at 0 the write fails and adds nothing to the
    // output.
    if (writable == 0) return ql_core::fail("closed");
    --writable;
    run.output += line;
    return {};
  };
  // `ops` is used by reference, so the caller can look at its `served` list after the run.
  run.end = serve_requests(read, write, [&](const Request& r) { return ops(r); });
  return run;
}

TEST(WorkerLoop, OneAnswerPerRequestLine) {
  FakeOps ops;
  auto run = serve(
      {
          "{\"id\":1,\"op\":\"hello\"}\r\n",
          "\n",
          " \t\r\n",
          "\xe3\x80\x80\n",  // an ideographic space: white space too
          "{\"id\":4,\"op\":\"Hello\"}\n",
          "{\"id\":5,\"op\":\"close\"}\n",
          "  {\"id\":6,\"op\":\"apps\"}  \n",
          "{\"id\":7,\"op\":\"windows\"}",  // the last line, without a line feed
      },
      ops);
  EXPECT_EQ(run.end, LoopEnd::EndOfInput);
  // The three blank lines get no answer. "Hello" fails because op names are case-sensitive, and
  // its answer carries id 0 although the line says 4. Column 21 is the closing brace, the last of
  // that line's 21 characters. The loop then carries on with the next line.
  EXPECT_EQ(run.output,
            "{\"id\":1,\"ok\":{\"n\":1}}\n"
            "{\"id\":0,\"err\":{\"kind\":\"error\",\"message\":\"unreadable request: unknown variant `Hello`, expected one "
            "of `hello`, `apps`, `open`, `close`, `find`, `windows`, `click`, `click_at`, `drag`, `fill`, `clear`, "
            "`press`, `type`, `screenshot`, `snapshot`, `read_text` at line 1 column 21\"}}\n"
            "{\"id\":5,\"err\":{\"kind\":\"fail\",\"message\":\"no \\\"x\\\"\\n\"}}\n"
            "{\"id\":6,\"ok\":{\"n\":6}}\n"
            "{\"id\":7,\"ok\":{\"n\":7}}\n");
  // Id 4 is absent because a request that cannot be parsed does not reach the operations.
  EXPECT_EQ(ops.served, (std::vector<std::uint64_t>{1, 5, 6, 7}));
}

TEST(WorkerLoop, EndsOnBadInputOrAFailedWrite) {
  const std::string hello = "{\"id\":1,\"op\":\"hello\"}\n";
  // The line that is not UTF-8 stops the loop before the last hello, so one request is served.
  // With one writable answer, the second request is still carried out and only its write fails,
  // which makes two served and leaves the third undone.
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    bool read_fails;
    std::size_t writable;
    LoopEnd end;
    std::size_t served;  // requests carried out
  } cases[] = {
      {"end of input", {hello, hello}, false, 100, LoopEnd::EndOfInput, 2},
      {"a line that is not UTF-8", {hello, "{\"id\":2,\"op\":\"type\",\"text\":\"\xff\"}\n", hello}, false, 100,
       LoopEnd::NotUtf8, 1},
      {"a read error", {hello}, true, 100, LoopEnd::ReadFailed, 1},
      {"a failed write", {hello, hello, hello}, false, 1, LoopEnd::WriteFailed, 2},
  };
  for (const auto& c : cases) {
    FakeOps ops;
    auto run = serve(c.lines, ops, c.read_fails, c.writable);
    EXPECT_EQ(run.end, c.end) << c.what;
    EXPECT_EQ(ops.served.size(), c.served) << c.what;
  }
}

TEST(WorkerLoop, ReadsLinesOfAnyLengthFromAStream) {
  std::FILE* in = std::tmpfile();
  ASSERT_NE(in, nullptr);
  const std::string long_line(100000, 'a');
  std::fputs(("x\r\n" + long_line + "\nlast").c_str(), in);
  std::rewind(in);
  // The first `*` opens the result and the second the optional. The line end is kept as it was
  // read.
  EXPECT_EQ(**read_line(in), "x\r\n");
  EXPECT_EQ(**read_line(in), long_line + "\n");
  EXPECT_EQ(**read_line(in), "last");
  // One `*` only: the read itself succeeds and the optional is empty, which is how the end of the
  // stream differs from an error.
  EXPECT_FALSE(*read_line(in));
  std::fclose(in);
}

TEST(WorkerLoop, WindowPointToScreen) {
  const Rect window{-1920, 100, 800, 600};
  EXPECT_EQ(*window_point_to_screen(0, 0, window), std::pair(-1920, 100));
  EXPECT_EQ(*window_point_to_screen(-0.0, 599.9, window), std::pair(-1920, 699));
  // The fraction is cut from the point before the window's corner is added: 12 - 1920 = -1908.
  // Cutting the sum -1907.5 toward zero would give -1907.
  EXPECT_EQ(*window_point_to_screen(12.5, 1.99, window), std::pair(-1908, 101));
  // A coordinate equal to the width or height is already outside. NaN makes every ordered
  // comparison false, so testing only for x < 0 or x >= width would let it through.
  const std::pair<double, double> outside[] = {{800, 10}, {10, 600}, {-0.5, 10}, {NAN, 1}, {INFINITY, 1}};
  const char* messages[] = {"(800, 10) is outside the window (800\u00d7600)", "(10, 600) is outside the window (800\u00d7600)",
                            "(-0.5, 10) is outside the window (800\u00d7600)", "(NaN, 1) is outside the window (800\u00d7600)",
                            "(inf, 1) is outside the window (800\u00d7600)"};
  for (std::size_t i = 0; i < std::size(outside); ++i) {
    auto p = window_point_to_screen(outside[i].first, outside[i].second, window);
    ASSERT_FALSE(p) << messages[i];
    EXPECT_EQ(p.error(), (Failure{FailureKind::Error, messages[i]}));
  }
}

TEST(WorkerLoop, SessionUser) {
  using O = std::optional<std::string>;
  EXPECT_EQ(session_user_from(O("ann"), O("CORP")), "CORP\\ann");
  // An empty domain counts like a missing one and leaves no backslash, whereas a missing name
  // still keeps the domain and its backslash.
  EXPECT_EQ(session_user_from(O("ann"), O("")), "ann");
  EXPECT_EQ(session_user_from(O("ann"), std::nullopt), "ann");
  EXPECT_EQ(session_user_from(std::nullopt, O("CORP")), "CORP\\");
  // A name that is not UTF-8 is treated like a missing one.
  EXPECT_EQ(session_user_from(O("a\xff"), O("CORP")), "CORP\\");
  EXPECT_EQ(session_user_from(std::nullopt, std::nullopt), "");
}

}  // namespace
}  // namespace ql_desktop
