// `journey run`: one journey file, checked as the platform checks it, run once in a browser
// launched for it (or the desktop worker), summed up on the console and optionally kept in a
// folder as result.json and evidence files.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "de_dudu/parse.h"
#include "ql_core/file.h"
#include "ql_core/json.h"
#include "ql_core/os_error.h"
#include "ql_core/process.h"
#include "ql_core/record_json.h"
#include "ql_core/runtime.h"
#include "ql_core/sync.h"
#include "ql_core/text.h"
#include "ql_core/utf8.h"
#include "ql_journey/desktop/worker.h"
#include "ql_journey/browser/browser.h"
#include "ql_journey/run/browser_opener.h"
#include "ql_journey/run/runner.h"
#include "ql_journey/script/check.h"
#include "quenlore_agent/local.h"
#include "quenlore_agent/service/client.h"
#include "quenlore_agent/service/engines.h"
#include "platform.h"

namespace quenlore_agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The spec path a journey file is checked under: its last component below "journeys/".
std::string local_spec_path(const fs::path& file) {
  std::string last;
  for (const auto& part : file) {
    const std::string text = ql_core::path_to_utf8(part);
    if (text.empty() || text == ".") continue;
    last = text;
  }
  if (last.empty() || last == ".." || last == "/" || !ql_core::is_valid_utf8(last)) last = "journey.toml";
  return "journeys/" + last;
}

std::string upper_ascii(std::string text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A journey file is refused past the checker's own limit without reading further: a device or
// a huge file would otherwise be held whole first.
ql_core::Result<std::string> read_journey_file(const fs::path& path) {
  return ql_core::read_file(path, de_dudu::kMaxSpecTextBytes);
}

// A secrets file holds a few names and values; nothing in it needs more.
constexpr std::size_t kMaxSecretsFileBytes = 1 << 20;

// The secrets file as name -> value; the problem names the file and the place, never a value.
std::expected<std::map<std::string, std::string>, std::string> read_secrets_file(const fs::path& path) {
  const std::string shown = shown_argument(ql_core::path_to_utf8(path));
  auto text = ql_core::read_file(path, kMaxSecretsFileBytes);
  if (!text) return std::unexpected(fmt::format("{}: {}", shown, text.error().message()));
  toml::table table;
  try {
    table = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    // The reader's description and position only: the offending line may hold a secret.
    const auto& at = e.source().begin;
    return std::unexpected(
        fmt::format("{}: {} (line {}, column {})", shown, e.description(), at.line, at.column));
  }
  std::map<std::string, std::string> values;
  for (const auto& [key, node] : table) {
    if (!node.is_string()) {
      const auto& at = node.source().begin;
      return std::unexpected(fmt::format("{}: {} is not a string (line {}, column {})", shown,
                                         ql_core::quoted(key.str()), at.line, at.column));
    }
    values.emplace(std::string(key.str()), node.as_string()->get());
  }
  return values;
}

using Problems = std::vector<std::string>;

std::expected<std::map<std::string, std::string>, Problems> resolve_secrets(
    const std::map<std::string, de_dudu::SecretRef>& declared, const std::optional<fs::path>& secrets_file,
    const EnvLookup& env) {
  std::map<std::string, std::string> resolved;
  if (declared.empty()) return resolved;
  std::map<std::string, std::string> from_file;
  if (secrets_file) {
    auto read = read_secrets_file(*secrets_file);
    if (!read) return std::unexpected(Problems{std::move(read.error())});
    from_file = std::move(*read);
  }
  Problems problems;
  for (const auto& [name, ref] : declared) {
    if (auto it = from_file.find(ref.secret_ref); it != from_file.end()) {
      resolved.emplace(name, it->second);
      continue;
    }
    const std::string upper = upper_ascii(ref.secret_ref);
    auto value = env("QUENLORE_SECRET_" + upper);
    if (value && ql_core::is_valid_utf8(*value)) {
      resolved.emplace(name, std::move(*value));
      continue;
    }
    problems.push_back(
        fmt::format("secret {}: not in --secrets and QUENLORE_SECRET_{} is not set", ref.secret_ref, upper));
  }
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return resolved;
}

// A part name that can only be a file directly in the output folder.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return ql_core::escape_controls(name) == name;
}

