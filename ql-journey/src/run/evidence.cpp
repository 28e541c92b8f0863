#include "ql_journey/run/evidence.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ql_core/json.h"
#include "ql_core/log.h"
#include "ql_core/sync.h"
#include "ql_core/utf8.h"
#include "ql_journey/browser/guard.h"

namespace ql_journey {

using ql_core::EvidenceKind;
using ql_core::StepResult;
using nlohmann::json;

namespace {

constexpr std::size_t kSlugLength = 48;
constexpr std::uint8_t kJpegQuality = 60;

// How long a snapshot waits on a page still opening another address: the browser answers none of
// its scripts until that navigation ends, which may be long after the step has closed.
constexpr auto kOpeningPageSnapshotWait = std::chrono::seconds(1);
// How long a capture may wait once the run is stopped: the stop ends the program, with what the
// browser can still give by then.
constexpr auto kStoppedCaptureWait = std::chrono::seconds(1);

std::shared_ptr<spdlog::logger> evidence_log() {
  static auto logger = ql_core::logger("ql_journey::evidence");
  return logger;
}

// Where a capture started at `started` and given up at `limit` (its own) gives up as things
// stand: never further past the run's deadline than the capture grace. A surface that no longer
// answers (a stopped worker, a frozen page) would otherwise hold a timed-out run's closing
// evidence for the full limit, far past the run's own time-out. The deadline is read again as
// the capture waits, as a stop pulls it in; once stopped, a capture waits a moment at most.
Instant capture_bound(const RunState& state, Instant started, Instant limit) {
  const Instant run = state.control->deadline();
  const auto grace = std::chrono::duration_cast<Clock::duration>(state.tuning.capture_grace);
  Instant at = std::min(limit, run > Instant::max() - grace ? Instant::max() : run + grace);
  if (state.control->stopped()) at = std::min(at, std::max(started, run) + kStoppedCaptureWait);
  return at;
}

// The page a snapshot may find between two documents, the address it is opening and since when.
struct Opening {
  const PageOps* page = nullptr;
  // At the run's end, the page's navigations it has looked at: only one begun since counts.
  std::optional<std::uint64_t> looked_at;
  // Given up at once on one begun since: the run's end looks at that navigation and takes the
  // evidence again.
  bool at_once = false;
  std::optional<std::string> url;
  Instant seen;
};

// A capture bounded by `capture_bound`, and, given an `opening` page, by a moment after that
// page is seen opening another address (at once where the run's end looks at it again);
// nothing when it failed, threw or ran out, or when its bound has already passed (nothing is
// then asked of the surface). A page whose renderer is gone is asked nothing either: the
// browser holds its commands for a renderer that never comes, so each capture would only wait
// out its limit.
template <typename T>
asio::awaitable<std::optional<T>> capture_within(RunState& state, asio::awaitable<OpResult<T>> capture,
                                                 Opening* opening = nullptr) {
  const Instant started = Clock::now();
  const Instant limit = started + state.tuning.capture_limit;
  if (started >= capture_bound(state, started, limit)) co_return std::nullopt;
  if (const PageOps* page = state.surface->page(); page && page->crashed()) co_return std::nullopt;
  auto bound = [&state, started, limit, opening] {
    Instant at = capture_bound(state, started, limit);
    if (opening && opening->page) {
      // The run's end takes it again once the page has begun another navigation, whether that
      // one is still under way or already over (its document may never come: a page that then
      // holds its main thread answers no capture).
      const bool begun = opening->looked_at && opening->page->navigations() != *opening->looked_at;
      if (begun && opening->at_once) return Clock::now();
      // From when it is seen opening, for as long as it stays so.
      auto url = begun || !opening->looked_at ? opening->page->pending_navigation() : std::nullopt;
      if (!url) {
        opening->url.reset();
      } else if (!opening->url) {
        opening->url = std::move(url);
        opening->seen = Clock::now();
      }
      // Once the run is stopped it is given up at once: only the run's end, stopping that
      // navigation, lets the page answer.
      if (opening->url)
        at = std::min(at, state.control->stopped() ? Clock::now() : opening->seen + kOpeningPageSnapshotWait);
    }
    return at;
  };
  try {
    auto got = co_await ql_core::race_limit(std::move(capture), ql_core::until_passed(bound, state.tuning.page_poll));
    if (got && *got) co_return std::move(**got);
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> screenshot_within(RunState& state, ImageFormat format,
                                                                            Opening* opening) {
  auto shot = co_await capture_within(state, capture_screenshot(*state.surface, format), opening);
  if (!shot) co_return std::nullopt;
  co_return std::move(shot->bytes);
}

}  // namespace

std::string evidence_slug(std::string_view text) {
  std::string slug;
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      ++pos;
      if (c >= 'A' && c <= 'Z') {
        slug.push_back(static_cast<char>(c - 'A' + 'a'));
        continue;
      }
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        slug.push_back(static_cast<char>(c));
        continue;
      }
    } else {
      ql_core::decode_utf8(text, pos);  // one character, or one stray byte
    }
    if (slug.empty() || slug.back() != '-') slug.push_back('-');
  }
  auto trim_end = [&slug] {
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
  };
  trim_end();
  auto first = slug.find_first_not_of('-');
  slug.erase(0, first == std::string::npos ? slug.size() : first);
  if (slug.size() > kSlugLength) slug.resize(kSlugLength);
  trim_end();
  return slug.empty() ? std::string("step") : slug;
}

