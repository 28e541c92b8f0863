/*
 * Runs small JavaScript programs through the script engine and checks what reaches the host side:
 * the calls with their arguments and lines, the printed text, and the outcome. In many tests a
 * harness runs the script on a second thread while the test's own thread serves the HostQueue; a
 * script call waits until its HostCall has been answered through its reply. Other tests hold the
 * queue themselves, to close or release it at a chosen moment, or use spawn_script to get a task
 * they can await, poll or let go. A shared RunControl carries the deadline and lets the answering
 * side end a run.
 */
#include "ql_journey/script/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <spdlog/sinks/ostream_sink.h>

#include "ql_core/json.h"
#include "ql_core/log.h"
#include "ql_core/sync.h"

using namespace ql_journey;
using nlohmann::json;
using ql_core::Duration;

namespace {
// The spdlog stream sink keeps a reference to this stream, not a copy, so the stream must outlive
// the sink; static storage gives it that life.
std::ostringstream log_text_;
}  // namespace

namespace ql_journey {
void PrintTo(const ScriptFailure& f, std::ostream* os) {
  *os << '"' << f.message << "\" line " << (f.line ? std::to_string(*f.line) : "none");
}
}  // namespace ql_journey

namespace {

// A copy of what a HostCall said. The call itself lives for just one turn of the receive loop, and
// its reply may have been moved away by then, so the tests compare these copies afterwards.
struct Recorded {
  std::string op;
  std::string args;  // compact JSON of the argument list
  std::optional<std::uint32_t> line;
};

// A test-side runner: serves the queue on an io_context while the script runs on a thread of
// its own, until the queue ends (the engine releases its sending end when it is torn down).
struct Harness {
  // Declared before the queue because the queue is built from its executor; members are also
  // destroyed in reverse order, so the harness lets go of the queue first.
  asio::io_context io;
  // The parts of a Duration are seconds and nanoseconds. A test that needs another window replaces
  // this before calling run(), which hands the pointer to the script.
  std::shared_ptr<RunControl> control = RunControl::create(Duration{60, 0});
  std::shared_ptr<HostQueue> queue = HostQueue::create(io.get_executor());
  std::vector<Recorded> calls;
  // Runs on the test's thread while the script waits. Prints arrive here as well, so a replacement
  // has to answer them too, not just the calls the test is about.
  std::function<void(HostCall&)> answer = [](HostCall& c) { c.reply.ok(); };

  // Relies on a print carrying its whole text as one string in the first argument, already
  // formatted on the script side. Other calls are skipped, and the order of the prints is kept.
  std::vector<std::string> printed() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.op == "print") out.push_back(json::parse(c.args)[0].get<std::string>());
    }
    return out;
  }

  // Serves one script per harness: once io.run() has run out of work, the io_context stays stopped
  // until it is restarted, so a second run would serve nothing. Tests with several cases therefore
  // build a new harness for each.
  ScriptOutcome run(const std::string& script) {
    auto outcome = std::async(std::launch::async, [this, script] {
      // The sender is a temporary handed to run_script, so this thread keeps no sending end once
      // the script is done. That is what ends the receive loop below.
      return run_script(script, HostSender(queue), control);
    });
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          while (auto call = co_await queue->receive()) {
            // Recorded before it is answered, so the list also holds calls whose answer drops the
            // reply or ends the run. The list is touched by this thread alone and needs no lock.
            calls.push_back({call->op, ql_core::json_text(json(call->args)), call->line});
            answer(*call);
          }
        },
        asio::detached);
    // Returns when the receive loop has ended. Waiting for the outcome first would deadlock,
    // because a script blocked in a call needs this loop to answer it.
    io.run();
    return outcome.get();
  }
};

// Joins the calls into one text, so that a comparison also catches extra, missing or reordered
// calls. One step('a') gives step["a"]; and no call at all gives the empty text that the passing
// assert cases expect.
std::string all_calls(const std::vector<Recorded>& calls) {
  std::string out;
  for (const auto& c : calls) out += c.op + c.args + ";";
  return out;
}

