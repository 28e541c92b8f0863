/*
 * Answers an agent's requests over loopback HTTPS with state that the test sets, and keeps what
 * the agent sent for the test to look at. A request goes through `dispatch` to `dispatch_plain`,
 * which records it, then applies a told failure or a plugged-in handler, and otherwise leaves it
 * to `answer`. Settings and records live in this object under `mu_`, not in the `HttpServer`, so
 * they outlast `down` and `up`. Methods ending in `_locked` need `mu_` held by the caller; the
 * public accessors take it themselves, so they must not be called with it held.
 */
#include "agent_listener.h"

#include <random>
#include <thread>

#include "ql_core/sha256.h"
#include "quenlore_agent/service/runner_token.h"

namespace ql_test {

namespace {

// Gives n hex digits, not n bytes: 8 means 32 random bits. The generator is shared between calls
// and not thread-safe, hence the mutex. Taking the remainder by 16 adds no bias, since 16 divides
// the generator's 2^64 range.
std::string random_hex(std::size_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(kHex[gen() % 16]);
  return out;
}

// The scheme is matched case-sensitively, and 7 is the length of "Bearer " with its space: "Bearer
// abc" gives "abc". A missing header or another scheme gives an empty string, which is never a key
// of `tokens_`, because issued tokens carry at least 32 digits.
std::string bearer_of(const HttpRequestSeen& seen) {
  auto auth = seen.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return {};
  return auth->substr(7);
}

Reply error_json(int status, const std::string& text) { return Reply::json(status, nlohmann::json{{"error", text}}.dump()); }

}  // namespace

FakeAgentListener::FakeAgentListener(AgentListenerOptions options) : options_(std::move(options)) {
  const auto& pki = TestPki::shared();
  files_.write("ca.pem", pki.ca.cert);
  files_.write("client.pem", pki.client.cert);
  files_.write("client-key.pem", pki.client.key);
  up();
}

// The explicit stop matters: `server_` is declared before `mu_` and the records, so left to member
// destruction it would go after them, while its handlers still point at them.
FakeAgentListener::~FakeAgentListener() { down(); }

std::string FakeAgentListener::url() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string FakeAgentListener::ca_file() const { return (files_.path() / "ca.pem").string(); }
std::string FakeAgentListener::client_cert_file() const { return (files_.path() / "client.pem").string(); }
std::string FakeAgentListener::client_key_file() const { return (files_.path() / "client-key.pem").string(); }

// Does nothing when already up. The first start takes whatever port the server got and keeps it in
// `port_`; later starts ask for that same port, so `url()` stays valid over a restart.
void FakeAgentListener::up() {
  if (server_) return;
  TlsSettings tls;
  tls.identity = TestPki::shared().server;
  if (options_.mtls) {
    tls.client_ca = TestPki::shared().ca.cert;
    tls.client_cert = ClientCert::Required;
  }
  if (port_ == 0) {
    server_ = std::make_unique<HttpServer>(std::move(tls));
    port_ = server_->port();
  } else {
    // The port was ours a moment ago; a connection of the old server may still hold it briefly.
    for (int attempt = 0;; ++attempt) {
      try {
        // `tls` is copied here, not moved, because a failed attempt needs it again. Attempts run
        // from 0 to 100 with 50 ms between them, so the last error comes out after about 5
        // seconds.
        server_ = std::make_unique<HttpServer>(tls, port_);
        break;
      } catch (const std::exception&) {
        if (attempt >= 100) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  server_->forget_requests();  // this listener keeps its own record
  install(*server_);
}

void FakeAgentListener::down() { server_.reset(); }
bool FakeAgentListener::is_up() const { return server_ != nullptr; }

// Registers the built-in endpoints and those added by `handle` on a new server, which knows none
// of them. An added name that equals a built-in one is listed twice, but both entries lead to the
// same `dispatch`, which looks the handler up at request time.
void FakeAgentListener::install(HttpServer& server) {
  std::vector<std::string> endpoints = {"enroll",         "checkin",         "config", "results",
                                        "explore/poll", "explore/answers", "unpair"};
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, extra] : extras_) endpoints.push_back(name);
  }
  // The lambda holds its own copy of the name, since the vector ends with this call.
  for (const auto& endpoint : endpoints)
    server.handle(std::string(kBase) + "/" + endpoint,
                  [this, endpoint](const HttpRequestSeen& seen) { return dispatch(endpoint, seen); });
}

void FakeAgentListener::handle(const std::string& endpoint, Handler handler, bool runner_only) {
  {
    // Stored before it is registered, so that a first request arriving at once finds its handler.
    // While the listener is down only this step happens, and `up` registers the name later.
    std::lock_guard lock(mu_);
    extras_[endpoint] = Extra{std::move(handler), runner_only};
  }
  if (server_)
    server_->handle(std::string(kBase) + "/" + endpoint,
                    [this, endpoint](const HttpRequestSeen& seen) { return dispatch(endpoint, seen); });
}

// The one place that sets interim answers, so they also precede told failures and the replies of
// added handlers, replacing any interim list such a handler set.
Reply FakeAgentListener::dispatch(const std::string& endpoint, const HttpRequestSeen& seen) {
  Reply reply = dispatch_plain(endpoint, seen);
  reply.interim = options_.interim;
  return reply;
}

Reply FakeAgentListener::dispatch_plain(const std::string& endpoint, const HttpRequestSeen& seen) {
  // The order here counts: the call is recorded first, so `calls()` includes requests that then
  // fail, and a told failure comes before any token check or change of state. A failed enrollment
  // thus uses up no pairing code.
  std::unique_lock lock(mu_);
  calls_.push_back({seen.method, endpoint, bearer_of(seen), seen.body});
  if (auto f = failures_.find(endpoint); f != failures_.end() && !f->second.empty()) {
    auto& failure = f->second.front();
    Reply reply = error_json(failure.status, "failing as told");
    if (failure.status == 0) reply.mode = Reply::Mode::Close;
    if (failure.retry_after) reply.headers.emplace_back("Retry-After", *failure.retry_after);
    // With times 2, the first request leaves 1 and the second reaches 0 and drops the entry, so
    // the third meets the next failure in the queue or a normal answer. A negative count is never
    // lowered and stays in front. `failure` refers into the queue and must not be used after the
    // pop.
    if (failure.times > 0 && --failure.times == 0) f->second.pop_front();
    return reply;
  }
  if (auto extra = extras_.find(endpoint); extra != extras_.end()) {
    if (extra->second.runner_only && !tokens_.contains(bearer_of(seen))) return error_json(401, "unknown runner token");
    // Copied and run without the lock, so the handler may call this object's own methods, and a
    // `handle` call replacing it meanwhile does not destroy the one running.
    auto handler = extra->second.handler;
    lock.unlock();
    return handler(seen);
  }
  lock.unlock();
  return answer(endpoint, seen);
}

// Needs `mu_` held. A new token for the same instance leaves its earlier ones valid.
std::string FakeAgentListener::issue_locked(const std::string& instance_id) {
  auto token = std::string(quenlore_agent::kRunnerTokenPrefix) + random_hex(32);
  tokens_[token] = instance_id;
  return token;
}

std::string FakeAgentListener::issue_token(const std::string& instance_id) {
  std::lock_guard lock(mu_);
  return issue_locked(instance_id);
}

Reply FakeAgentListener::answer(const std::string& endpoint, const HttpRequestSeen& seen) {
  const auto bearer = bearer_of(seen);
  std::unique_lock lock(mu_);
  // Handled before the runner token check below, as an enrolling runner has no such token yet.
  if (endpoint == "enroll") {
    if (seen.method != "POST") return error_json(405, "POST only");
    if (bearer != options_.enrollment_token) {
      auto code = pairing_codes_.find(bearer);
      if (code == pairing_codes_.end() || code->second) return error_json(401, "unknown enrollment token");
      // Checked and marked under one lock, so two enrollments at once cannot both use a code. It
      // is spent before the body is looked at, so a malformed enrollment uses it up too. The
      // enrollment token has no such limit.
      code->second = true;
    }
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends in
    // the 400 below. The other bodies are parsed the same way.
    auto body = nlohmann::json::parse(seen.body, nullptr, false);
    if (!body.is_object() || !body.contains("hostname")) return error_json(400, "not an enrollment request");
    const auto instance = "runner-" + random_hex(8);
    enrolled_.push_back(instance);
    nlohmann::json out{{"instance_id", instance},
                       {"token", issue_locked(instance)},
                       {"pending_approval", options_.pending_approval && !approved_}};
    return Reply::json(200, out.dump());
  }
  if (!tokens_.contains(bearer)) return error_json(401, "unknown runner token");
  if (endpoint == "checkin") {
    auto body = nlohmann::json::parse(seen.body, nullptr, false);
    if (!body.is_object()) return error_json(400, "not a check-in");
    checkins_.push_back(body);
    // The hook runs unlocked so that it can call setters such as `set_config`. The answer is built
    // after it, so what it changes already shows in this check-in's reply.
    if (checkin_hook_) {
      auto hook = checkin_hook_;
      lock.unlock();
      hook();
      lock.lock();
    }
    nlohmann::json out{{"next_checkin_s", next_checkin_s_}};
    if (artifact_) out["desired_artifact"] = *artifact_;
    return Reply::json(200, out.dump());
  }
  if (endpoint == "config") {
    // Counted before the checks, so fetches answered 403 or 404 count as well.
    ++config_fetches_;
    if (options_.pending_approval && !approved_) return error_json(403, "pending approval");
    if (!artifact_) return error_json(404, "nothing for this runner");
    return Reply::json(200, config_.dump());
  }
  if (endpoint == "results") {
    // `results_answer` takes `mu_` itself; keeping it here would lock it twice.
    lock.unlock();
    return results_answer(seen);
  }
  if (endpoint == "explore/poll") {
    auto body = nlohmann::json::parse(seen.body, nullptr, false);
    if (!body.is_object()) return error_json(400, "not a poll");
    polls_.push_back(body);
    // Checked under the same lock that `push_explore` takes, so a request pushed earlier is given
    // now and a later one is left for `sooner`.
    if (auto now = take_pushed_locked()) return *now;
    Reply held = Reply::json(200, R"({"requests":[]})");
    held.delay = poll_hold_;
    // Takes the lock anew, because the one held here ends with this call. An empty result means
    // there is still nothing to give.
    held.sooner = [this] {
      std::lock_guard later(mu_);
      return take_pushed_locked();
    };
    return held;
  }
  if (endpoint == "explore/answers") {
    auto body = nlohmann::json::parse(seen.body, nullptr, false);
    if (!body.is_object() || !body.contains("id") || !body["id"].is_string() || !body.contains("answer"))
      return error_json(400, "not an answer");
    // The id is not compared with the pushed requests, and a second answer for an id replaces the
    // first.
    answers_[body["id"].get<std::string>()] = body["answer"];
    return Reply::json(200, "{}");
  }
  if (endpoint == "unpair") {
    if (seen.method != "POST") return error_json(405, "POST only");
    tokens_.erase(bearer);
    unpaired_.push_back(bearer);
    return Reply::json(200, "{}");
  }
  return error_json(404, "no such endpoint");
}

// Needs `mu_` held. Empties the queue, so each request is delivered once: of two held polls, the
// first to look gets everything.
std::optional<Reply> FakeAgentListener::take_pushed_locked() {
  if (pushed_.empty()) return std::nullopt;
  nlohmann::json requests = nlohmann::json::array();
  for (auto& r : pushed_) requests.push_back(std::move(r));
  pushed_.clear();
  return Reply::json(200, nlohmann::json{{"requests", std::move(requests)}}.dump());
}

void FakeAgentListener::push_explore(nlohmann::json request) {
  std::lock_guard lock(mu_);
  pushed_.push_back(std::move(request));
}
void FakeAgentListener::set_poll_hold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  poll_hold_ = hold;
}
std::vector<nlohmann::json> FakeAgentListener::polls() const {
  std::lock_guard lock(mu_);
  return polls_;
}
std::optional<nlohmann::json> FakeAgentListener::explore_answer(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = answers_.find(id);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}
std::optional<nlohmann::json> FakeAgentListener::wait_explore_answer(const std::string& id,
                                                                     std::chrono::milliseconds limit) const {
  std::optional<nlohmann::json> found;
  // The predicate stores what it finds, and `wait_for` ends on its latest result, so `found` is
  // empty only on a timeout. No lock is held between tries, which lets the answer arrive.
  wait_for([&] { return (found = explore_answer(id)).has_value(); }, limit);
  return found;
}
std::map<std::string, nlohmann::json> FakeAgentListener::explore_answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}
void FakeAgentListener::add_pairing_code(const std::string& code) {
  std::lock_guard lock(mu_);
  // `emplace` keeps an existing entry, so adding a used code again does not renew it.
  pairing_codes_.emplace(code, false);
}
std::vector<std::string> FakeAgentListener::unpaired() const {
  std::lock_guard lock(mu_);
  return unpaired_;
}