std::string evidence_name(const RunState& state, std::size_t step,
                          const std::optional<std::string>& label, std::string_view extension) {
  if (!state.limits->full_evidence) {
    return state.run_id + "-" + std::to_string(state.evidence.size());
  }
  const auto& secrets = state.journey->secrets.values;
  std::string number = std::to_string(step + 1);
  if (number.size() < 2) number.insert(0, "0");
  std::string name = number + "-" + evidence_slug(redact_secrets(secrets, state.steps[step].name));
  if (label) name += "-" + evidence_slug(redact_secrets(secrets, *label));
  name += ".";
  name += extension;
  return name;
}

bool within_evidence_budget(RunState& state, std::size_t step, std::string name, EvidenceKind kind,
                            std::string media_type, std::vector<std::uint8_t> bytes) {
  const std::uint64_t size = bytes.size();
  const std::uint64_t total = size > std::numeric_limits<std::uint64_t>::max() - state.evidence_bytes
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : state.evidence_bytes + size;
  if (!state.limits->full_evidence) {
    if (total > state.limits->max_evidence) return false;
  } else if (total > state.tuning.full_evidence_ceiling) {
    // Full evidence has no budget of its own, but what it keeps stays in memory until the
    // record is written or sent.
    if (!state.evidence_ceiling_noted) {
      state.evidence_ceiling_noted = true;
      evidence_log()->warn("run {}: evidence beyond {} bytes is dropped", state.run_id, state.tuning.full_evidence_ceiling);
    }
    return false;
  }
  state.evidence_bytes = total;
  const std::uint64_t position = state.evidence.size();
  state.steps[step].evidence.push_back(position);
  state.evidence.push_back(ql_core::EvidenceRecord{std::move(name), step, kind,
                                                   std::move(media_type), std::move(bytes)});
  return true;
}

asio::awaitable<OpResult<json>> snapshot_document(Surface& surface) {
  auto tree = co_await accessibility_tree(surface);
  if (!tree) co_return std::unexpected(std::move(tree.error()));
  json doc = co_await surface_info(surface);
  if (!doc.is_object()) doc = json::object();
  doc["tree"] = std::move(*tree);
  co_return doc;
}

asio::awaitable<void> capture_evidence(RunState& state, std::size_t step,
                                       std::optional<std::string> label, bool snapshot) {
  // A page still opening another address answers no snapshot, while the browser still makes
  // its screenshot: a step closed mid-run waits on it no more than a moment for its snapshot.
  // The run's end waits on it for one it has stopped itself, and gives both up on one the page
  // begins meanwhile (which a page that keeps sending itself on never draws).
  Opening opening{state.surface->page(), state.end_looked_at, state.end_looks_again};
  Opening* shot_opening = state.end_looked_at ? &opening : nullptr;
  if (auto png = co_await screenshot_within(state, ImageFormat::png(), shot_opening)) {
    auto name = evidence_name(state, step, label, "png");
    if (!within_evidence_budget(state, step, std::move(name), EvidenceKind::Screenshot, "image/png",
                                std::move(*png))) {
      if (auto jpg = co_await screenshot_within(state, ImageFormat::jpeg(kJpegQuality), shot_opening)) {
        within_evidence_budget(state, step, evidence_name(state, step, label, "jpg"),
                               EvidenceKind::Screenshot, "image/jpeg", std::move(*jpg));
      }
    }
  }
  if (!snapshot) co_return;
  auto doc = co_await capture_within(state, snapshot_document(*state.surface), &opening);
  if (!doc) {
    if (opening.url && !state.end_looks_again)
      evidence_log()->warn("run {}: step {} has no snapshot: the page was opening {}", state.run_id, step + 1,
                           redact_secrets(state.journey->secrets.values, *opening.url));
    co_return;
  }
  // Each text as the page shows it: once written, the snapshot's own escaping would add a
  // level to what the page had escaped already.
  redact_json(state.journey->secrets.values, *doc);
  std::string text = ql_core::json_pretty(*doc);
  within_evidence_budget(state, step, evidence_name(state, step, std::nullopt, "snapshot.json"),
                         EvidenceKind::Snapshot, "application/json",
                         std::vector<std::uint8_t>(text.begin(), text.end()));
}

asio::awaitable<void> collect_evidence(RunState& state, StepResult result,
                                       std::optional<std::string> error,
                                       std::optional<std::uint32_t> line) {
  auto& step = state.steps.back();
  step.duration_ms = ql_core::whole_millis(Clock::now() - state.step_start);
  step.result = result;
  step.error = std::move(error);
  step.line = line;
  state.step_open = false;
  const bool wanted = state.limits->full_evidence ||
                      (result != StepResult::Passed && state.journey->evidence);
  if (!wanted) co_return;
  co_await capture_evidence(state, state.steps.size() - 1, std::nullopt, true);
}

void drop_evidence_from(RunState& state, std::size_t from) {
  while (state.evidence.size() > from) {
    const auto& item = state.evidence.back();
    state.evidence_bytes -= std::min<std::uint64_t>(state.evidence_bytes, item.data.size());
    std::erase(state.steps[item.step].evidence, state.evidence.size() - 1);
    state.evidence.pop_back();
  }
}

void append_output(RunState& state, std::string_view text) {
  if (state.output_truncated) return;
  const std::uint64_t max = state.limits->max_output;
  const std::uint64_t have = state.output.size();
  if (have + text.size() < max) {
    state.output.append(text);
    state.output.push_back('\n');
    return;
  }
  const std::uint64_t reserve = kOutputTruncated.size();
  std::size_t room = have + reserve < max ? static_cast<std::size_t>(max - have - reserve) : 0;
  std::size_t cut = std::min(room, text.size());
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  state.output.append(text.substr(0, cut));
  state.output.append(kOutputTruncated);
  state.output_truncated = true;
}

}  // namespace ql_journey
