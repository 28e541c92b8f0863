#include "ql_journey/script/engine.h"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ql_core/json.h"
#include "ql_core/log.h"
#include "ql_core/utf8.h"
#include "ql_journey/script/prelude.h"

namespace ql_journey {

using nlohmann::json;

namespace {

constexpr const char* kRunEnded = "the run has ended";
// The engine's own text for an allocation past its limit, as exception_text gives it.
constexpr const char* kOutOfMemory = "InternalError: out of memory";
constexpr int kMaxArgsDepth = 128;
constexpr auto kReplySpin = std::chrono::microseconds(50);

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// What the host function owns: its way to the runner. Freed with the function's data object
// when the engine is torn down.
struct Bridge {
  HostSender sender;
};

JSClassID bridge_class_id() {
  static JSClassID id = [] {
    JSClassID fresh = 0;
    JS_NewClassID(&fresh);
    return fresh;
  }();
  return id;
}

void finalize_bridge(JSRuntime*, JSValue v) {
  delete static_cast<Bridge*>(JS_GetOpaque(v, bridge_class_id()));
}

void clear_exception(JSContext* ctx) { JS_FreeValue(ctx, JS_GetException(ctx)); }

std::optional<std::string> string_value(JSContext* ctx, JSValueConst v) {
  if (!JS_IsString(v)) return std::nullopt;
  std::size_t len = 0;
  const char* s = JS_ToCStringLen(ctx, &len, v);
  if (!s) {
    clear_exception(ctx);
    return std::nullopt;
  }
  std::string out(s, len);
  JS_FreeCString(ctx, s);
  return out;
}

// A property's value when it is a text.
std::optional<std::string> string_property(JSContext* ctx, JSValueConst obj, const char* name) {
  JSValue v = JS_GetPropertyStr(ctx, obj, name);
  if (JS_IsException(v)) {
    clear_exception(ctx);
    return std::nullopt;
  }
  auto out = string_value(ctx, v);
  JS_FreeValue(ctx, v);
  return out;
}

// Estimated memory of a parsed value, per part: the value itself (with its container's spare
// room), an object, one object member besides its key, an array, a text besides its characters.
constexpr std::size_t kValueCost = 32;
constexpr std::size_t kObjectCost = 64;
constexpr std::size_t kMemberCost = 96;
constexpr std::size_t kArrayCost = 32;
constexpr std::size_t kStringCost = 48;

// Builds the argument value in one pass: nlohmann's SAX parser keeps its own stack, so nesting
// costs no recursion, and each value is added once. Stops at nesting past kMaxArgsDepth (the
// list itself counts) and once the value's estimated memory passes the engine's limit.
class ArgsReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit ArgsReader(json& out) : dom_(out, /*allow_exceptions=*/false) {}

  bool null() { return charge(0) && dom_.null(); }
  bool boolean(bool v) { return charge(0) && dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return charge(0) && dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return charge(0) && dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return charge(0) && dom_.number_float(v, s); }
  bool string(string_t& v) { return charge(kStringCost + v.size()) && dom_.string(v); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t n) { return open(kObjectCost) && dom_.start_object(n); }
  bool key(string_t& k) { return charge(kMemberCost + k.size()) && dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return open(kArrayCost) && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(pos, token, e);
  }

  bool too_big() const { return too_big_; }

