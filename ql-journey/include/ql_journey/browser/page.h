#pragma once
// Page sessions: one tab in a browser context of its own, driven over a flat DevTools session,
// with an event task that tracks loading, ends the run on a crash, accepts dialogs, prepares
// child targets and passes every request through the host guard.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "ql_journey/browser/browser.h"
#include "ql_journey/browser/cdp.h"
#include "ql_journey/run/control.h"

namespace ql_journey {

// A counter whose increments wake every waiter. Read the value first, then wait for it to
// change: an increment in between is not missed.
class WatchedCounter {
 public:
  std::uint64_t value() const;
  void increment();
  // Returns once the value differs from `seen` (at once if it already does). Cancellable.
  asio::awaitable<std::uint64_t> changed(std::uint64_t seen);

 private:
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  mutable std::mutex mu_;
  std::uint64_t value_ = 0;
  std::vector<std::shared_ptr<Wake>> waiters_;
};

// The main frame's navigations as the browser tells of them, kept so that one that failed can
// be named: a document whose load failed once it had begun to show, or one the main frame shows
// the browser's error page for. A navigation the page or the browser gave up
// (net::ERR_ABORTED: a 204, a download, a second navigation) is no failure.
class MainFrameNavigations {
 public:
  struct Failure {
    std::string url;    // the document's, after any redirect
    std::string error;  // as the browser named it ("net::ERR_CONNECTION_RESET")
    Instant sent;       // when the browser told of the request
  };
  // A request for a main-frame document (its id is the navigation's loader id), told again
  // for each redirect.
  void requested(const std::string& id, std::string url);
  // A request that failed, of any document; only the main frame's are kept.
  void failed(const std::string& id, std::string error, bool canceled);
  // A request whose answer was read whole, of any resource.
  void finished(const std::string& id);
  // The main frame now shows the document of `loader_id`, at `url`: the error page of
  // `unreachable_url` when that is not empty.
  void committed(std::string loader_id, std::string url, std::string unreachable_url);
  // The main frame's document now shows `url` (a fragment, pushState, history within it).
  void moved_within_document(std::string url);
  // The address of the document the main frame shows, as it last committed ("about:blank"
  // before any): known without asking the page, which answers no script while its next
  // navigation is pending.
  std::string committed_url() const;
  // Where the document of `loader_id` was last asked for, after any redirect.
  std::optional<std::string> url_of(const std::string& loader_id) const;
  // How the navigation of `loader_id` failed, if it did.
  std::optional<Failure> failure_of(const std::string& loader_id) const;
  // How the navigation whose outcome the main frame shows failed, if it did.
  std::optional<Failure> shown_failure() const;
  // The address of the main frame's latest navigation while it has neither shown its document
  // nor ended otherwise: the browser answers no script of the page meanwhile.
  std::optional<std::string> pending() const;
  // Whether the main frame's latest navigation failed: its error page is then on its way.
  bool latest_failed() const;
  // How many documents the main frame has asked for (a redirect adds none).
  std::uint64_t asked() const;

 private:
  struct Request {
    std::string id;
    Failure failure;
    bool failed = false;
    bool ended = false;  // failed, given up or read whole
    bool committed = false;
  };
  static constexpr std::size_t kKept = 16;
  mutable std::mutex mu_;
  std::deque<Request> requests_;  // the latest, oldest first
  std::uint64_t asked_ = 0;
  std::string shown_loader_, shown_unreachable_;
  std::string shown_url_ = "about:blank";
};

// The loading state of a page, shared by the page, its event task and the surface operations.
struct PageState {
  WatchedCounter loads;              // completed main-frame loads
  std::atomic<bool> loading{false};  // the main frame is loading
  std::atomic<std::uint64_t> documents{0};  // documents the main frame has started
  std::atomic<bool> crashed{false};  // the page's renderer crashed; never cleared
  std::atomic<bool> opened_page{false};  // it opened another page (a pop-up); never cleared
  MainFrameNavigations navigations;
  // Set while the page is being opened: a crash then fails the opening instead of ending the
  // run, which a spare page's crash must not end.
  std::atomic<bool> opening{false};
};

// The handle of a page's event task. Stopping it drops the events still queued; dropping
// the handle alone leaves the task running until its channel ends.
class PageEvents {
 public:
  PageEvents() = default;
  PageEvents(std::shared_ptr<EventQueue> queue, std::shared_ptr<std::atomic<bool>> stopped)
      : queue_(std::move(queue)), stopped_(std::move(stopped)) {}
  void stop() const;
  bool valid() const { return queue_ != nullptr; }

