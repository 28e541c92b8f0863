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

// Where a capture starting now gives up: after its own limit, but never further past the run's
// deadline than the capture grace. A surface that no longer answers (a stopped worker, a frozen
// page) would otherwise hold a timed-out run's closing evidence for the full limit, far past the
// run's own time-out.
Instant capture_deadline(const RunState& state) {
  const Instant run = state.control->deadline();
  const auto grace = std::chrono::duration_cast<Clock::duration>(state.tuning.capture_grace);
  const Instant closing = run > Instant::max() - grace ? Instant::max() : run + grace;
  return std::min(Clock::now() + state.tuning.capture_limit, closing);
}

// A capture bounded by `capture_deadline`; nothing when it failed, threw or ran over, or when
// that bound has already passed (nothing is then asked of the surface). A page whose renderer
// is gone is asked nothing either: the browser holds its commands for a renderer that never
// comes, so each capture would only wait out its limit.
template <typename T>
asio::awaitable<std::optional<T>> capture_within(RunState& state, asio::awaitable<OpResult<T>> capture) {
  const Instant limit = capture_deadline(state);
  if (Clock::now() >= limit) co_return std::nullopt;
  if (const PageOps* page = state.surface->page(); page && page->crashed()) co_return std::nullopt;
  try {
    auto got = co_await ql_core::race_deadline(std::move(capture), limit);
    if (got && *got) co_return std::move(**got);
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> screenshot_within(RunState& state, ImageFormat format) {
  auto shot = co_await capture_within(state, capture_screenshot(*state.surface, format));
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
      ql_core::logger("ql_journey::evidence")
          ->warn("run {}: evidence beyond {} bytes is dropped", state.run_id,
                 state.tuning.full_evidence_ceiling);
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
  if (auto png = co_await screenshot_within(state, ImageFormat::png())) {
    auto name = evidence_name(state, step, label, "png");
    if (!within_evidence_budget(state, step, std::move(name), EvidenceKind::Screenshot, "image/png",
                                std::move(*png))) {
      if (auto jpg = co_await screenshot_within(state, ImageFormat::jpeg(kJpegQuality))) {
        within_evidence_budget(state, step, evidence_name(state, step, label, "jpg"),
                               EvidenceKind::Screenshot, "image/jpeg", std::move(*jpg));
      }
    }
  }
  if (!snapshot) co_return;
  auto doc = co_await capture_within(state, snapshot_document(*state.surface));
  if (!doc) co_return;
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