 private:
  bool charge(std::size_t extra) {
    size_ += kValueCost + extra;
    if (size_ > kScriptMemoryLimit) too_big_ = true;
    return !too_big_;
  }
  bool open(std::size_t cost) { return ++depth_ <= kMaxArgsDepth && charge(cost); }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
  std::size_t size_ = 0;
  bool too_big_ = false;
};

std::string limit_text() { return std::to_string(kScriptMemoryLimit / (1024 * 1024)) + " MiB"; }

bool hex4(std::string_view s, std::size_t at, unsigned& value) {
  if (at + 4 > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

// A script's text can hold a lone surrogate, which the engine hands over as an escape or as
// its ill-formed UTF-8 form; neither is valid JSON text, and the whole call would read as no
// arguments. Each becomes U+FFFD, as other invalid text does. Backslashes only occur in
// strings, so every escape is found by walking them in pairs.
std::optional<std::string> well_formed_args(std::string_view text) {
  std::string out;
  const bool valid = ql_core::is_valid_utf8(text);
  if (!valid) out = ql_core::valid_utf8(text);
  std::string_view in = valid ? text : std::string_view(out);
  if (in.find("\\u") == std::string_view::npos) {
    if (valid) return std::nullopt;
    return out;
  }
  std::string fixed;
  fixed.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] != '\\' || i + 1 >= in.size()) {
      fixed.push_back(in[i++]);
      continue;
    }
    unsigned unit = 0;
    if (in[i + 1] != 'u' || !hex4(in, i + 2, unit) || unit < 0xD800 || unit > 0xDFFF) {
      fixed.append(in.substr(i, 2));
      i += 2;
      continue;
    }
    unsigned low = 0;
    if (unit < 0xDC00 && i + 7 < in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' && hex4(in, i + 8, low) &&
        low >= 0xDC00 && low <= 0xDFFF) {
      fixed.append(in.substr(i, 12));
      i += 12;
      continue;
    }
    fixed.append("\\ufffd");
    i += 6;
  }
  if (valid && fixed.size() == in.size() && fixed == in) return std::nullopt;
  return fixed;
}

// The argument list of a call: empty when the text is not a JSON array nested at most
// kMaxArgsDepth levels deep. Fails, with the reason, when the text or the value read from it
// passes the engine's memory limit: the runner's side must not hold more than the script may.
std::expected<std::vector<json>, std::string> parse_args(std::string_view text) {
  if (text.size() > kScriptMemoryLimit) {
    return std::unexpected("the arguments' text takes " + std::to_string(text.size()) +
                           " bytes, more than the script engine's limit of " + limit_text());
  }
  json parsed;
  ArgsReader reader(parsed);
  const auto fixed = well_formed_args(text);
  bool ok = json::sax_parse(fixed ? std::string_view(*fixed) : text, &reader, json::input_format_t::json,
                            /*strict=*/true);
  if (reader.too_big()) {
    return std::unexpected("the arguments, once read, take more than the script engine's limit of " +
                           limit_text());
  }
  std::vector<json> out;
  if (!ok || !parsed.is_array()) return out;
  out.reserve(parsed.size());
  for (auto& v : parsed) out.push_back(std::move(v));
  return out;
}

// The name the script called: "print" or "app.{op}".
std::string api_name(std::string_view op) {
  return op == "print" ? std::string(op) : "app." + std::string(op);
}

std::string answer_text(const HostAnswer& answer) {
  json o = json::object();
  if (answer) {
    o["ok"] = *answer;
  } else {
    o["err"] = answer.error();
  }
  return ql_core::json_text(o);
}

HostAnswer ask_runner(Bridge* bridge, HostCall call) {
  auto waiter = call.reply.waiter();
  if (!bridge || !bridge->sender.send(std::move(call))) return std::unexpected(kRunEnded);
  auto answer = waiter.wait();
  if (!answer) return std::unexpected(kRunEnded);  // the reply was dropped unanswered
  return std::move(*answer);
}

// A text argument as the engine's UTF-8 copy, freed with this.
class EngineText {
 public:
  EngineText(JSContext* ctx, JSValueConst v) : ctx_(ctx) {
    if (JS_IsString(v)) {
      s_ = JS_ToCStringLen(ctx, &len_, v);
      if (!s_) clear_exception(ctx);
    }
  }
  ~EngineText() {
    if (s_) JS_FreeCString(ctx_, s_);
  }
  EngineText(const EngineText&) = delete;
  EngineText& operator=(const EngineText&) = delete;
  explicit operator bool() const { return s_ != nullptr; }
  std::string_view view() const { return {s_, len_}; }