 private:
  std::shared_ptr<EventQueue> queue_;
  std::shared_ptr<std::atomic<bool>> stopped_;
};

struct Page {
  std::string session_id;
  std::string browser_context_id;
  std::string target_id;  // also the main frame's id
  CdpConnection connection;
  std::shared_ptr<PageState> state;
  std::shared_ptr<const std::vector<std::string>> allow_hosts;
  std::shared_ptr<RunControl> run;
  PageEvents events;
  std::shared_ptr<HostGate> gate;  // the context's host gate; closes with the last copy
};

// Opens a page: a new browser context, a target of the viewport's size in it, a flat session,
// the event task, and the page's domains and interception. A failure is an error
// "browser: {}"; whatever the opening created by then is closed again, also when the caller
// abandons the opening part-way. A browser that keeps a spare page of the same size gives it
// (context and target already made) to the opening, which then starts at the attach; a spare
// that fails to open is closed and the page opened afresh.
asio::awaitable<OpResult<Page>> open_page(std::shared_ptr<BrowserProcess> browser,
                                          Viewport viewport, std::vector<std::string> allow_hosts,
                                          std::shared_ptr<RunControl> run);
asio::awaitable<OpResult<Page>> open_page(CdpConnection connection, Viewport viewport,
                                          std::vector<std::string> allow_hosts,
                                          std::shared_ptr<RunControl> run);

// Asks the browser to attach every new page and shared worker, held paused at its start. One
// opened in a run page's context (a pop-up, a page's shared worker) joins that page's events
// and is guarded like its other children; any other is released and let go. Without it a
// window the page opens would load unseen by the host guard.
asio::awaitable<CdpResult> attach_new_targets(const CdpConnection& connection);

// Starts making the browser's spare page when it keeps one and has none (nor one on the way).
void prepare_spare_page(const BrowserProcess& browser);

// Best-effort removal of what a page holds in the browser: its routes, its event task, its
// target and its browser context. Every command is bounded; failures are ignored.
asio::awaitable<void> discard_page(CdpConnection connection, std::string session_id,
                                   std::string target_id, std::string browser_context_id,
                                   PageEvents events);

// Whether the page's renderer is gone (crashed or killed). The browser tells a page of its
// renderer's end only when it can: a renderer that dies while a navigation waits for its answer
// fails the navigation (net::ERR_ABORTED) with no word of the crash, so a failed navigation
// asks. A renderer found gone is then the page's crash, as if the browser had told of it.
// Bounded by a short limit of its own; a browser that does not answer in it counts as live.
asio::awaitable<bool> page_renderer_gone(const Page& page);

// The page's renderer is gone: marks the page crashed, once it is open ends its run ("the page
// crashed", an error), and fails the commands waiting on its session and every later one.
void note_page_crash(PageState& state, RunControl& run, const CdpConnection& connection,
                     const std::string& session_id);

// Handles one event of a page or of its children (what the event task does for each event);
// `session_id` is the page's own session.
void handle_page_event(const CdpEvent& event, const std::string& target_id,
                       const std::string& session_id, const CdpConnection& connection, PageState& state,
                       const std::vector<std::string>& allow_hosts, RunControl& run,
                       std::shared_ptr<HostGate> gate = nullptr);

}  // namespace ql_journey
