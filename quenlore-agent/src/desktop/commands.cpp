// `desktop apps` and `desktop inspect`: what a desktop journey can reach, through a worker
// started for the command in this session, exactly as journeys use one.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "ql_core/base64.h"
#include "ql_core/file.h"
#include "ql_core/text.h"
#include "ql_core/utf8.h"
#include "ql_desktop/client.h"
#include "ql_desktop/records.h"
#include "ql_journey/explore/answer.h"
#include "quenlore_agent/desktop/commands.h"
#include "quenlore_agent/local.h"

namespace quenlore_agent {

namespace {

constexpr int kAppsFailed = 2;
constexpr int kInspectFailed = 1;

void print_error(const std::string& text) { std::fputs(("error: " + text + "\n").c_str(), stderr); }

// One request read as a record. The operation and the reader are locals of this coroutine:
// temporaries inside a co_await expression are not safe with this compiler.
template <class T>
boost::asio::awaitable<ql_desktop::DesktopResult<T>> ask(ql_desktop::DesktopClient& client, ql_desktop::Op op,
                                                          ql_core::Result<T> (*read)(ql_core::json_reader::Value)) {
  std::function<ql_core::Result<T>(ql_core::json_reader::Value)> reader = read;
  auto answer = co_await client.call<T>(std::move(op), std::move(reader));
  co_return answer;
}

template <class T>
std::string failure_text(const T& e) {
  if constexpr (std::is_same_v<T, ql_desktop::DesktopError>) return e.display();
  else return e.chained();
}

}  // namespace

std::string render_app_table(std::span<const ql_desktop::App> apps) {
  // What the worker reports may hold control characters; the terminal must not act on them.
  using ql_core::escape_controls;
  // Columns line up on a terminal, where a wide character takes two cells.
  const auto cell = [](std::string_view text, std::size_t width) {
    std::string out(text);
    out.append(width - std::min(width, ql_core::display_width(text)), ' ');
    return out;
  };
  std::size_t width = 4;
  for (const auto& a : apps) width = std::max(width, ql_core::display_width(escape_controls(a.name)));
  std::string out = fmt::format("{}  {}  {}\n", cell("NAME", width), cell("KIND", 8), "TITLE");
  for (const auto& a : apps) {
    out += fmt::format("{}  {}  {}\n", cell(escape_controls(a.name), width), cell(escape_controls(a.kind), 8),
                       escape_controls(a.title));
  }
  return out;
}

std::string render_window_line(const ql_desktop::Window& window) {
  return fmt::format("{} ({}, pid {})\n", ql_core::escape_controls(window.title), ql_core::escape_controls(window.process),
                     window.process_id);
}

boost::asio::awaitable<int> desktop_apps_command(DesktopAppsArgs args) {
  auto client = co_await ql_desktop::start_local_desktop();
  if (!client) {
    print_error(failure_text(client.error()));
    co_return kAppsFailed;
  }
  ql_desktop::Op op{ql_desktop::Op::Apps{}};
  auto apps = co_await ask<std::vector<ql_desktop::App>>(**client, std::move(op), ql_desktop::app_list_from_value);
  client->reset();
  if (!apps) {
    print_error(failure_text(apps.error()));
    co_return kAppsFailed;
  }
  const std::string text = args.json ? ql_desktop::serialize_app_list(*apps) + "\n" : render_app_table(*apps);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  co_return 0;
}

boost::asio::awaitable<int> desktop_inspect_command(DesktopInspectArgs args) {
  auto started = co_await ql_desktop::start_local_desktop();
  if (!started) {
    print_error(failure_text(started.error()));
    co_return kInspectFailed;
  }
  auto client = std::move(*started);
  // A failure after the open only lets the client go: ending the worker ends the app.
  const auto fail = [&](const std::string& text) {
    client.reset();
    print_error(text);
    return kInspectFailed;
  };
  ql_desktop::Op open{ql_desktop::Op::Open{args.app, std::string("inspect")}};
  auto window = co_await ask<ql_desktop::Window>(*client, std::move(open), ql_desktop::window_from_value);
  if (!window) co_return fail(window.error().display());
  std::fputs(render_window_line(*window).c_str(), stderr);

  ql_desktop::Op snapshot{ql_desktop::Op::Snapshot{}};
  auto tree = co_await ask<ql_desktop::Node>(*client, std::move(snapshot), ql_desktop::node_from_value);
  if (!tree) co_return fail(tree.error().display());
  const std::string text = ql_journey::render_snapshot_tree(ql_desktop::node_to_value(*tree));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);

  if (args.screenshot) {
    ql_desktop::Op screenshot{ql_desktop::Op::Screenshot{}};
    auto image = co_await ask<ql_desktop::Image>(*client, std::move(screenshot), ql_desktop::image_from_value);
    if (!image) co_return fail(image.error().display());
    auto bytes = ql_core::base64_decode(image->data);
    if (!bytes) co_return fail("the screenshot: " + bytes.error().chained());
    const std::string shown = ql_core::path_to_utf8(*args.screenshot);
    auto written = ql_core::write_file_atomic(*args.screenshot, std::string_view(bytes->data(), bytes->size()));
    if (!written) co_return fail(fmt::format("writing {}: {}", shown, written.error().message()));
    std::fputs(fmt::format("screenshot: {} ({}\u00d7{})\n", shown, image->width, image->height).c_str(), stderr);
  }
  ql_desktop::Op close{ql_desktop::Op::Close{}};
  auto closed = co_await client->request(std::move(close));
  client.reset();
  if (!closed && closed.error().is_worker()) {
    print_error(closed.error().display());
    co_return kInspectFailed;
  }
  co_return 0;
}

}  // namespace quenlore_agent
