// The real `quenlore-agent desktop-worker` child over its pipes, on a simulated computer in a
// temporary folder: the protocol lines, the tray as the user works it, and the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include "ql_core/base64.h"
#include "ql_core/process.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// In the raw string the doubled backslashes are JSON escapes, so the path holds single ones. The
// shortcut's target has to equal the program's path: that ties the name "Notes" to the window it
// opens.
constexpr const char* kDesktop = R"({
  "files": [{"path": "C:\\Apps\\notes.exe", "description": "Notes"}],
  "shortcuts": [{"path": "Notes.lnk", "target": "C:\\Apps\\notes.exe"}],
  "programs": [{"path": "C:\\Apps\\notes.exe",
                "windows": [{"title": "Notes", "bounds": {"x": 0, "y": 0, "width": 640, "height": 480}}]}]
})";

// Holds the child process and the near ends of its three pipes. A test sends lines and reads
// answers in turn, and calls finish once at the end, since that closes the input for good.
class Worker {
 public:
  // Googletest's ASSERT macros cannot be used in a constructor, so a failed start is recorded and
  // the pipes stay empty; the test's first send then fails.
  Worker(const fs::path& root, std::vector<std::string> args) {
    ql_core::ProcessSpec spec;
    spec.program = QL_AGENT_EXE;
    spec.args = {"desktop-worker"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    // The root points the child at the test's own folder, and the user name is what `hello` must
    // answer with.
    std::vector<std::pair<std::string, std::string>> env{{"QUENLORE_WINAPI_ROOT", root.string()},
                                                         {"USERNAME", "ann"}};
    // Handed on by name, and only when set, so that a sanitizer build of the child follows the
    // same options as the test.
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"})
      if (const char* v = std::getenv(keep)) env.emplace_back(keep, v);
    spec.env = env;
    spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = true;
    auto child = ql_core::spawn(spec);
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return;
    in_ = child->take_stdin();
    out_ = child->take_stdout();
    err_ = child->take_stderr();
    child_ = std::move(*child);
  }

  // A pipe may take only part of the text, so the loop goes on with the rest. A failed write ends
  // this function but not the calling test.
  void send(std::string_view text) {
    while (!text.empty()) {
      const auto n = ::write(in_.get(), text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The next answer line; "" when none came within the time (or the output ended).
  std::string answer(std::chrono::seconds within = 60s) {
    // One deadline for the whole line: pieces that trickle in do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      // Look in the buffer before reading: one read may bring several lines, and those after the
      // first wait here for the next call.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // This also keeps a negative time from poll, which would take it as no limit at all. Less
      // than a millisecond left is cut to zero and counts as over.
      if (left <= 0ms) return "";
      pollfd p{out_.get(), POLLIN, 0};
      // A timeout or an interrupted wait goes round again, and the deadline above decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const auto n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Relies on one answer line for each request, in order. An answer nobody expected would be taken
  // for that of the next request, so lines that get none go through send.
  json request(std::string_view line) {
    send(std::string(line) + "\n");
    auto text = answer();
    EXPECT_FALSE(text.empty()) << line;
    return text.empty() ? json() : json::parse(text);
  }
  // Ends the input and waits for the exit; the rest of the output and standard error.
  int finish(std::string& out, std::string& err) {
    // Must come first: the worker ends when its input does, and the reads below return only once
    // the child's ends of the pipes are closed.
    in_.reset();
    // Output already read but not yet asked for counts too, so an empty `out` shows that the
    // worker wrote nothing beyond the answers taken.
    out = buffer_ + read_all(out_.get());
    err = read_all(err_.get());
    return child_.wait();
  }

 private:
  static std::string read_all(int fd) {
    std::string s;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) s.append(chunk, static_cast<std::size_t>(n));
    return s;
  }
  ql_core::ChildProcess child_;
  ql_core::UniqueFd in_, out_, err_;
  std::string buffer_;
};

class DesktopWorkerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // A worker that ended makes writes to it fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/ql-worker-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  // Call it before the Worker is made. The temporary stream closes at the end of the statement, so
  // the description is complete on disk by then.
  void describe(const std::string& description) { std::ofstream(root_ / "desktop.json") << description; }
  // Appends, so earlier inputs stay in the file and each call adds one line.
  void tray_input(const std::string& line) { std::ofstream(root_ / "tray-input", std::ios::app) << line << "\n"; }
  // The worker may not have written the file yet, or may be in the middle of it. Parsing without
  // exceptions then gives a discarded value, which wait_for_tray takes as "not yet".
  json tray_state() {
    std::ifstream in(root_ / "tray-state.json");
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
  }
  // Looks every 10 ms up to 3000 times, so for 30 seconds at least. On failure the last state is
  // returned and the test goes on.
  json wait_for_tray(const std::function<bool(const json&)>& holds) {
    json state;
    for (int i = 0; i < 3000; ++i) {
      state = tray_state();
      if (!state.is_discarded() && holds(state)) return state;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the tray never showed that: " << state.dump();
    return state;
  }
  // Signal 0 sends nothing and only asks whether the process exists. Just ESRCH counts as gone,
  // and a process that has ended still exists until its parent has collected it, hence the up to
  // 1000 tries of 10 ms.
  static bool gone(int pid) {
    for (int i = 0; i < 1000; ++i) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  fs::path root_;
};

TEST_F(DesktopWorkerE2e, ServesTheProtocol) {
  describe(kDesktop);
  Worker w(root_, {});
  auto hello = w.request(R"({"id":1,"op":"hello"})");
  EXPECT_EQ(hello["ok"]["protocol"], 1);
  EXPECT_EQ(hello["ok"]["user"], "ann");
  EXPECT_EQ(hello["ok"]["interactive"], true);
  // The version is written out here, so this line has to change together with the agent's.
  EXPECT_EQ(hello["ok"]["version"], "1.0.0-rc.5");
  EXPECT_EQ(w.request(R"({"id":2,"op":"apps"})"),
            json::parse(R"({"id":2,"ok":[{"aliases":["Notes","notes"],"kind":"exe","name":"notes",
                            "target":"C:\\Apps\\notes.exe","title":"Notes"}]})"));
  // Blank lines are not answered; CRLF ends a line like LF.
  w.send("\n  \t\r\n");
  // The trailing CR and the LF added by request make a CRLF line. Had the blank lines above been
  // answered, their answer would be read here in place of this one.
  auto opened = w.request("{\"id\":3,\"op\":\"open\",\"app\":\"notes\"}\r");
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const int pid = opened["ok"]["process_id"];
  EXPECT_EQ(opened["ok"]["title"], "Notes");
  EXPECT_EQ(opened["ok"]["process"], "C:\\Apps\\notes.exe");
  // The simulated program is a real process on the test machine, so its life can be checked from
  // outside the worker.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(w.request(R"({"id":4,"op":"windows"})")["ok"], json::array({opened["ok"]}));
  auto unreadable = w.request(R"({"id":5,"op":"fly"})");
  // The request carried id 5, but one that cannot be read is answered with id 0.
  EXPECT_EQ(unreadable["id"], 0);
  EXPECT_THAT(unreadable["err"]["message"].get<std::string>(), ::testing::StartsWith("unreadable request: "));
  EXPECT_EQ(w.request(R"({"id":6,"op":"close"})"), json::parse(R"({"id":6,"ok":null})"));
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(w.request(R"({"id":7,"op":"windows"})"), json::parse(R"({"id":7,"ok":[]})"));
  std::string out, err;
  EXPECT_EQ(w.finish(out, err), 0);
  EXPECT_EQ(out, "");
  // Only the start of the message is compared, since the time that follows differs from run to
  // run.
  EXPECT_THAT(err, HasSubstr("Notes started (pid " + std::to_string(pid) + "), window \"Notes\" after "));
}

TEST_F(DesktopWorkerE2e, PauseFromTheTray) {
  describe(kDesktop);
  Worker w(root_, {});
  // Wait for the tray to be up before working it, so the tooltip below is known to have changed
  // because of the input.
  wait_for_tray([](const json& s) { return s["tooltip"] == "Quenlore journeys: idle"; });
  tray_input("right 1001");
  auto state = wait_for_tray([](const json& s) { return s["tooltip"] == "Quenlore journeys: idle (paused)"; });
  EXPECT_EQ(state["menu"].size(), 3u);  // no stop-sharing entry without --paired
  EXPECT_EQ(w.request(R"({"id":1,"op":"open","app":"notes"})"),
            json::parse(R"j({"id":1,"err":{"kind":"error","message":"journeys are paused on this desktop (its Quenlore tray icon)"}})j"));
  // A pause refuses `open`, but `close` is still answered as usual.
  EXPECT_EQ(w.request(R"({"id":2,"op":"close"})"), json::parse(R"({"id":2,"ok":null})"));
  std::string out, err;
  EXPECT_EQ(w.finish(out, err), 0);
  EXPECT_EQ(err, "");
  // Read after the exit: the last state the worker left must show the icon taken away.
  EXPECT_FALSE(tray_state()["icon"]);
}

TEST_F(DesktopWorkerE2e, StopSharingWhenPaired) {
  describe(kDesktop);
  Worker w(root_, {"--paired"});
  wait_for_tray([](const json& s) { return s["icon"] == true; });
  tray_input("right 1002");
  auto state = wait_for_tray([](const json& s) { return s["menu"].is_array(); });
  EXPECT_EQ(state["menu"].size(), 4u);
  EXPECT_EQ(state["menu"][3]["text"], "Stop sharing this desktop");
  // Choosing the entry only writes the line checked below to standard error; the worker itself
  // goes on until its input ends.
  EXPECT_EQ(w.request(R"({"id":1,"op":"hello"})")["id"], 1);  // still serving
  std::string out, err;
  EXPECT_EQ(w.finish(out, err), 0);
  EXPECT_EQ(err, "quenlore-agent: stop sharing this desktop\n");
}

TEST_F(DesktopWorkerE2e, TheEndOfTheInputEndsTheApp) {
  describe(kDesktop);
  for (const bool not_utf8 : {false, true}) {
    SCOPED_TRACE(not_utf8);
    Worker w(root_, {});
    auto opened = w.request(R"({"id":1,"op":"open","app":"Notes"})");
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    const int pid = opened["ok"]["process_id"];
    // The byte 0xC3 begins a two-byte UTF-8 sequence, and the quote after it cannot continue one.
    // The valid `hello` behind it must stay unanswered, which the empty output below shows.
    if (not_utf8) w.send("{\"id\":2,\"op\":\"h\xc3\"}\n{\"id\":3,\"op\":\"hello\"}\n");
    std::string out, err;
    EXPECT_EQ(w.finish(out, err), 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(gone(pid));
    // A line that is not UTF-8 ends the worker as the end of the input does, without a word.
    EXPECT_EQ(err.find("stopped"), std::string::npos) << err;
  }
}

// The worker fails at its start, before any request, with status 1. The code is decimal in the
// description and hexadecimal in the message: 2147746132 is 0x80040154.
TEST_F(DesktopWorkerE2e, UiAutomationRefusing) {
  describe(R"({"automation_error": {"hresult": 2147746132, "message": "Class not registered"}})");
  Worker w(root_, {});
  std::string out, err;
  EXPECT_EQ(w.finish(out, err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "desktop worker: Class not registered (0x80040154)\n");
}

// A form: a button that changes a label, an edit that has the keyboard, a check box.
constexpr const char* kForm = R"({
  "files": [{"path": "C:\\Apps\\form.exe", "description": "Form"}],
  "shortcuts": [{"path": "Form.lnk", "target": "C:\\Apps\\form.exe"}],
  "programs": [{"path": "C:\\Apps\\form.exe", "windows": [{"title": "Form", "bounds": {"x": 0, "y": 0, "width": 640, "height": 480},
    "elements": [
      {"role": "pane", "children": [
        {"role": "button", "name": "Save", "automation_id": "save", "invoke": true, "bounds": {"x": 20, "y": 60, "width": 80, "height": 24},
         "on_invoke": {"target": "status", "name": "Saved"}},
        {"role": "checkbox", "name": "Remember", "toggle": "off", "bounds": {"x": 20, "y": 100, "width": 120, "height": 24}}]},
      {"role": "edit", "name": "Body", "automation_id": "body", "value": "", "focus": true, "bounds": {"x": 20, "y": 140, "width": 400, "height": 24}},
      {"role": "text", "name": "Ready", "automation_id": "status", "bounds": {"x": 20, "y": 200, "width": 200, "height": 24}}]}]}]
})";

TEST_F(DesktopWorkerE2e, FindsActsSeesAndReads) {
  describe(kForm);
  Worker w(root_, {});
  // Sends a request that has to succeed and gives back only its "ok" part; a refusal is recorded
  // along with the line that caused it.
  auto ok = [&](const std::string& line) {
    auto answer = w.request(line);
    EXPECT_TRUE(answer.contains("ok")) << line << " -> " << answer.dump();
    return answer.value("ok", json());
  };
  const auto opened = ok(R"({"id":1,"op":"open","app":"form"})");
  // The name matches without regard to case: "save" finds "Save". The id is put into later
  // requests exactly as it was received.
  const auto save = ok(R"({"id":2,"op":"find","query":{"role":"button","name":"save"}})");
  EXPECT_EQ(save["name"], "Save");
  // The button can be invoked, so the click is done that way, and its on_invoke renames the label
  // from "Ready" to "Saved". The next find relies on this.
  EXPECT_EQ(ok(R"({"id":3,"op":"click","count":0,"element":)" + save["id"].dump() + "}"), json::parse(R"({"method":"invoke"})"));
  EXPECT_EQ(ok(R"({"id":4,"op":"find","query":{"role":"text","name":"Saved"}})")["automationId"], "status");
  // The query's "textbox" finds the element described as "edit".
  const auto body = ok(R"({"id":5,"op":"find","query":{"role":"textbox"}})");
  EXPECT_EQ(ok(R"({"id":6,"op":"fill","element":)" + body["id"].dump() + R"(,"value":"hello"})"), json::parse(R"({"method":"value"})"));
  // No element is named: the text goes to the one with the keyboard and is added to the filled
  // value, "hello" and " world".
  EXPECT_EQ(ok(R"({"id":7,"op":"type","text":" world"})"), nullptr);
  EXPECT_EQ(ok(R"({"id":8,"op":"find","query":{"automationId":"body"}})")["value"], "hello world");
  // Selects the whole value, so the next text replaces "hello world" instead of following it.
  ok(R"({"id":9,"op":"press","key":"Control+a"})");
  ok(R"({"id":10,"op":"type","text":"typed"})");
  // One line for each element, in the order of the tree. The edit gives its value and not its name
  // "Body", and the pane has no text to give.
  EXPECT_EQ(ok(R"({"id":11,"op":"read_text"})"), "Save\nRemember\ntyped\nSaved");
  EXPECT_EQ(ok(R"({"id":12,"op":"read_text","element":)" + body["id"].dump() + "}"), "typed");
  const auto seen = ok(R"({"id":13,"op":"find","query":{"ocr":"saved","window":"elsewhere"}})");
  EXPECT_EQ(seen["role"], "text");
  EXPECT_EQ(seen["name"], "Saved");
  // The box of the recognised word, not of the label, which starts at 20, 20 to the left and 200
  // down, and is 200 by 24.
  EXPECT_EQ(seen["bounds"], json::parse(R"({"x":24,"y":204,"width":40,"height":16})"));

  const auto shot = ok(R"({"id":14,"op":"screenshot"})");
  EXPECT_EQ(shot["media_type"], "image/png");
  const auto png = ql_core::base64_decode(shot["data"].get<std::string>());
  ASSERT_TRUE(png);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Reading the header is enough for the size; the pixels are never decoded, so the image only has
  // to be freed.
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
  EXPECT_EQ(image.width, opened["bounds"]["width"]);
  EXPECT_EQ(image.height, opened["bounds"]["height"]);
  png_image_free(&image);
  EXPECT_EQ(ok(R"({"id":15,"op":"screenshot","jpeg_quality":80})")["media_type"], "image/jpeg");

  // The pane is left out and its children move up to the window. The check box's state is a text,
  // "false", and only the element with the keyboard carries "focused".
  EXPECT_EQ(ok(R"({"id":16,"op":"snapshot"})"), json::parse(R"({"role": "application", "name": "Form", "children": [
    {"role": "window", "name": "Form", "children": [
      {"role": "button", "name": "Save", "automationId": "save"},
      {"role": "checkbox", "name": "Remember", "checked": "false"},
      {"role": "edit", "name": "Body", "value": "typed", "automationId": "body", "focused": true},
      {"role": "text", "name": "Saved", "automationId": "status"}]}]})"));
  // A chord with an unknown key, and an element id from before a close.
  EXPECT_EQ(w.request(R"({"id":17,"op":"press","key":"Ctrl+Nope"})")["err"],
            json::parse(R"({"kind":"error","message":"unknown key \"Nope\""})"));
  ok(R"({"id":18,"op":"close"})");
  // Closing the app ends the ids handed out for it: the one kept from the first find is refused,
  // not applied to something else.
  EXPECT_EQ(w.request(R"({"id":19,"op":"click","element":)" + save["id"].dump() + ",\"count\":1}")["err"]["message"],
            "unknown element; find it again");
  std::string out, err;
  EXPECT_EQ(w.finish(out, err), 0);
  // Typed texts never reach the log.
  EXPECT_THAT(err, ::testing::Not(HasSubstr("typed")));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("hello")));
}

}  // namespace