// Counts characters, not display columns: the column lines up for the names most journeys use.
std::string pad_right(std::string text, std::size_t width) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    ql_core::decode_utf8(text, pos);
    ++chars;
  }
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

std::string_view run_word(ql_core::RunResult r) { return ql_core::to_text(r); }

std::string engine_label(const ql_journey::JourneyEntry& journey) {
  if (const auto* desktop = std::get_if<ql_journey::JourneyTarget::Desktop>(&journey.target.value))
    return "desktop, " + ql_core::escape_controls(desktop->app);
  return "Chromium";
}

int exit_status(ql_core::RunResult r) {
  switch (r) {
    case ql_core::RunResult::Passed:
      return 0;
    case ql_core::RunResult::Failed:
      return 1;
    case ql_core::RunResult::Error:
      break;
  }
  return 2;
}

void print_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_err(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Ctrl-C or a stop (SIGTERM): the browser sits in its own process group (job), out of the
// terminal's reach, so the stop ends it and removes its profile before the process goes, with
// the shell's status for the signal. A browser run under way is stopped instead: its window
// closes at once, so that nothing of its wind-down waits on a page that does not answer (one
// whose own navigation is pending answers no script), and what it has done is still written to
// --out; so is the record of a run already over whose browser is closing. A run that does not
// wind down in time, a second stop or a stop at any other moment (the browser's start among
// them) ends the process at once.
class Interrupt : public std::enable_shared_from_this<Interrupt> {
 public:
  explicit Interrupt(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // The run under way, from the opening of its page until run_over.
  void running(std::shared_ptr<ql_journey::RunControl> control) {
    std::lock_guard lock(mu_);
    if (fired_) end_now();
    control_ = std::move(control);
  }
  void run_over() {
    std::lock_guard lock(mu_);
    control_.reset();
    over_ = true;
  }
  // The exit status of the stop that ended the run, if one did.
  std::optional<int> stopped() {
    std::lock_guard lock(mu_);
    return fired_ ? std::optional<int>(status_) : std::nullopt;
  }

  void fire(int status) {
    std::lock_guard lock(mu_);
    if (fired_ || (!control_ && !over_)) {
      if (!fired_) status_ = status;
      end_now();
    }
    fired_ = true;
    status_ = status;
    if (control_) control_->stop(ql_journey::EndReason{"stopped", std::nullopt, false, ql_core::RunResult::Error});
    asio::co_spawn(
        ex_,
        [](std::shared_ptr<Interrupt> self) -> asio::awaitable<void> {
          co_await ql_core::sleep_for(kWindDown);
          std::lock_guard held(self->mu_);
          self->end_now();
        }(shared_from_this()),
        asio::detached);
  }

 private:
  // More than a stopped run's wind-down takes: its action is dropped at once, each capture of
  // its closing evidence gets a second past the stop, the close of its page 10 s at most and
  // that of its browser 10 s.
  static constexpr std::chrono::seconds kWindDown{30};

  [[noreturn]] void end_now() {
    ql_journey::release_all_browsers_now();
    ql_core::exit_process(status_);
  }

  asio::any_io_executor ex_;
  std::mutex mu_;
  bool fired_ = false;
  bool over_ = false;  // the run is over: its record is still to be written
  int status_ = StopWatch::kInterruptStatus;
  std::shared_ptr<ql_journey::RunControl> control_;
};

// Opens the run's page through the browser's own opener, telling the interrupt of the run.
class StoppableOpener final : public ql_journey::PageOpener {
 public:
  StoppableOpener(std::shared_ptr<ql_journey::PageOpener> inner, std::shared_ptr<Interrupt> interrupt)
      : inner_(std::move(inner)), interrupt_(std::move(interrupt)) {}

  asio::awaitable<ql_journey::OpResult<std::shared_ptr<ql_journey::PageOps>>> open_page(
      std::vector<std::string> allow_hosts, ql_journey::Viewport viewport,
      std::shared_ptr<ql_journey::RunControl> control) override {
    interrupt_->running(control);
    co_return co_await inner_->open_page(std::move(allow_hosts), viewport, std::move(control));
  }

 private:
  std::shared_ptr<ql_journey::PageOpener> inner_;
  std::shared_ptr<Interrupt> interrupt_;
};

using Launched = ql_core::Result<std::shared_ptr<ql_journey::BrowserProcess>>;

// The checks of a journey file's text (all but reading it).
std::expected<ql_journey::JourneyEntry, Problems> prepare_local_text(const fs::path& file, const std::string& text,
                                                                      const std::optional<fs::path>& secrets,
                                                                      const EnvLookup& env) {
  if (!ql_core::is_valid_utf8(text)) return std::unexpected(Problems{"the file is not valid UTF-8"});

  auto checked = de_dudu::check_spec_file(local_spec_path(file), text);
  if (auto* diagnostics = std::get_if<std::vector<de_dudu::Diagnostic>>(&checked))
    return std::unexpected(render_diagnostic_lines(*diagnostics));
  const auto& object = std::get<de_dudu::CheckedSpec>(checked).object;
  // Only a Journey lives under journeys/: the checker refused every other kind.
  const de_dudu::Journey* journey = object.journey();
  if (!journey) return std::unexpected(Problems{"not a Journey document"});

  auto script_problems = ql_journey::check_script(journey->script);
  if (!script_problems.empty()) {
    for (auto& p : script_problems) p = "spec.script " + p;
    return std::unexpected(std::move(script_problems));
  }

  auto values = resolve_secrets(journey->secrets, secrets, env);
  if (!values) return std::unexpected(std::move(values.error()));

  auto entry = ql_journey::journey_from_spec(object.metadata.name, *journey,
                                             ql_journey::JourneySecrets{std::move(*values), {}});
  if (!entry) return std::unexpected(Problems{entry.error().message()});
  return std::move(*entry);
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) { return ql_core::environment_variable(name); }

std::vector<std::string> render_diagnostic_lines(const std::vector<de_dudu::Diagnostic>& diagnostics) {
  std::vector<std::string> lines;
  lines.reserve(diagnostics.size());
  for (const auto& d : diagnostics) lines.push_back(de_dudu::render_diagnostic_line(d));
  return lines;
}

std::expected<ql_journey::JourneyEntry, std::vector<std::string>> prepare_local_journey(
    const fs::path& file, const std::optional<fs::path>& secrets, const EnvLookup& env) {
  auto text = read_journey_file(file);
  if (!text) return std::unexpected(Problems{text.error().message()});
  return prepare_local_text(file, *text, secrets, env);
}

ql_core::Status write_local_result(const fs::path& dir, const ql_core::RunRecord& record) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ql_core::fail(ql_core::error_code_text(ec));
  for (const auto& item : record.evidence) {
    if (!is_plain_file_name(item.part))
      return ql_core::failf("evidence name {} is not a plain file name", ql_core::quoted(item.part));
    std::string_view bytes(reinterpret_cast<const char*>(item.data.data()), item.data.size());
    if (auto written = ql_core::write_file_atomic(dir / ql_core::path_from_utf8(item.part), bytes); !written)
      return written;
  }
  return ql_core::write_file_atomic(dir / "result.json", ql_core::run_record_pretty(record) + "\n");
}

std::string run_summary(const ql_core::RunRecord& record, const ql_journey::JourneyEntry& journey) {
  using ql_core::escape_controls;
  std::string out = fmt::format("{}: {} in {} ms ({}, timeout {}s)\n", escape_controls(journey.name),
                                run_word(record.result), record.duration_ms, engine_label(journey),
                                journey.timeout.secs);
  for (std::size_t i = 0; i < record.steps.size(); ++i) {
    const auto& step = record.steps[i];
    out += fmt::format("  {:02} {} {:>7} ms  {}", i + 1, pad_right(escape_controls(step.name), 32),
                       step.duration_ms, ql_core::console_text(step.result));
    if (step.line) out += fmt::format(" (line {})", *step.line);
    if (step.error) out += ": " + escape_controls(*step.error);
    out += '\n';
  }
  if (record.message) out += escape_controls(*record.message) + "\n";
  if (record.output) out += "--- output\n" + escape_controls(ql_core::valid_utf8(*record.output), "\n\t") + "\n";
  return out;
}

asio::awaitable<int> journey_run_command(JourneyRunArgs args) {
  using ql_core::escape_controls;
  auto* runtime = ql_core::Runtime::current();
  auto executor = co_await asio::this_coro::executor;
  auto interrupt = std::make_shared<Interrupt>(executor);
  StopWatch stop(executor, [interrupt](int status) { interrupt->fire(status); });

  ql_journey::LaunchOptions options;
  options.chromium = args.chromium;
  options.headed = args.headed;
  options.no_sandbox = args.no_sandbox;
  // One page in the whole run: a spare made ahead would only be a second renderer.
  options.spare_page = false;
  const std::string shown_file = escape_controls(shown_argument(ql_core::path_to_utf8(args.file)));
  auto text = co_await ql_core::run_blocking(runtime->blocking(),
                                             [&] { return read_journey_file(args.file); });
  if (!text) {
    print_err(shown_file + ": " + escape_controls(text.error().message()) + "\n");
    co_return 3;
  }
  // The file is checked before a browser is looked for or started: a refused file starts none.
  auto prepared = co_await ql_core::run_blocking(
      runtime->blocking(), [&] { return prepare_local_text(args.file, *text, args.secrets, process_env); });
  if (!prepared) {
    std::string lines;
    for (const auto& problem : prepared.error()) lines += shown_file + ": " + escape_controls(problem) + "\n";
    print_err(lines);
    co_return 3;
  }
  const ql_journey::JourneyEntry& journey = *prepared;

  ql_journey::RunLimits limits;
  limits.stop_after = args.step;
  limits.max_timeout = ql_core::Duration{60, 0};
  limits.max_waits = ql_core::Duration{10, 0};
  limits.max_output = 65536;
  limits.max_evidence = 2 * 1024 * 1024;
  limits.max_actions = 512;
  limits.skipped_since_last = 0;
  limits.full_evidence = args.out.has_value();

  ql_core::RunRecord record;
  if (journey.target.is_browser()) {
    Launched launched = co_await ql_journey::launch_chromium(options);
    if (!launched) {
      print_err("error: " + escape_controls(launched.error().message()) + "\n");
      co_return 2;
    }
    {
      auto engine = ql_journey::browser_engine(*launched);
      auto& browser = std::get<ql_journey::EngineRef::Browser>(engine.value);
      browser.opener = std::make_shared<StoppableOpener>(std::move(browser.opener), interrupt);
      record = co_await ql_journey::run_journey(std::move(engine), journey, limits);
      interrupt->run_over();
    }
    co_await ql_journey::close_browser(std::move(*launched));
  } else {
    auto engines = Engines::create(executor, ql_journey::LaunchOptions{}, 1, DesktopMode{DesktopMode::Local{false}},
                                   {"*"});
    auto client = co_await start_desktop_engine(engines);
    if (!client) {
      co_await close_engines(std::move(engines));
      print_err("error: " + escape_controls(desktop_context(client.error().message())) + "\n");
      co_return 2;
    }
    {
      ql_journey::EngineRef engine{ql_journey::EngineRef::Desktop{ql_journey::worker_desktop(std::move(*client))}};
      record = co_await ql_journey::run_journey(std::move(engine), journey, limits);
    }
    // The worker ends with the last hold on it, with any app it still has open.
    co_await close_engines(std::move(engines));
  }

  // A stopped run shows no summary; what it did is still written.
  const auto stopped = interrupt->stopped();
  if (!stopped) print_out(run_summary(record, journey));
  if (args.out) {
    const std::string shown_out = escape_controls(shown_argument(ql_core::path_to_utf8(*args.out)));
    auto written = co_await ql_core::run_blocking(runtime->blocking(),
                                                  [&] { return write_local_result(*args.out, record); });
    if (!written) {
      print_err(fmt::format("writing {}: {}\n", shown_out, escape_controls(written.error().message())));
      co_return 2;
    }
    if (!stopped) print_out(fmt::format("evidence: {}\n", shown_out));
  }
  co_return stopped ? *stopped : exit_status(record.result);
}

}  // namespace quenlore_agent