 private:
  JSContext* ctx_;
  const char* s_ = nullptr;
  std::size_t len_ = 0;
};

// __ql(op, argsJson, stack): one call to the runner; answers {"ok":…} or {"err":…} as text.
JSValue host_call(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int,
                  JSValue* func_data) {
  try {
    if (argc < 3) return JS_ThrowTypeError(ctx, "__ql expects three strings");
    EngineText op(ctx, argv[0]), args(ctx, argv[1]), stack(ctx, argv[2]);
    if (!op || !args || !stack) return JS_ThrowTypeError(ctx, "__ql expects three strings");
    auto* bridge = static_cast<Bridge*>(JS_GetOpaque(func_data[0], bridge_class_id()));
    HostAnswer answer;
    if (auto list = parse_args(args.view()); !list) {
      answer = std::unexpected(api_name(op.view()) + ": " + list.error());
    } else {
      answer = ask_runner(bridge, HostCall{std::string(op.view()), std::move(*list),
                                           script_line(stack.view()), HostReply{}});
    }
    std::string text = answer_text(answer);
    return JS_NewStringLen(ctx, text.data(), text.size());
  } catch (...) {
    return JS_ThrowInternalError(ctx, "host call failed");
  }
}

// A throw-away runtime and context for work done once per process; freed in order.
struct ScratchEngine {
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = rt ? JS_NewContext(rt) : nullptr;
  ScratchEngine() = default;
  ScratchEngine(const ScratchEngine&) = delete;
  ScratchEngine& operator=(const ScratchEngine&) = delete;
  ~ScratchEngine() {
    if (ctx) JS_FreeContext(ctx);
    if (rt) JS_FreeRuntime(rt);
  }
};

// The prelude compiled once per process; each run loads the bytecode instead of parsing the
// text again (parsing costs far more than the rest of an engine's start). Empty if the
// compile failed, in which case each run evaluates the text and reports the engine's error.
const std::vector<std::uint8_t>& prelude_bytecode() {
  static const std::vector<std::uint8_t> bytecode = [] {
    std::vector<std::uint8_t> out;
    ScratchEngine engine;
    JSContext* ctx = engine.ctx;
    if (!ctx) return out;
    JSValue fn = JS_Eval(ctx, kPrelude.data(), kPrelude.size(), "eval_script",
                         JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY);
    if (!JS_IsException(fn)) {
      std::size_t len = 0;
      std::uint8_t* buf = JS_WriteObject(ctx, &len, fn, JS_WRITE_OBJ_BYTECODE);
      if (buf) {
        out.assign(buf, buf + len);
        js_free(ctx, buf);
      }
    }
    JS_FreeValue(ctx, fn);
    clear_exception(ctx);
    return out;
  }();
  return bytecode;
}