// Call without `mu_`. The first part must be the JSON array named "results"; the later parts are
// evidence files, looked up by the part name a record gives.
Reply FakeAgentListener::results_answer(const HttpRequestSeen& seen) {
  auto parts = read_multipart(seen.header("Content-Type").value_or(""), seen.body);
  if (!parts || parts->empty() || (*parts)[0].name != "results") return error_json(400, "not a results form");
  auto records = nlohmann::json::parse((*parts)[0].content, nullptr, false);
  if (!records.is_array()) return error_json(400, "results is not an array");
  std::map<std::string, std::string> files;
  for (std::size_t i = 1; i < parts->size(); ++i) files[(*parts)[i].name] = (*parts)[i].content;
  nlohmann::json items = nlohmann::json::array();
  std::lock_guard lock(mu_);
  for (auto& record : records) {
    PostedRun run{record, {}};
    if (record.contains("evidence") && record["evidence"].is_array())
      for (const auto& e : record["evidence"]) {
        const auto part = e.value("part", "");
        // A record naming a part that was not posted is still accepted, only without that
        // evidence.
        if (auto f = files.find(part); f != files.end()) run.evidence[part] = f->second;
      }
    items.push_back({{"run_id", record.value("run_id", "")}, {"status", "accepted"}});
    results_.push_back(std::move(run));
  }
  return Reply::json(200, nlohmann::json{{"items", items}}.dump());
}

