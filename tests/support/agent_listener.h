#pragma once
// A fake of the server's agent listener on loopback HTTPS (test CA made at test time, client
// certificates required in mTLS mode): enrolls runners (by the enrollment token, or once by a
// pairing code) and issues runner tokens, answers check-ins with the artifact and cadence a
// test sets, serves that configuration, collects the posted results by run id, holds
// exploration polls until the test pushes requests, keeps the answers by request id, takes
// unpairing, fails as told, and goes down and comes back on the same port. More endpoints plug
// in with `handle`; they survive a restart too.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.h"

namespace ql_test {

struct AgentListenerOptions {
  bool mtls = false;  // client certificates of the test CA required
  std::string enrollment_token = "qln_test-enrollment";
  bool pending_approval = false;  // enrollments await approval: config answers 403 until approve()
  std::vector<int> interim;  // interim answers (1xx statuses) sent before every answer
};

class FakeAgentListener {
 public:
  static constexpr const char* kBase = "/agent/v1/quenlore-agent";

  explicit FakeAgentListener(AgentListenerOptions options = {});
  ~FakeAgentListener();
  FakeAgentListener(const FakeAgentListener&) = delete;
  FakeAgentListener& operator=(const FakeAgentListener&) = delete;

  std::string url() const;  // "https://127.0.0.1:{port}"
  std::uint16_t port() const { return port_; }
  const AgentListenerOptions& options() const { return options_; }
  // PEM files for the agent: the CA to trust, and in mTLS mode its client identity.
  std::string ca_file() const;
  std::string client_cert_file() const;
  std::string client_key_file() const;

  // --- identity
  // A runner known to the server without enrolling (its token as the server issued it).
  std::string issue_token(const std::string& instance_id);
  void approve();
  std::size_t enrollments() const;
  // Instance ids in the order enrollments gave them.
  std::vector<std::string> enrolled_instances() const;

  // --- check-in and configuration
  // The artifact check-ins ask for and the configuration served for it.
  void set_config(const std::string& artifact, nlohmann::json config);
  // Check-ins ask for nothing; the config endpoint answers 404.
  void clear_config();
  void set_next_checkin_s(std::uint64_t seconds);
  std::vector<nlohmann::json> checkins() const;  // bodies in arrival order
  std::size_t config_fetches() const;

  // --- exploration
  // Requests ({"id", "session", "op", "body"}) for the runner: a held poll answers them at
  // once, else the next poll does. All pushed so far go in one answer.
  void push_explore(nlohmann::json request);
  // How long a poll with nothing to give is held before it answers {"requests":[]} (default 20 s).
  void set_poll_hold(std::chrono::milliseconds hold);
  std::vector<nlohmann::json> polls() const;  // poll bodies in arrival order
  // The answer last posted for a request id, if any.
  std::optional<nlohmann::json> explore_answer(const std::string& id) const;
  // Waits up to `limit` for it.
  std::optional<nlohmann::json> wait_explore_answer(const std::string& id, std::chrono::milliseconds limit) const;
  // Answers accepted, by request id.
  std::map<std::string, nlohmann::json> explore_answers() const;

  // --- pairing
  // A one-time code: the first enrollment that bears it succeeds, later ones get 401.
  void add_pairing_code(const std::string& code);
  // Runner tokens that unpaired, in order; an unpaired token is no longer known.
  std::vector<std::string> unpaired() const;

  // --- failures
  // The next `times` requests to an endpoint ("enroll", "checkin", "config", "results",
  // "explore/poll", "explore/answers", "unpair", or any path below kBase) answer `status` with
  // an optional Retry-After; status 0 closes the connection without an answer (refused).
  // times < 0: until heal().
  // Failures told one after the other for an endpoint come one after the other.
  void fail(const std::string& endpoint, int status, std::optional<std::string> retry_after = {}, int times = -1);
  void heal(const std::string& endpoint);
  // Called inside each check-in, before it is answered.
  void on_checkin(std::function<void()> hook);

  // --- results
  struct PostedRun {
    nlohmann::json record;
    std::map<std::string, std::string> evidence;  // part name -> bytes, as posted
  };
  // Accepted records in arrival order (one entry per post of a run id).
  std::vector<PostedRun> results() const;
  // How many times each run id was posted.
  std::map<std::string, std::size_t> posts_by_run() const;

  // --- every call
  struct Call {
    std::string method;
    std::string endpoint;  // path below kBase, without the leading "/"
    std::string bearer;    // the Authorization token, or empty
    std::string body;
  };
  std::vector<Call> calls() const;

  // --- restart
  // Stops listening and drops every open connection; up() listens again on the same port.
  void down();
  void up();
  bool is_up() const;

  // Another endpoint below kBase ("explore/poll", ...), with the token check of the others when
  // `runner_only`: an unknown token gets 401 before the handler runs.
  void handle(const std::string& endpoint, Handler handler, bool runner_only = true);

  // Polls `done` every 50 ms until it holds or `limit` passes.
  static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  struct Failure {
    int status;
    std::optional<std::string> retry_after;
    int times;
  };
  struct Extra {
    Handler handler;
    bool runner_only;
  };
  void install(HttpServer& server);
  Reply dispatch(const std::string& endpoint, const HttpRequestSeen& seen);
  Reply dispatch_plain(const std::string& endpoint, const HttpRequestSeen& seen);
  Reply answer(const std::string& endpoint, const HttpRequestSeen& seen);
  Reply results_answer(const HttpRequestSeen& seen);
  std::optional<Reply> take_pushed_locked();
  std::string issue_locked(const std::string& instance_id);

  AgentListenerOptions options_;
  TempDir files_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, std::string> tokens_;  // runner token -> instance id
  std::vector<std::string> enrolled_;
  bool approved_ = false;
  std::optional<std::string> artifact_;
  nlohmann::json config_;
  std::uint64_t next_checkin_s_ = 60;
  std::vector<nlohmann::json> checkins_;
  std::size_t config_fetches_ = 0;
  std::map<std::string, std::deque<Failure>> failures_;
  std::function<void()> checkin_hook_;
  std::vector<PostedRun> results_;
  std::vector<Call> calls_;
  std::map<std::string, Extra> extras_;
  std::deque<nlohmann::json> pushed_;
  std::chrono::milliseconds poll_hold_{20'000};
  std::vector<nlohmann::json> polls_;
  std::map<std::string, nlohmann::json> answers_;
  std::map<std::string, bool> pairing_codes_;  // code -> used
  std::vector<std::string> unpaired_;
};

// A served journey with a browser target, as the configuration endpoint answers it.
nlohmann::json served_browser_journey(const std::string& name, const std::string& start_url,
                                      const std::string& script, const std::string& interval = "60s",
                                      const std::string& timeout = "30s");

}  // namespace ql_test