int interrupt_handler(JSRuntime*, void* opaque) {
  try {
    return static_cast<RunControl*>(opaque)->is_over() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

// Class ids of promises and proxies, which the public API cannot name; found once from
// samples made by a throw-away engine.
struct KindIds {
  JSClassID promise = 0;
  JSClassID proxy = 0;
};

const KindIds& kind_ids() {
  static const KindIds ids = [] {
    KindIds k;
    ScratchEngine engine;
    JSContext* ctx = engine.ctx;
    if (!ctx) return k;
    JSValue funcs[2];
    JSValue promise = JS_NewPromiseCapability(ctx, funcs);
    static constexpr char kProxy[] = "new Proxy({}, {})";
    JSValue proxy = JS_Eval(ctx, kProxy, sizeof kProxy - 1, "<kinds>", JS_EVAL_TYPE_GLOBAL);
    for (JSClassID id = 1; id < 1024 && (!k.promise || !k.proxy); ++id) {
      if (!k.promise && JS_GetOpaque(promise, id)) k.promise = id;
      if (!k.proxy && JS_GetOpaque(proxy, id)) k.proxy = id;
    }
    if (!JS_IsException(promise)) {
      JS_FreeValue(ctx, funcs[0]);
      JS_FreeValue(ctx, funcs[1]);
    }
    JS_FreeValue(ctx, promise);
    JS_FreeValue(ctx, proxy);
    clear_exception(ctx);
    return k;
  }();
  return ids;
}

std::string kind_name(JSContext* ctx, JSValueConst v) {
  switch (JS_VALUE_GET_NORM_TAG(v)) {
    case JS_TAG_UNDEFINED: return "undefined";
    case JS_TAG_NULL: return "null";
    case JS_TAG_BOOL: return "bool";
    case JS_TAG_INT: return "int";
    case JS_TAG_FLOAT64: return "float";
    case JS_TAG_STRING: return "string";
    case JS_TAG_SYMBOL: return "symbol";
    case JS_TAG_EXCEPTION: return "exception";
    case JS_TAG_MODULE: return "module";
    case JS_TAG_BIG_INT: return "big_int";
    case JS_TAG_UNINITIALIZED: return "uninitialized";
    case JS_TAG_OBJECT: {
      int is_array = JS_IsArray(ctx, v);
      if (is_array < 0) clear_exception(ctx);  // a revoked proxy
      if (is_array > 0) return "array";
      if (JS_IsConstructor(ctx, v)) return "constructor";
      if (JS_IsFunction(ctx, v)) return "function";
      const auto& ids = kind_ids();
      if (ids.promise && JS_GetOpaque(v, ids.promise)) return "promise";
      if (ids.proxy && JS_GetOpaque(v, ids.proxy)) return "proxy";
      return "object";
    }
    default: return "Unknown type";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

// One answer, handed from the runner to the script thread. The script thread spins briefly
// before it sleeps (the runner usually answers within microseconds), and the runner wakes it
// only when it sleeps: most calls cost no system call on this side.
struct ReplySlot {
  std::atomic<bool> ready{false};
  std::mutex mu;
  std::condition_variable cv;
  bool sleeping = false;
  std::optional<HostAnswer> answer;  // nothing: dropped unanswered

  void put(std::optional<HostAnswer> a) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      if (ready.load(std::memory_order_relaxed)) return;
      answer = std::move(a);
      ready.store(true, std::memory_order_release);
      wake = sleeping;
    }
    if (wake) cv.notify_one();
  }
};

HostReply::HostReply() : slot_(std::make_shared<ReplySlot>()) {}

HostReply::~HostReply() { drop(); }

HostReply& HostReply::operator=(HostReply&& other) noexcept {
  if (this != &other) {
    drop();
    slot_ = std::move(other.slot_);
    answered_ = std::exchange(other.answered_, false);
  }
  return *this;
}

void HostReply::drop() {
  if (slot_ && !answered_) slot_->put(std::nullopt);
}

void HostReply::answer(HostAnswer a) {
  if (answered_ || !slot_) return;
  answered_ = true;
  slot_->put(std::move(a));
}

std::optional<HostAnswer> HostReply::Waiter::wait() {
  ReplySlot& s = *slot_;
  const auto spin_until = std::chrono::steady_clock::now() + kReplySpin;
  for (unsigned i = 1; !s.ready.load(std::memory_order_acquire); ++i) {
    spin_pause();
    // The clock is read now and then only: on some virtual machines it costs a system call.
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= spin_until) break;
  }
  std::unique_lock lock(s.mu);
  s.sleeping = true;
  s.cv.wait(lock, [&s] { return s.ready.load(std::memory_order_relaxed); });
  s.sleeping = false;
  return std::move(s.answer);
}

std::shared_ptr<HostQueue> HostQueue::create(const asio::any_io_executor& ex) {
  return std::make_shared<HostQueue>(ex);
}

HostQueue::HostQueue(const asio::any_io_executor& ex) : executor_(ex), doorbell_(ex, 1) {}

void HostQueue::ring() { doorbell_.try_send(boost::system::error_code{}); }  // one pending is enough

bool HostQueue::send(HostCall call) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(call));
  }
  // The doorbell rings on the receiver's executor: rung from this thread, the channel's lock
  // would be held across the receiver's wake-up, and the woken receiver would block on it.
  if (auto self = weak_from_this(); !self.expired()) {
    asio::post(executor_, [self = std::move(self)] {
      if (auto q = self.lock()) q->ring();
    });
  } else {
    ring();
  }
  return true;
}