void FakeAgentListener::on_checkin(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  checkin_hook_ = std::move(hook);
}
void FakeAgentListener::approve() {
  std::lock_guard lock(mu_);
  approved_ = true;
}
std::size_t FakeAgentListener::enrollments() const {
  std::lock_guard lock(mu_);
  return enrolled_.size();
}
std::vector<std::string> FakeAgentListener::enrolled_instances() const {
  std::lock_guard lock(mu_);
  return enrolled_;
}
void FakeAgentListener::set_config(const std::string& artifact, nlohmann::json config) {
  std::lock_guard lock(mu_);
  // Both change under one lock, so no request sees a new artifact beside an old configuration.
  artifact_ = artifact;
  config_ = std::move(config);
}
void FakeAgentListener::clear_config() {
  std::lock_guard lock(mu_);
  artifact_.reset();
  config_ = nullptr;
}
void FakeAgentListener::set_next_checkin_s(std::uint64_t seconds) {
  std::lock_guard lock(mu_);
  next_checkin_s_ = seconds;
}
std::vector<nlohmann::json> FakeAgentListener::checkins() const {
  std::lock_guard lock(mu_);
  return checkins_;
}
std::size_t FakeAgentListener::config_fetches() const {
  std::lock_guard lock(mu_);
  return config_fetches_;
}
void FakeAgentListener::fail(const std::string& endpoint, int status, std::optional<std::string> retry_after,
                             int times) {
  std::lock_guard lock(mu_);
  failures_[endpoint].push_back(Failure{status, std::move(retry_after), times});
}
void FakeAgentListener::heal(const std::string& endpoint) {
  std::lock_guard lock(mu_);
  // Drops the endpoint's whole queue, including failures that had not yet begun.
  failures_.erase(endpoint);
}
std::vector<FakeAgentListener::PostedRun> FakeAgentListener::results() const {
  std::lock_guard lock(mu_);
  return results_;
}
std::map<std::string, std::size_t> FakeAgentListener::posts_by_run() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::size_t> out;
  // Counts accepted posts only: r1, r1, r2 gives r1 2 and r2 1. Records without a run id are
  // counted together under the empty string.
  for (const auto& r : results_) ++out[r.record.value("run_id", "")];
  return out;
}
std::vector<FakeAgentListener::Call> FakeAgentListener::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeAgentListener::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look catches a condition that came true during the final sleep, and makes a zero
  // `limit` still check once.
  return done();
}

nlohmann::json served_browser_journey(const std::string& name, const std::string& start_url,
                                      const std::string& script, const std::string& interval,
                                      const std::string& timeout) {
  // The braces decide the JSON shape: a list of string-led pairs becomes an object, so `browser`
  // needs its double braces, and `secrets` is spelled out because a bare {} would become null. The
  // hash is taken from the very script served, so the two agree.
  return {{"name", name},
          {"interval", interval},
          {"timeout", timeout},
          {"browser", {{"startUrl", start_url}}},
          {"secrets", nlohmann::json::object()},
          {"evidence", true},
          {"script", script},
          {"script_hash", ql_core::sha256_hex(script)}};
}

}  // namespace ql_test
