/*
 * Lets a test script what a run meets and read back what the run asked for. The test fills an
 * Answers object with Answer values, before or during the run. Each awaited operation of Page,
 * Desktop and Opener goes through Answers::answer, and the JSON or OpError that comes back is
 * turned into the interface's typed result, mostly by convert or status. Page's navigation and
 * crash state stands apart from those queues: the test sets it directly and the plain, non-awaited
 * methods read it. The run functions at the end drive one coroutine on the calling thread.
 */
#pragma once
// Scripted stand-ins for a page and a desktop worker. Each call is recorded as one JSON line;
// each answer comes from a queue per operation (then that operation's standing answer):
// a value, an OpError, late (after a delay) or never (until cancelled).
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ql_core/json.h"
#include "ql_core/sync.h"
#include "ql_journey/run/runner.h"
#include "ql_journey/surface.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace fake {

using nlohmann::json;
using namespace ql_journey;
using namespace std::chrono_literals;

// The parts combine in a fixed order: asked, then never, gate, delay and effect, and last the
// result. A gate and a delay on one answer therefore add up, the delay starting once the gate is
// set.
struct Answer {
  std::variant<json, OpError> result = json();
  std::chrono::milliseconds delay{0};
  bool never = false;
  std::function<void()> effect;  // run as the call is answered (ending the run, say)
  std::function<void()> asked;   // run as the call arrives, before any wait
  std::shared_ptr<ql_core::OneShot<bool>> gate;  // answered once the test sets it

  static Answer value(json v) { return {std::move(v)}; }
  static Answer fail(std::string m) { return {OpError::fail(std::move(m))}; }
  static Answer error(std::string m) { return {OpError::error(std::move(m))}; }
  static Answer run_over() { return {OpError::run_over()}; }
  // Without a value this answers null, as gated does. That suits operations that report only
  // success, but page_url or element_center cannot convert a null, so give those a value of the
  // right shape.
  static Answer late(std::chrono::milliseconds d, json v = json()) { return {std::move(v), d}; }
  static Answer hang() { return {json(), {}, true}; }
  static Answer gated(std::shared_ptr<ql_core::OneShot<bool>> g, json v = json()) {
    Answer a{std::move(v)};
    a.gate = std::move(g);
    return a;
  }
  // Callable only on a temporary or a moved Answer, as in Answer::late(20ms).then(f): the object
  // itself is moved into the returned one.
  Answer then(std::function<void()> f) && {
    effect = std::move(f);
    return std::move(*this);
  }
  Answer when_asked(std::function<void()> f) && {
    asked = std::move(f);
    return std::move(*this);
  }
};