// Shows how arguments are normalised before they are sent: left-out ones become null or a default,
// texts are converted, and numbers that are not finite become null. In the app.secret case the
// default answer holds no value, so the {"secret":"pw"} given to fill comes from the name, not
// from the reply.
TEST(Engine, ArgumentArraysOfEveryMethod) {
  // Object keys are expected in alphabetical order because nlohmann::json sorts them: {role, name}
  // is written in the script but compared as name, then role.
  std::pair<const char*, const char*> cases[] = {
      {"app.step('a')", R"(step["a"];)"},
      {"app.step(5)", R"(step["5"];)"},
      {"app.find('#x')", R"(find["#x"];)"},
      {"app.find()", R"(find[null];)"},
      {"app.waitFor({url: '/done'}, {timeout: 5})", R"(waitFor[{"url":"/done"},{"timeout":5}];)"},
      {"app.click()", R"(click[null,null];)"},
      {"app.click({role: 'button', name: 'OK'}, {count: 2})",
       R"(click[{"name":"OK","role":"button"},{"count":2}];)"},
      {"app.click({text: /re/})", R"(click[{"text":{}},null];)"},
      {"app.fill('#a')", R"(fill["#a",""];)"},
      {"app.fill('#a', null)", R"(fill["#a",""];)"},
      {"app.fill('#a', 12)", R"(fill["#a","12"];)"},
      {"app.fill('#a', {secret: 'pw', x: 1})", R"(fill["#a",{"secret":"pw"}];)"},
      {"app.fill('#a', {secret: 3})", R"(fill["#a","[object Object]"];)"},
      {"app.fill('#p', app.secret('pw'))", R"(secret["pw"];fill["#p",{"secret":"pw"}];)"},
      {"app.clear('#a')", R"(clear["#a"];)"},
      {"app.press('Control+a')", R"(press["Control+a"];)"},
      {"app.press()", R"(press["undefined"];)"},
      {"app.typeText('hi')", R"(typeText["hi"];)"},
      {"app.typeText()", R"(typeText[""];)"},
      {"app.readText()", R"(readText[null];)"},
      {"app.drag('#a', '#b')", R"(drag["#a","#b"];)"},
      {"app.clickAt('a', 2)", R"(clickAt[null,2];)"},
      {"app.clickAt(1.5, '3')", R"(clickAt[1.5,3];)"},
      {"app.assert(true)", ""},
      {"app.assert(1, 'never')", ""},
      {"app.assert(0)", R"(assert[null];)"},
      {"app.assert(false, 5)", R"(assert["5"];)"},
      {"app.assert('', 'empty')", R"(assert["empty"];)"},
      {"app.snapshot(1, 2)", R"(snapshot[];)"},
      {"app.screenshot()", R"(screenshot[null];)"},
      {"app.screenshot('home')", R"(screenshot["home"];)"},
      {"app.wait(250)", R"(wait[250];)"},
      {"app.wait('x')", R"(wait[null];)"},
      {"app.wait(Infinity)", R"(wait[null];)"},
      {"app.navigate('https://a.example/')", R"(navigate["https://a.example/"];)"},
  };
  for (const auto& [script, expected] : cases) {
    Harness h;
    auto outcome = h.run(script);
    EXPECT_TRUE(outcome) << script << ": " << outcome.error().message;
    EXPECT_EQ(all_calls(h.calls), expected) << script;
  }
}

// Arguments nested deeper than 128 levels (the list itself counts) arrive as an empty list.
TEST(Engine, DeepArgumentsAreDropped) {
  Harness h;
  auto outcome = h.run(
      "function nest(n) { var a = 0; for (var i = 0; i < n; i++) a = [a]; return a; }\n"
      "app.find(nest(127));\n"
      "app.find(nest(128));\n");
  ASSERT_TRUE(outcome) << outcome.error().message;
  // Must stop the test here if it fails, since both entries are indexed next. nest(127) plus the
  // argument list makes 128 levels and passes; nest(128) makes 129, and its call still arrives but
  // without arguments.
  ASSERT_EQ(h.calls.size(), 2u);
  EXPECT_EQ(json::parse(h.calls[0].args).size(), 1u);
  EXPECT_EQ(h.calls[1].args, "[]");
}

// The engine's stringify recurses natively without a stack check: a value nested past the
// prelude's bound is refused with an error the script can catch, and the run goes on.
TEST(Engine, DeeplyNestedValuesThrowInsteadOfCrashing) {
  // nest wraps 0 in n arrays, or in n objects when obj is set, so nest(2) is [[0]]. The helpers
  // take up exactly three lines, which the line number checked at the end of this test depends on.
  const std::string nest =
      "function nest(n, obj) { var a = 0; for (var i = 0; i < n; i++) a = obj ? { a: a } : [a]; return a; }\n"
      "var deep = nest(50000);\n"
      "function tryIt(f) { try { f(); print('no error'); } catch (e) { print(e.message); } }\n";
  // Several cases hide the depth from a look at the argument itself: toJSON, a getter or a proxy
  // hands out the deep value only while it is being read. In the last case each of the 20 siblings
  // is 900 deep, so the whole is 901 deep and stays under 1000.
  struct Case {
    const char* script;
    std::string printed;
  } cases[] = {
      {"tryIt(function () { print(deep); });", "print: a value nested deeper than 1000 levels cannot be passed"},
      {"tryIt(function () { console.log('x', deep); });",
       "print: a value nested deeper than 1000 levels cannot be passed"},
      {"tryIt(function () { print(nest(50000, true)); });",
       "print: a value nested deeper than 1000 levels cannot be passed"},
      {"tryIt(function () { app.find(deep); });", "app.find: a value nested deeper than 1000 levels cannot be passed"},
      {"tryIt(function () { app.click({ css: 'a' }, nest(50000, true)); });",
       "app.click: a value nested deeper than 1000 levels cannot be passed"},
      {"tryIt(function () { print({ toJSON: function () { return deep; } }); });",
       "print: a value nested deeper than 1000 levels cannot be passed"},
      {"tryIt(function () { app.find({ get a() { return deep; } }); });",
       "app.find: a value nested deeper than 1000 levels cannot be passed"},
      {"tryIt(function () { app.find(new Proxy(deep, {})); });",
       "app.find: a value nested deeper than 1000 levels cannot be passed"},
      // Texts made from deep values go through the engine's checked conversion.
      {"tryIt(function () { app.step(deep); });", "stack overflow"},
      {"tryIt(function () { app.fill('#a', deep); });", "stack overflow"},
      // Up to the bound a value prints whole; siblings do not add up to depth.
      {"print(nest(1000));", std::string(1000, '[') + "0" + std::string(1000, ']')},
      {"tryIt(function () { print(nest(1001)); });", "print: a value nested deeper than 1000 levels cannot be passed"},
      {"var wide = []; for (var i = 0; i < 20; i++) wide.push(nest(900)); tryIt(function () { print(wide); });",
       "no error"},
  };
  for (const auto& c : cases) {
    Harness h;
    // The extra print is the last one if the script survived, which makes the case's own result
    // the one before it. The wide case prints its large value first and then "no error", so
    // counting from the end works there too.
    auto outcome = h.run(nest + c.script + "\nprint('still running');\n");
    ASSERT_TRUE(outcome) << c.script << ": " << outcome.error().message;
    auto printed = h.printed();
    // Guards the index below: with fewer than two prints, size() - 2 would wrap around to a huge
    // number.
    ASSERT_GE(printed.size(), 2u) << c.script;
    EXPECT_EQ(printed[printed.size() - 2], c.printed) << c.script;
    EXPECT_EQ(printed.back(), "still running") << c.script;
  }
  // Uncaught, it ends the script at the line of the call.
  Harness h;
  auto outcome = h.run(nest + "\nprint(deep);\n");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (ScriptFailure{"print: a value nested deeper than 1000 levels cannot be passed", 5}));
}

// Reading a call's arguments is one pass, and bounded by the engine's memory limit.
TEST(Engine, LargeArgumentsAreReadOnceAndBounded) {
  Harness h;
  // Millions of elements take long unoptimised under the sanitizers on a loaded machine.
  h.control = RunControl::create(Duration{600, 0});
  // Sends back the element count of the first argument, so a printed 300000 shows that the whole
  // array arrived; an argument list that had been dropped would print -1.
  h.answer = [](HostCall& c) { c.reply.ok(c.args.empty() ? json(-1) : json(c.args[0].size())); };
  // The 2.5 million elements are refused on the script side with an error it can catch. The small
  // call after it shows that the refusal leaves the engine able to read arguments again.
  auto outcome = h.run(
      "print(app.find(new Array(300000).fill({})));\n"
      "try { app.find(new Array(2500000).fill({})); } catch (e) { print(e.message); }\n"
      "print(app.find(new Array(3).fill({ a: [1] })));\n");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(h.printed(), (std::vector<std::string>{
                             "300000",
                             "app.find: the arguments, once read, take more than the script engine's "
                             "limit of 64 MiB",
                             "3",
                         }));
  // The refused call never reached the runner.
  EXPECT_EQ(std::count_if(h.calls.begin(), h.calls.end(), [](const Recorded& r) { return r.op == "find"; }), 2);
}

// Top-level strings print bare, while those inside an array keep their JSON quotes. A cyclic
// object and a BigInt have no JSON form, so their ordinary string conversion is printed instead. A
// print without arguments still makes a call, with an empty text.
TEST(Engine, PrintAndConsoleLogFormatting) {
  Harness h;
  auto outcome = h.run(
      "print('a', 1, {b: 2}, undefined);\n"
      "console.log('a', 1, {b: 2}, undefined);\n"
      "print();\n"
      "print(null, true, [1, 'x'], function f() {}, Symbol('s'));\n"
      "var c = {}; c.self = c; print(c, 10n);\n"
      "print(console.log === print, Object.isFrozen(console), Object.keys(console).join());\n");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(h.printed(), (std::vector<std::string>{
                             R"(a 1 {"b":2} undefined)",
                             R"(a 1 {"b":2} undefined)",
                             "",
                             R"(null true [1,"x"] function f() {} Symbol(s))",
                             "[object Object] 10",
                             "true true log",
                         }));
}

TEST(Engine, AnswersAndThrownErrors) {
  Harness h;
  // Picks the answer by operation; prints fall through to the last branch. The object given to
  // click must not reach the script, which is why the first printed line ends in undefined.
  h.answer = [](HostCall& c) {
    if (c.op == "find") c.reply.ok(json{{"tag", "a"}, {"text", "x"}});
    else if (c.op == "readText") c.reply.ok("some text");
    else if (c.op == "snapshot") c.reply.ok(nullptr);
    else if (c.op == "click") c.reply.ok(json{{"ignored", true}});
    else if (c.op == "fill") c.reply.error("no visible element matches { css: \"#a\" }");
    else c.reply.ok();
  };
  auto outcome = h.run(
      "print(JSON.stringify(app.find('a')), app.readText(), app.snapshot(), app.click('a'));\n"
      "try { app.fill('#a', 'x'); } catch (e) {\n"
      "  print(e instanceof Error, e.message);\n"
      "}\n"
      "app.step('next');\n"
      "app.fill('#a', 'y');\n"
      "print('not reached');\n");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (ScriptFailure{"no visible element matches { css: \"#a\" }", 6}));
  EXPECT_EQ(h.printed(), (std::vector<std::string>{
                             R"({"tag":"a","text":"x"} some text null undefined)",
                             "true no visible element matches { css: \"#a\" }",
                         }));
  // Each call carries the line it was made from.
  ASSERT_GE(h.calls.size(), 7u);
  // Arguments are evaluated before the function they are passed to is called, so find, readText,
  // snapshot and click take places 0 to 3 and the print around them place 4. The caught fill is 5,
  // the print in the catch block 6, and the step 7.
  EXPECT_EQ(h.calls[0].line, 1u);
  EXPECT_EQ(h.calls[4].op, "print");  // the first print
  EXPECT_EQ(h.calls[5].line, 2u);     // the fill in the try block
  EXPECT_EQ(h.calls[7].line, 5u);     // app.step('next')
}

TEST(Engine, ClosedQueueAndDroppedReplies) {
  {
    // The runner drops the reply unanswered, then closes the queue: every later call throws.
    Harness h;
    // The moved reply is destroyed when this function returns, after close(). The queue is thus
    // already closed when the script gets going again, and its later calls are never recorded.
    h.answer = [&h](HostCall& c) {
      HostReply dropped = std::move(c.reply);
      h.queue->close();
    };
    auto outcome = h.run(
        "var seen = [];\n"
        "try { app.step('a'); } catch (e) { seen.push(e.message); }\n"
        "try { app.click('b'); } catch (e) { seen.push(e.message); }\n"
        "if (seen.join('|') !== 'the run has ended|the run has ended') throw seen.join('|');\n"
        "app.find('c');\n");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), (ScriptFailure{"the run has ended", 5}));
    EXPECT_EQ(all_calls(h.calls), R"(step["a"];)");
  }
  {
    // A call still queued when the queue closes is dropped and answered the same way.
    asio::io_context io;
    auto queue = HostQueue::create(io.get_executor());
    auto control = RunControl::create(Duration{60, 0});
    // Nothing runs this io_context, so the call stays in the queue. Waiting for pending() to leave
    // zero makes sure that close() meets a queued call and not a script that has yet to start.
    auto outcome = std::async(std::launch::async,
                              [&] { return run_script("app.step('x')", HostSender(queue), control); });
    while (queue->pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    queue->close();
    EXPECT_EQ(outcome.get().error().message, "the run has ended");
  }
  {
    // The runner lets go of the queue without closing it: the waiting call and every later
    // one end the same way instead of blocking the script thread.
    asio::io_context io;
    auto queue = HostQueue::create(io.get_executor());
    auto control = RunControl::create(Duration{60, 0});
    // The lambda owns a sender and no copy of the queue pointer, so the reset below gives up the
    // last reference the test itself holds. It is mutable because the sender is moved out of it.
    auto outcome = std::async(std::launch::async, [&control, sender = HostSender(queue)]() mutable {
      // Both messages are caught, joined and thrown as a string, since a thrown string becomes the
      // outcome's message unchanged.
      return run_script("var m = [];\ntry { app.step('x'); } catch (e) { m.push(e.message); }\n"
                        "try { app.step('y'); } catch (e) { m.push(e.message); }\n"
                        "throw m.join('|');\n",
                        std::move(sender), control);
    });
    while (queue->pending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    queue.reset();
    EXPECT_EQ(outcome.get().error().message, "the run has ended|the run has ended");
  }
}

// Thrown strings are taken as they are, and other values that are not errors are named by kind,
// without a line. Errors get their name in front unless it is Error, empty or not a string. A
// plain function counts as a constructor and an arrow function does not. When the stack is not a
// string, lineNumber supplies the line, as in the case that gives 9.
TEST(Engine, ExceptionTextKindsAndLines) {
  struct Case {
    const char* script;
    const char* message;
    std::optional<std::uint32_t> line;
  } cases[] = {
      {"throw 'plain text'", "plain text", std::nullopt},
      {"throw 42", "uncaught int", std::nullopt},
      {"throw 1.5", "uncaught float", std::nullopt},
      {"throw {}", "uncaught object", std::nullopt},
      {"throw null", "uncaught null", std::nullopt},
      {"throw undefined", "uncaught undefined", std::nullopt},
      {"throw true", "uncaught bool", std::nullopt},
      {"throw [1]", "uncaught array", std::nullopt},
      {"throw Symbol('x')", "uncaught symbol", std::nullopt},
      {"throw 10n", "uncaught big_int", std::nullopt},
      {"throw function f() {}", "uncaught constructor", std::nullopt},
      {"throw () => 1", "uncaught function", std::nullopt},
      {"throw Promise.resolve(1)", "uncaught promise", std::nullopt},
      {"throw new Proxy({}, {})", "uncaught proxy", std::nullopt},
      {"\n\nthrow new TypeError('x')", "TypeError: x", 3},
      {"var a;\nthrow new Error('x')", "x", 2},
      {"var e = new Error('x'); e.name = ''; throw e", "x", 1},
      {"var e = new RangeError('r'); e.name = 5; throw e", "r", 1},
      {"class MyError extends Error { constructor(m) { super(m); this.name = 'MyError'; } }\n"
       "throw new MyError('m')",
       "MyError: m", 2},
      {"function f() {\n  return undefinedName;\n}\nf();", "ReferenceError: 'undefinedName' is not defined", 2},
      {"var e = new Error('no stack'); e.stack = 5; e.lineNumber = 9; throw e", "no stack", 9},
      {"1 +", "SyntaxError: unexpected token in expression: ''", 1},
  };
  for (const auto& c : cases) {
    Harness h;
    auto outcome = h.run(c.script);
    ASSERT_FALSE(outcome) << c.script;
    EXPECT_EQ(outcome.error(), (ScriptFailure{c.message, c.line})) << c.script;
  }
}

// The first "journey.js:" decides: if no digits follow it, a later match is not tried, so
// "journey.js:x journey.js:5" gives none. Frames of other scripts are passed over. 4294967295 is
// the largest 32-bit value, and one more yields no line instead of wrapping to 0.
TEST(Engine, ScriptLine) {
  std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"    at <eval> (journey.js:12)\n", 12},
      {"at f (journey.js:3)\n at <eval> (journey.js:9)\n", 3},
      {"at x (eval_script:4)\n at <eval> (journey.js:7)\n", 7},
      {"journey.js:a", std::nullopt},
      {"journey.js:", std::nullopt},
      {"journey.js 12", std::nullopt},
      {"journey.js:4294967295", 4294967295u},
      {"journey.js:4294967296", std::nullopt},
      {"journey.js:99999999999999999999999", std::nullopt},
      {"journey.js:x journey.js:5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [stack, line] : cases) EXPECT_EQ(script_line(stack), line) << stack;
}

TEST(Engine, GlobalsAreFixedAndTheHostFunctionHidden) {
  Harness h;
  // The script is not in strict mode, so writes to fixed globals and to the frozen app are ignored
  // without an error. That is why the types are printed after the assignments. The closing
  // expression shows that a script's final value does not affect its outcome.
  auto outcome = h.run(
      "print(typeof __ql, typeof globalThis.__ql, 'app' in globalThis);\n"
      "app = 1; print = 2; console = 3; app.click = 4; app.extra = 5;\n"
      "print(typeof app.click, typeof app.extra, Object.isFrozen(app), Object.keys(app).length);\n"
      "print(delete globalThis.app, Object.getOwnPropertyDescriptor(globalThis, 'print').enumerable);\n"
      "42;\n");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(h.printed(), (std::vector<std::string>{"undefined undefined true", "function undefined true 17",
                                                   "false true"}));
}

TEST(Engine, PromiseReactionsNeverRun) {
  Harness h;
  // An async function runs at once up to its first await, and the rest becomes a job like a then
  // callback. QuickJS runs such jobs only when its host asks for it, so neither late step is
  // called and the script still succeeds.
  auto outcome = h.run(
      "Promise.resolve().then(function () { app.step('late'); });\n"
      "(async function () { await null; app.step('later'); })();\n"
      "app.step('now');\n");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(all_calls(h.calls), R"(step["now"];)");
}

TEST(Engine, InterruptAtTheDeadline) {
  Harness h;
  // An hour, so that a slow start cannot use up the window before the first call is answered.
  h.control = RunControl::create(Duration{3600, 0});
  h.answer = [&h](HostCall& c) {
    h.control->restart(Duration{0, 200'000'000});  // the window starts once the script runs
    c.reply.ok();
  };
  // The interrupt cannot be caught by the script: the catch block would call step('caught'), and
  // the recorded calls show that it never runs.
  auto outcome = h.run("app.step('a');\ntry { for (;;) {} } catch (e) { app.step('caught'); }\n");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "InternalError: interrupted");
  EXPECT_EQ(all_calls(h.calls), R"(step["a"];)");
  // The message gives the length of the restarted window, 200,000,000 ns or 0.2 s, not the hour
  // set at first.
  EXPECT_EQ(h.control->end_reason(),
            (EndReason{"timeout: the run did not finish within 0.2s", std::nullopt, false,
                       ql_core::RunResult::Failed}));
}

TEST(Engine, AnEndedRunStopsTheScript) {
  Harness h;
  h.answer = [&h](HostCall& c) {
    // Ended before replying, while the script is still waiting, so the run is already over when
    // the script resumes. Swallowing the assertion error does not help it: the endless loop is
    // interrupted.
    h.control->end(EndReason{"assertion failed", 1, false, ql_core::RunResult::Failed});
    c.reply.error("assertion failed");
  };
  auto outcome = h.run("try { app.assert(false); } catch (e) {}\nfor (;;) {}\n");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "InternalError: interrupted");
  // The outcome speaks only of the interrupt; the reason the run ended for has to be read from the
  // control.
  EXPECT_EQ(h.control->end_reason()->message, "assertion failed");
}

TEST(Engine, MemoryAndStackLimitsEndTheScriptOnly) {
  {
    Harness h;
    auto outcome = h.run("var a = [];\nfor (;;) a.push(new Array(100000).fill(1.5));\n");
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message.find("out of memory"), std::string::npos) << outcome.error().message;
  }
  // Memory that runs out while the engine is still building its error: the engine's text,
  // not "uncaught null" nor a crash.
  for (const char* script : {
           "var a = []; try { for (;;) a.push(new Array(1000).fill(0)); } catch (e) {}\n"
           "var l = null; for (;;) l = { n: l };\n",
           "var a = []; try { for (;;) a.push(new Array(100).fill(0)); } catch (e) {}\n"
           "var l = null; for (;;) l = [l];\n",
       }) {
    // The first loop fills memory with arrays that stay reachable through a, and swallows the
    // error. The second then uses up what is left in tiny pieces, so that almost nothing remains
    // for building the error object.
    Harness h;
    auto outcome = h.run(script);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "InternalError: out of memory") << script;
  }
  {
    // Once memory is back, the engine's reserve is whole again for the next shortage.
    Harness h;
    // Each round drops its list before printing, which frees the memory for the next one. Three
    // equal messages show that the second and third shortage are reported as well as the first.
    auto outcome = h.run(
        "for (var round = 0; round < 3; round++) {\n"
        "  var l = null;\n"
        "  try { for (;;) l = [l]; } catch (e) { l = null; print(e.message); }\n"
        "}\n");
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(h.printed(), std::vector<std::string>(3, "out of memory"));
  }
  {
    Harness h;
    auto outcome = h.run("function f(n) { return f(n + 1) + 1; }\nf(0);\n");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "InternalError: stack overflow");
  }
  {
    // The engine stays usable after a caught overflow.
    Harness h;
    auto outcome = h.run(
        "function f() { return f(); }\n"
        "try { f(); } catch (e) { print(e.message); }\n");
    ASSERT_TRUE(outcome);
    // A caught error is printed by its message alone; the "InternalError: " prefix seen above is
    // added when an error goes uncaught.
    EXPECT_EQ(h.printed(), std::vector<std::string>{"stack overflow"});
  }
}

TEST(Engine, SpawnedScriptEndsTheQueueAndReportsItsOutcome) {
  asio::io_context io;
  auto queue = HostQueue::create(io.get_executor());
  auto control = RunControl::create(Duration{60, 0});
  // Recursion near the engine's stack limit needs the script thread's own large stack.
  auto task = spawn_script(
      "app.step('a');\n"
      "function f(n) { return n === 0 ? 0 : 1 + f(n - 1); }\n"
      "try { f(1e6); } catch (e) { app.step(e.message); }\n"
      "throw new Error('bad');\n",
      queue, control);
  std::vector<std::string> seen;
  std::optional<ScriptOutcome> done;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto call = co_await queue->receive()) {
          seen.push_back(call->op + json(call->args).dump());
          call->reply.ok();
        }
        queue->close();
        // Awaited after the loop, because the script cannot finish while one of its calls is
        // waiting for an answer.
        done = co_await task->outcome();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{R"(step["a"])", R"(step["stack overflow"])"}));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, ScriptOutcome(std::unexpected(ScriptFailure{"bad", 4})));
  // Awaiting the outcome does not use it up: the task still gives the same one afterwards.
  EXPECT_EQ(task->try_outcome(), done);
}