std::optional<HostCall> HostQueue::try_receive() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  HostCall c = std::move(items_.front());
  items_.pop_front();
  return c;
}

std::size_t HostQueue::pending() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

asio::awaitable<std::optional<HostCall>> HostQueue::receive() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return std::nullopt;
      if (!items_.empty()) {
        HostCall c = std::move(items_.front());
        items_.pop_front();
        co_return c;
      }
      if (sender_gone_) co_return std::nullopt;
    }
    auto [ec] = co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::experimental::error::channel_closed) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

void HostQueue::close() {
  std::deque<HostCall> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(items_);
  }
  doorbell_.close();
  // `dropped` goes here: every waiting script sees "the run has ended".
}

bool HostQueue::is_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void HostQueue::release_sender() {
  {
    std::lock_guard lock(mu_);
    sender_gone_ = true;
  }
  ring();
}

HostSender& HostSender::operator=(HostSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

void HostSender::release() {
  if (auto q = std::exchange(queue_, {}).lock()) q->release_sender();
}

ScriptTask::ScriptTask(const asio::any_io_executor& ex) : done_(ex, 1) {}

void ScriptTask::deliver(ScriptOutcome outcome) {
  {
    std::lock_guard lock(mu_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  done_.try_send(boost::system::error_code{});
}

std::optional<ScriptOutcome> ScriptTask::try_outcome() {
  std::lock_guard lock(mu_);
  return outcome_;
}

asio::awaitable<ScriptOutcome> ScriptTask::outcome() {
  for (;;) {
    if (auto o = try_outcome()) co_return std::move(*o);
    auto [ec] = co_await done_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    done_.try_send(boost::system::error_code{});  // keep it signalled for later waits
  }
}

// ---------------------------------------------------------------------------------------------

std::optional<std::uint32_t> script_line(std::string_view stack) {
  constexpr std::string_view kMark = "journey.js:";
  auto pos = stack.find(kMark);
  if (pos == std::string_view::npos) return std::nullopt;
  auto digits = stack.substr(pos + kMark.size());
  std::size_t n = 0;
  while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(digits[i] - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

ScriptFailure exception_text(JSContext* ctx, JSValueConst thrown) {
  if (JS_IsError(ctx, thrown)) {
    std::string message = string_property(ctx, thrown, "message").value_or("");
    auto name = string_property(ctx, thrown, "name");
    std::optional<std::uint32_t> line;
    if (auto stack = string_property(ctx, thrown, "stack")) line = script_line(*stack);
    if (!line) {
      JSValue n = JS_GetPropertyStr(ctx, thrown, "lineNumber");
      if (JS_IsException(n)) {
        clear_exception(ctx);
      } else if (JS_IsNumber(n)) {
        double d = 0;
        if (JS_ToFloat64(ctx, &d, n) == 0 && d >= 0 && d <= 4294967295.0 &&
            d == static_cast<double>(static_cast<std::uint64_t>(d))) {
          line = static_cast<std::uint32_t>(d);
        }
      }
      JS_FreeValue(ctx, n);
    }
    if (!name || name->empty() || *name == "Error") return {std::move(message), line};
    return {*name + ": " + message, line};
  }
  if (auto text = string_value(ctx, thrown)) return {std::move(*text), std::nullopt};
  return {"uncaught " + kind_name(ctx, thrown), std::nullopt};
}

ql_core::Status install_prelude(JSContext* ctx, HostSender sender) {
  JSRuntime* rt = JS_GetRuntime(ctx);
  JSClassID id = bridge_class_id();
  if (!JS_IsRegisteredClass(rt, id)) {
    JSClassDef def{};
    def.class_name = "HostBridge";
    def.finalizer = finalize_bridge;
    if (JS_NewClass(rt, id, &def) != 0) return ql_core::fail("cannot register the host bridge");
  }
  JSValue holder = JS_NewObjectClass(ctx, static_cast<int>(id));
  if (JS_IsException(holder)) {
    auto f = exception_text(ctx, JS_GetException(ctx));
    return ql_core::fail(std::move(f.message));
  }
  JS_SetOpaque(holder, new Bridge{std::move(sender)});
  JSValue fn = JS_NewCFunctionData(ctx, host_call, 3, 0, 1, &holder);
  JS_FreeValue(ctx, holder);
  auto engine_error = [ctx]() {
    JSValue exc = JS_GetException(ctx);
    auto f = exception_text(ctx, exc);
    JS_FreeValue(ctx, exc);
    return ql_core::fail(std::move(f.message));
  };
  if (JS_IsException(fn)) return engine_error();
  JSValue global = JS_GetGlobalObject(ctx);
  int set = JS_SetPropertyStr(ctx, global, "__ql", fn);  // takes `fn`
  JS_FreeValue(ctx, global);
  if (set < 0) return engine_error();
  JSValue r;
  if (const auto& bytecode = prelude_bytecode(); !bytecode.empty()) {
    JSValue compiled = JS_ReadObject(ctx, bytecode.data(), bytecode.size(), JS_READ_OBJ_BYTECODE);
    r = JS_IsException(compiled) ? compiled : JS_EvalFunction(ctx, compiled);  // takes it
  } else {
    r = JS_Eval(ctx, kPrelude.data(), kPrelude.size(), "eval_script",
                JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  }
  if (JS_IsException(r)) return engine_error();
  JS_FreeValue(ctx, r);
  return {};
}

namespace {

// The engine's allocator: QuickJS's own accounting against the memory limit, plus two things
// for the moment memory runs out. The engine then throws its out-of-memory error, and builds
// that error's backtrace afterwards, which needs memory again: failing there, it throws anew
// and frees the error it is still writing to (a crash), or throws null instead of an error.
// So the first refusal opens a small reserve, closed again once as much is free under the limit;
// and a refusal is noted, which tells a null thrown for want of memory from a script's own.
struct EngineHeap {
  std::atomic<bool> refused{false};
  std::size_t limit = 0;  // the limit while the reserve is open
};

constexpr std::size_t kMallocOverhead = 8;  // as the engine counts each block
constexpr std::size_t kOutOfMemoryReserve = 1024 * 1024;

std::size_t block_size(const void* p) {
#if defined(_WIN32)
  return _msize(const_cast<void*>(p));
#else
  return malloc_usable_size(const_cast<void*>(p));
#endif
}

void* refuse(JSMallocState* s) {
  auto* heap = static_cast<EngineHeap*>(s->opaque);
  heap->refused.store(true, std::memory_order_relaxed);
  if (heap->limit == 0 && s->malloc_limit <= std::numeric_limits<std::size_t>::max() / 2) {
    heap->limit = s->malloc_limit;
    s->malloc_limit += kOutOfMemoryReserve;
  }
  return nullptr;
}

// Closes the reserve once usage is back under the limit by a reserve's worth.
void released(JSMallocState* s) {
  auto* heap = static_cast<EngineHeap*>(s->opaque);
  if (heap->limit != 0 && s->malloc_size + kOutOfMemoryReserve < heap->limit) {
    s->malloc_limit = heap->limit;
    heap->limit = 0;
  }
}

void* heap_malloc(JSMallocState* s, std::size_t size) {
  if (s->malloc_size + size > s->malloc_limit) return refuse(s);
  void* p = std::malloc(size);
  if (!p) return refuse(s);
  s->malloc_count++;
  s->malloc_size += block_size(p) + kMallocOverhead;
  return p;
}

void heap_free(JSMallocState* s, void* p) {
  if (!p) return;
  s->malloc_count--;
  s->malloc_size -= block_size(p) + kMallocOverhead;
  std::free(p);
  released(s);
}

void* heap_realloc(JSMallocState* s, void* p, std::size_t size) {
  if (!p) return size == 0 ? nullptr : heap_malloc(s, size);
  const std::size_t old_size = block_size(p);
  if (size == 0) {
    heap_free(s, p);
    return nullptr;
  }
  if (s->malloc_size + size - old_size > s->malloc_limit) return refuse(s);
  void* q = std::realloc(p, size);
  if (!q) return refuse(s);
  s->malloc_size += block_size(q) - old_size;
  released(s);
  return q;
}

const JSMallocFunctions kHeapFunctions = {heap_malloc, heap_free, heap_realloc, block_size};

}  // namespace

ScriptOutcome run_script(const std::string& script, HostSender sender,
                         std::shared_ptr<RunControl> control) {
  EngineHeap heap;  // outlives the runtime
  JSRuntime* rt = JS_NewRuntime2(&kHeapFunctions, &heap);
  if (!rt) return std::unexpected(ScriptFailure{"script engine: cannot create a runtime", std::nullopt});
  JS_SetMemoryLimit(rt, kScriptMemoryLimit);
  JS_SetMaxStackSize(rt, kScriptStackLimit);
  // `control` outlives the runtime: it is held by this frame.
  JS_SetInterruptHandler(rt, interrupt_handler, control.get());
  JSContext* ctx = JS_NewContext(rt);
  if (!ctx) {
    JS_FreeRuntime(rt);
    return std::unexpected(ScriptFailure{"script engine: cannot create a context", std::nullopt});
  }
  ScriptOutcome outcome;
  if (auto installed = install_prelude(ctx, std::move(sender)); !installed) {
    outcome = std::unexpected(ScriptFailure{"script engine: " + installed.error().message(), std::nullopt});
  } else {
    JSValue r = JS_Eval(ctx, script.c_str(), script.size(), "journey.js", JS_EVAL_TYPE_GLOBAL);
    if (JS_IsException(r)) {
      JSValue exc = JS_GetException(ctx);
      if (JS_IsNull(exc) && heap.refused.load(std::memory_order_relaxed)) {
        outcome = std::unexpected(ScriptFailure{kOutOfMemory, std::nullopt});
      } else {
        outcome = std::unexpected(exception_text(ctx, exc));
      }
      JS_FreeValue(ctx, exc);
    } else {
      JS_FreeValue(ctx, r);  // the completion value does not matter
    }
  }
  // Pending promise jobs are never run; freeing the runtime drops them with everything else,
  // the host function's bridge (and so the queue) included.
  JS_FreeContext(ctx);
  JS_FreeRuntime(rt);
  return outcome;
}

// What a script thread and its task share. The thread delivers through `task` under the lock
// and never holds the task itself: the runner alone decides when the task (and its channel,
// bound to the runner's executor) goes. A task dropped before its thread finished marks the
// thread as lingering past its run.
struct ScriptThreadState {
  std::mutex mu;
  ScriptTask* task = nullptr;
  bool finished = false;
  bool abandoned = false;
};

namespace {

struct LingeringCount {
  std::mutex mu;
  std::size_t count = 0;
};

LingeringCount& lingering() {
  static LingeringCount l;
  return l;
}

void thread_abandoned() {
  std::size_t now = 0;
  {
    auto& l = lingering();
    std::lock_guard lock(l.mu);
    now = ++l.count;
  }
  ql_core::logger("ql_journey::script::engine")
      ->warn("{} script thread(s) still running after their run ended", now);
}

void thread_finished_late() {
  auto& l = lingering();
  std::lock_guard lock(l.mu);
  --l.count;
}

// Starts `fn` on a detached thread with an explicit stack size (the default differs between
// systems, and the engine's stack limit must fit in it).
std::expected<void, std::string> start_detached(std::size_t stack_size, std::function<void()> fn) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(std::strerror(e));
  int e = pthread_attr_setstacksize(&attr, stack_size);
  if (e == 0) e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t id;
  if (e == 0) {
    e = pthread_create(
        &id, &attr,
        [](void* arg) -> void* {
          std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
          (*f)();
          return nullptr;
        },
        owned.get());
  }
  pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(std::strerror(e));
  owned.release();  // the thread owns it now
  return {};
}

// Script threads wait a while for the next script after theirs has ended, so a run seldom pays
// for a new thread. Each thread runs one script at a time; a script that will not end keeps
// only its own thread, and the next script gets another.
class ScriptThreads {
 public:
  static ScriptThreads& get() {
    static auto* threads = new ScriptThreads;  // never destroyed: idle threads may outlive main
    return *threads;
  }

  // `job` runs the script and returns what is left to do (delivering the outcome), which runs
  // once the thread already counts as idle: a runner that starts its next script as soon as it
  // holds the outcome then finds this thread free.
  using Job = std::function<std::function<void()>()>;

  std::expected<void, std::string> run(Job job) {
    {
      std::lock_guard lock(mu_);
      if (idle_ > jobs_.size()) {
        jobs_.push_back(std::move(job));
        cv_.notify_one();
        return {};
      }
    }
    return start_detached(kScriptThreadStack, [this, first = std::move(job)]() mutable { serve(std::move(first)); });
  }

 private:
  static constexpr auto kIdleFor = std::chrono::seconds(30);

  void serve(Job job) {
    for (;;) {
      auto finish = job();
      job = nullptr;
      {
        std::lock_guard lock(mu_);
        ++idle_;
      }
      finish();
      finish = nullptr;
      std::unique_lock lock(mu_);
      bool got = cv_.wait_for(lock, kIdleFor, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;
};

}  // namespace

ScriptTask::~ScriptTask() {
  if (!thread_) return;
  {
    std::lock_guard lock(thread_->mu);
    thread_->task = nullptr;
    if (thread_->finished) return;
    thread_->abandoned = true;
  }
  thread_abandoned();
}

std::size_t lingering_script_threads() {
  auto& l = lingering();
  std::lock_guard lock(l.mu);
  return l.count;
}

std::shared_ptr<ScriptTask> spawn_script(std::string script, std::shared_ptr<HostQueue> queue,
                                         std::shared_ptr<RunControl> control) {
  auto task = std::make_shared<ScriptTask>(queue->executor());
  auto state = std::make_shared<ScriptThreadState>();
  state->task = task.get();
  task->thread_ = state;
  auto body = [script = std::move(script), sender = std::make_shared<HostSender>(std::move(queue)),
               control = std::move(control), state]() mutable {
    ScriptOutcome outcome;
    try {
      outcome = run_script(script, std::move(*sender), std::move(control));
    } catch (const std::exception& e) {
      outcome = std::unexpected(ScriptFailure{std::string("script engine: ") + e.what(), std::nullopt});
    }
    bool late = false;
    {
      std::lock_guard lock(state->mu);
      state->finished = true;
      late = state->abandoned;
    }
    if (late) thread_finished_late();
    return std::function<void()>([state, outcome = std::move(outcome)]() mutable {
      std::lock_guard lock(state->mu);
      if (state->task) state->task->deliver(std::move(outcome));
    });
  };
  if (auto started = ScriptThreads::get().run(std::move(body)); !started) {
    {
      std::lock_guard lock(state->mu);
      state->finished = true;
      state->task = nullptr;
    }
    task->deliver(std::unexpected(
        ScriptFailure{"script engine: cannot start a script thread: " + started.error(), std::nullopt}));
  }
  return task;
}

}  // namespace ql_journey