class Answers {
 public:
  // Queued answers are used up in the order pushed, one per call, and go before the standing
  // answer.
  void push(const std::string& op, Answer a) {
    std::lock_guard lock(mu_);
    queued_[op].push_back(std::move(a));
  }
  // Replaces the operation's earlier standing answer. It is copied for each call, so it never runs
  // out, but a gate in it is shared by the copies: once set, it lets later calls through too.
  void set(const std::string& op, Answer a) {
    std::lock_guard lock(mu_);
    standing_[op] = std::move(a);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The recorded calls whose text starts with `prefix`.
  std::vector<std::string> calls(const std::string& prefix) const {
    // Takes no lock here, since calls() takes the mutex itself and std::mutex cannot be locked
    // twice by one thread.
    std::vector<std::string> out;
    for (auto& c : calls()) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
  // Matches by prefix, not by whole operation: "page_" counts both page_url and page_command
  // calls.
  std::size_t count(const std::string& prefix) const { return calls(prefix).size(); }

  // Records the call and produces its scripted answer (a JSON value, or an OpError).
  asio::awaitable<std::variant<json, OpError>> answer(const std::string& op, const json& args) {
    // op and args are references, and the body starts only when awaited, so a caller must await
    // the call in the expression that builds them.
    Answer a;
    {
      // The lock covers only the recording and the choice of answer. It is released before any
      // callback or wait, so asked and effect may push, set or read calls on this same object
      // without a deadlock.
      std::lock_guard lock(mu_);
      // Null arguments leave the bare operation name, such as "settle"; others follow it after a
      // space.
      calls_.push_back(args.is_null() ? op : op + " " + ql_core::json_text(args));
      auto q = queued_.find(op);
      // A used-up queue stays in the map as an empty deque, so finding the key is not enough.
      if (q != queued_.end() && !q->second.empty()) {
        a = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto s = standing_.find(op); s != standing_.end()) {
        a = s->second;
      } else {
        a = Answer{default_for(op)};
      }
    }
    if (a.asked) a.asked();
    if (a.never) {
      // Cancelling the coroutine makes the wait throw, so the effect and the result below are not
      // reached. The timer runs for 8760 hours, and as pending work it keeps an io_context running
      // until then.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (a.gate) co_await a.gate->wait();
    if (a.delay.count() > 0) co_await ql_core::sleep_for(a.delay);
    if (a.effect) a.effect();
    co_return a.result;
  }

 private:
  // Used when nothing is scripted, so a test need script only what matters to it. The shapes must
  // fit the conversions in Page: 10 for capture_screenshot, for instance, becomes an image of ten
  // bytes.
  static json default_for(const std::string& op) {
    if (op == "page_url") return "about:blank";
    if (op == "surface_info") return json{{"title", "T"}, {"url", "about:blank"}};
    if (op == "capture_screenshot") return 10;  // bytes
    if (op == "accessibility_tree") return json{{"role", "RootWebArea"}};
    if (op == "query_element") return json{{"object_id", "obj"}, {"visible", true}};
    if (op == "element_center") return json{{"x", 10}, {"y", 20}};
    if (op == "screenshot") return json{{"data", "UE5H"}, {"height", 1}, {"media_type", "image/png"}, {"width", 1}};
    if (op == "windows") return json::array();
    if (op == "snapshot") return json{{"role", "window"}};
    return json();
  }

  // Guards the three containers below; mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, Answer> standing_;
  std::vector<std::string> calls_;
};

// Passes an OpError through untouched and calls f only on a value. T is named by the caller
// because it cannot be deduced from f.
template <class T, class F>
OpResult<T> convert(std::variant<json, OpError> r, F f) {
  if (auto* e = std::get_if<OpError>(&r)) return std::unexpected(std::move(*e));
  return f(std::get<json>(r));
}

// For operations without a result: whatever JSON was scripted counts as success.
inline OpStatus status(std::variant<json, OpError> r) {
  if (auto* e = std::get_if<OpError>(&r)) return std::unexpected(std::move(*e));
  return {};
}

class Page : public PageOps {
 public:
  Answers answers;
  // Changes only what crashed() reports. Other operations still give their scripted answers, so
  // script their errors as well where a dead page should fail them.
  std::atomic<bool> renderer_gone{false};
  std::atomic<bool> silent_while_pending{false};
  std::atomic<bool> connecting{false};  // the pending address still waits for its site's connection
  bool crashed() const override { return renderer_gone.load(); }

  // The main frame between two documents: opening an address, or its navigation failed with
  // its error page loading for that many more reads, then shown.
  void set_pending(std::string url) {
    std::lock_guard lock(nav_mu_);
    pending_ = std::move(url);
    // Counts each opening, even of the same address; clearing or failing a navigation leaves the
    // count alone.
    ++navigations_;
  }
  void clear_pending() {
    std::lock_guard lock(nav_mu_);
    pending_.reset();
  }
  // With loading_reads 2, failing_navigation returns true twice and then false, and
  // failed_navigation gives the message only after the second of those reads. With 0 the message
  // shows at once. Pending is cleared under the same lock, so no reader sees the old address
  // beside the new failure.
  void set_failure(std::string message, int loading_reads) {
    std::lock_guard lock(nav_mu_);
    pending_.reset();
    failure_ = std::move(message);
    loading_reads_ = loading_reads;
  }
  // Looks without using up a read, unlike failing_navigation.
  bool error_page_loading() const {
    std::lock_guard lock(nav_mu_);
    return failure_ && loading_reads_ > 0;
  }
  std::optional<std::string> pending_navigation() const override {
    std::lock_guard lock(nav_mu_);
    return pending_;
  }
  // The connecting flag has no effect unless an address is pending.
  bool connecting_navigation() const override { return connecting.load() && pending_navigation(); }
  bool failing_navigation() const override {
    std::lock_guard lock(nav_mu_);
    if (!failure_ || loading_reads_ == 0) return false;
    // Reading moves the error page's loading one step on, although the method is const.
    --loading_reads_;
    return true;
  }
  std::uint64_t navigations() const override {
    std::lock_guard lock(nav_mu_);
    return navigations_;
  }
  // The time passed in is ignored: the failure is reported however old it is.
  std::optional<std::string> failed_navigation(std::optional<Instant>) const override {
    std::lock_guard lock(nav_mu_);
    if (loading_reads_ > 0) return std::nullopt;
    return failure_;
  }

  asio::awaitable<OpResult<json>> page_command(std::string method, json params) override {
    co_return convert<json>(co_await answers.answer("page_command", [&] { return json{{"method", method}, {"params", params}}; }()),
                            [](json v) { return v; });
  }
  asio::awaitable<OpResult<json>> evaluate(std::string expression) override {
    co_return convert<json>(co_await answers.answer("evaluate", [&] { return json{{"expression", expression}}; }()),
                            [](json v) { return v; });
  }
  asio::awaitable<OpResult<json>> call_function_on(const PageElement& e, std::string fn,
                                                   std::vector<json> args) override {
    // The function is named by its first line (after the blank ones its dropped comments
    // leave), so tests need not repeat the scripts.
    fn.erase(0, fn.find_first_not_of('\n'));
    // A script "\n\n(el) => {\n..." is recorded as "(el) => {"; one without a line break is
    // recorded whole.
    auto first = fn.substr(0, fn.find('\n'));
    co_return convert<json>(
        co_await answers.answer("call_function_on", [&] { return json{{"object", e.object_id}, {"fn", first}, {"args", args}}; }()),
        [](json v) { return v; });
  }
  asio::awaitable<OpResult<std::string>> page_url() override {
    co_return convert<std::string>(co_await answers.answer("page_url", [&] { return nullptr; }()),
                                   [](json v) { return v.get<std::string>(); });
  }
  asio::awaitable<OpResult<std::optional<PageElement>>> query_element(const Selector& s) override {
    co_return convert<std::optional<PageElement>>(
        co_await answers.answer("query_element", [&] { return ql_core::selector_to_json(s); }()),
        [](json v) -> std::optional<PageElement> {
          // A scripted null means that nothing matched, which is a success without an element, not
          // an error.
          if (v.is_null()) return std::nullopt;
          return PageElement{v.value("object_id", std::string("obj")), v.value("visible", true)};
        });
  }
  asio::awaitable<OpResult<Point>> element_center(const PageElement& e) override {
    co_return convert<Point>(co_await answers.answer("element_center", [&] { return json{{"object", e.object_id}}; }()),
                             [](json v) { return Point{v["x"].get<double>(), v["y"].get<double>()}; });
  }
  asio::awaitable<OpStatus> dispatch_mouse_event(std::string type, double x, double y,
                                                 std::uint32_t count) override {
    // Recorded and scripted under "mouse", not under the method's name; send_key_chord likewise
    // uses "key".
    co_return status(co_await answers.answer(
        "mouse", [&] { return json{{"type", type}, {"x", x}, {"y", y}, {"count", count}}; }()));
  }
  asio::awaitable<OpStatus> click_at(double x, double y, std::uint32_t count) override {
    co_return status(co_await answers.answer("click_at", [&] { return json{{"x", x}, {"y", y}, {"count", count}}; }()));
  }
  asio::awaitable<OpResult<json>> describe_element(const PageElement& e, const Selector& s) override {
    auto r = co_await answers.answer("describe_element", [&] { return json{{"object", e.object_id}}; }());
    co_return convert<json>(std::move(r), [&](json v) {
      // A scripted description replaces the default one whole; nothing is merged.
      if (!v.is_null()) return v;
      return json{{"name", nullptr}, {"role", "textbox"}, {"selector", ql_core::selector_to_json(s)},
                  {"tag", "input"}, {"text", ""}, {"visible", e.visible}};
    });
  }
  asio::awaitable<OpStatus> navigate(std::string url) override {
    co_return status(co_await answers.answer("navigate", [&] { return json{{"url", url}}; }()));
  }
  asio::awaitable<OpStatus> settle() override {
    co_return status(co_await answers.answer("settle", [&] { return nullptr; }()));
  }
  // The wait for the pending address comes before the call is recorded, so a silent page shows no
  // accessibility_tree call until the address is cleared or has failed.
  asio::awaitable<OpResult<json>> accessibility_tree() override {
    // As the browser: nothing of the page's document is answered while its next one is pending.
    if (silent_while_pending)
      while (pending_navigation()) co_await ql_core::sleep_for(5ms);
    co_return convert<json>(co_await answers.answer("accessibility_tree", [&] { return nullptr; }()), [](json v) { return v; });
  }
  asio::awaitable<json> surface_info() override {
    auto r = co_await answers.answer("surface_info", [&] { return nullptr; }());
    // The return type has no room for an error, so a scripted one becomes an empty object.
    co_return std::holds_alternative<json>(r) ? std::get<json>(r) : json::object();
  }
  // The scripted value is the image's size in bytes, not its content. With jpeg_quality 80 and the
  // default answer, {"jpeg": 80} is recorded and ten 'J' bytes come back as image/jpeg.
  asio::awaitable<OpResult<CapturedImage>> capture_screenshot(ImageFormat format) override {
    json args = format.jpeg_quality ? json{{"jpeg", *format.jpeg_quality}} : json{{"png", true}};
    co_return convert<CapturedImage>(co_await answers.answer("capture_screenshot", [&] { return args; }()), [&](json v) {
      CapturedImage img;
      img.bytes.assign(v.get<std::size_t>(), format.jpeg_quality ? 'J' : 'P');
      img.media_type = format.jpeg_quality ? "image/jpeg" : "image/png";
      return img;
    });
  }
  asio::awaitable<OpStatus> send_key_chord(KeyChord c) override {
    co_return status(co_await answers.answer(
        "key", [&] { return json{{"key", c.key}, {"code", c.code}, {"text", c.text ? json(*c.text) : json()},
                    {"vk", c.windows_virtual_key_code}, {"modifiers", c.modifiers}}; }()));
  }
  asio::awaitable<OpStatus> insert_text(std::string text) override {
    co_return status(co_await answers.answer("insert_text", [&] { return json{{"text", text}}; }()));
  }
  asio::awaitable<OpStatus> drag_mouse(Point from, Point to) override {
    co_return status(co_await answers.answer(
        "drag_mouse", [&] { return json{{"from", {from.x, from.y}}, {"to", {to.x, to.y}}}; }()));
  }
  asio::awaitable<void> close() override {
    // The answer is dropped, so a scripted error does not make closing fail.
    co_await answers.answer("close", [&] { return nullptr; }());
  }

 private:
  // Guards the navigation fields below and is separate from the mutex inside answers.
  mutable std::mutex nav_mu_;
  std::optional<std::string> pending_, failure_;
  mutable int loading_reads_ = 0;
  std::uint64_t navigations_ = 0;
};

class Desktop : public DesktopOps {
 public:
  Answers answers;

  // The caller's op is itself the key for scripting and recording.
  asio::awaitable<OpResult<json>> request(std::string op, json fields) override {
    co_return convert<json>(co_await answers.answer(op, [&] { return fields; }()), [](json v) { return v; });
  }
};

// Opens the one scripted page, noting what the run asked for.
class Opener : public PageOpener {
 public:
  explicit Opener(std::shared_ptr<fake::Page> page) : page_(std::move(page)) {}
  fake::Answers answers;  // "open_page": null opens the page, an OpError fails
  std::vector<std::string> allow;
  Viewport viewport;
  std::shared_ptr<RunControl> control;

  asio::awaitable<OpResult<std::shared_ptr<PageOps>>> open_page(std::vector<std::string> allow_hosts, Viewport v,
                                                                std::shared_ptr<RunControl> c) override {
    // Kept before the answer is awaited, so a test can inspect them, or use control from a
    // callback, even when the opening fails or hangs.
    allow = std::move(allow_hosts);
    viewport = v;
    control = std::move(c);
    auto r = co_await answers.answer("open_page", json());
    if (auto* e = std::get_if<OpError>(&r)) co_return std::unexpected(std::move(*e));
    co_return std::static_pointer_cast<PageOps>(page_);
  }

 private:
  std::shared_ptr<fake::Page> page_;
};

// Runs one coroutine to its end on a fresh io_context of the calling thread.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  // Capturing the locals by reference is sound because io.run() returns only after this handler
  // has run. On an exception v holds no result, so e is checked first.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  // Rethrown here, outside the handler, so the caller gets the coroutine's own exception.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Separate from the template because a void coroutine hands its handler no value.
inline void run(asio::awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace fake