// Waits, without a tight bound, until `ready` holds; false after a minute.
bool eventually(const std::function<bool()>& ready) {
  // 6000 pauses of 10 ms make the minute. The condition is evaluated on the calling thread while
  // the script thread may still be running, so it should read only state that can be shared
  // between them.
  for (int i = 0; i < 6000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look, for a condition that came true during the last pause.
  return ready();
}

// A regular expression that would backtrack for ages polls the interrupt handler like any
// script code: the run's deadline stops it, and the runner is never held past its own bound.
TEST(Engine, ALongBuiltInCallCanBeAbandoned) {
  asio::io_context io;
  auto queue = HostQueue::create(io.get_executor());
  auto control = RunControl::create(Duration{3600, 0});
  // The final '!' rules out a match, so the expression keeps trying other ways to split the
  // letters into groups; 60 letters can be cut in 2^59 ways. The catch block would send a step if
  // the interrupt could be caught.
  auto task = spawn_script(
      "app.step('a');\n"
      "try { /(a+)+$/.test('a'.repeat(60) + '!'); } catch (e) { app.step('caught'); }\n"
      "app.step('b');\n",
      queue, control);
  std::vector<std::string> seen;
  std::optional<Instant> bound;
  bool abandoned = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto first = co_await queue->receive();
        seen.push_back(first->op);
        // The run's window starts now, while the script is known to be running.
        control->restart(Duration{0, 100'000'000});
        // Worked out after the restart, because that moves the deadline: 100 ms for the window
        // plus 300 ms of grace gives a bound about 400 ms from here.
        bound = control->deadline() + std::chrono::milliseconds(300);
        first->reply.ok();
        for (;;) {
          // The result has two layers. An empty outer one means the bound came first and the
          // script is abandoned; an empty inner one means the queue ended because the script had
          // finished.
          auto e = co_await ql_core::race_deadline(queue->receive(), *bound);
          if (!e) {
            abandoned = true;
            break;
          }
          if (!*e) break;
          seen.push_back((*e)->op);
          (*e)->reply.ok();
        }
        queue->close();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(bound);
  // The runner is back by its bound whatever the script does (slack for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now(), *bound + std::chrono::seconds(5));
  // Just the first step: neither the one in the catch block nor step('b') was sent after the
  // interrupt.
  EXPECT_EQ(seen, std::vector<std::string>{"step"});
  EXPECT_TRUE(control->is_over());
  // The regular expression alone would not end within years; the interrupt ends it.
  ASSERT_TRUE(eventually([&] { return task->try_outcome().has_value(); })) << "abandoned " << abandoned;
  // Read by polling, since the script thread may end later than the runner stopped listening.
  EXPECT_EQ(task->try_outcome()->error().message, "InternalError: interrupted");
}

TEST(Engine, AbandonedScriptThreadsAreCountedUntilTheyEnd) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text_);
  ql_core::install_log_sinks({sink}, spdlog::level::warn);
  // The count is not tied to this task, so the test compares with its starting value instead of
  // assuming zero.
  const std::size_t before = lingering_script_threads();
  asio::io_context io;
  auto queue = HostQueue::create(io.get_executor());
  auto control = RunControl::create(Duration{3600, 0});
  auto task = spawn_script("app.step('a');\nfor (;;) {}\n", queue, control);
  // Answers a single call and returns, so io.run() comes back while the script is still in its
  // endless loop.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto call = co_await queue->receive();
        call->reply.ok();
      },
      asio::detached);
  io.run();
  // Letting go of the task must not wait for the thread, which would spin until its one-hour
  // deadline. The thread is counted as lingering instead, and a warning is logged.
  task.reset();  // the runner lets go while the script still spins
  EXPECT_EQ(lingering_script_threads(), before + 1);
  EXPECT_NE(log_text_.str().find(std::to_string(before + 1) +
                                 " script thread(s) still running after their run ended"),
            std::string::npos)
      << log_text_.str();
  // Ending the run lets the interrupt stop the loop, so the thread finishes and the count returns
  // to its earlier value.
  control->end(EndReason{"stopped", std::nullopt, false, ql_core::RunResult::Failed});
  EXPECT_TRUE(eventually([&] { return lingering_script_threads() == before; }));
  // Takes the capturing sink out again, so that later tests do not write into log_text_.
  ql_core::install_log_sinks({}, spdlog::level::off);
}

TEST(Engine, ReceiveHonoursCancellation) {
  asio::io_context io;
  auto queue = HostQueue::create(io.get_executor());
  // Empty means that the coroutine never got past the receive, which the comparison with false
  // tells apart from a receive that timed out.
  std::optional<bool> finished;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // No script sends anything here, so the time limit of 50 ms has to end the wait; a receive
        // that ignored cancellation would keep io.run() from returning.
        auto got = co_await ql_core::with_timeout(queue->receive(), std::chrono::milliseconds(50));
        finished = got.has_value();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(finished, false);
}

TEST(Engine, InstallPreludeOnAContextOfItsOwn) {
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = JS_NewContext(rt);
  asio::io_context io;
  auto queue = HostQueue::create(io.get_executor());
  ASSERT_TRUE(install_prelude(ctx, HostSender(queue)));
  // Closed before the script runs: nothing serves this queue, so the step must fail at once
  // instead of waiting for an answer.
  queue->close();
  static constexpr char kScript[] = "try { app.step('x'); 'no' } catch (e) { e.message }";
  // The length leaves out the terminating zero that sizeof counts. A global evaluation returns the
  // value of the last statement, here 'no' or the caught message, depending on the branch taken.
  JSValue r = JS_Eval(ctx, kScript, sizeof kScript - 1, "journey.js", JS_EVAL_TYPE_GLOBAL);
  const char* s = JS_ToCString(ctx, r);
  EXPECT_STREQ(s, "the run has ended");
  // QuickJS needs this order: the string and the value are released while the context exists, and
  // the context before its runtime.
  JS_FreeCString(ctx, s);
  JS_FreeValue(ctx, r);
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
}

}  // namespace
