/*
 * Runs the tray icon on its own thread and lets other threads reach it through shared state.
 * `start` launches `run`, which creates the window, publishes its handle and stays in the message
 * loop, where `window_proc` handles what arrives. A new status is stored under the mutex and
 * announced by a posted message that does not carry it; the tray thread reads the current status
 * and paused flag when it updates the icon. `stop` ends the loop and joins the thread.
 */
#include "win/tray.h"

#include <fmt/format.h>

#include "win/util.h"

namespace ql_desktop {

namespace {

constexpr std::uint32_t kIconId = 1;
constexpr std::string_view kClassName = "QuenloreDesktopWorker";
constexpr std::string_view kWindowTitle = "Quenlore desktop worker";

}  // namespace

std::string tray_tooltip_text(std::string_view status, bool paused) {
  return fmt::format("Quenlore journeys: {}{}", status, paused ? " (paused)" : "");
}

std::vector<ql_winapi::MenuItem> tray_menu_items(std::string_view tooltip, bool paused, bool stop_sharing) {
  std::vector<ql_winapi::MenuItem> items{
      {std::string(tooltip), 0, ql_winapi::kMfGrayed},
      {"", 0, ql_winapi::kMfSeparator},
      {"Pause journeys on this desktop", kPauseItem, paused ? ql_winapi::kMfChecked : 0u},
  };
  if (stop_sharing) items.push_back({"Stop sharing this desktop", kStopSharingItem, 0});
  return items;
}

ql_core::Result<std::unique_ptr<Tray>> Tray::start(bool paired, std::function<void(std::string_view)> line) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->line_ = std::move(line);
  tray->stop_sharing_enabled_ = paired;
  tray->set_status("idle");
  // Declared after `tray` so that it is destroyed first: if the thread cannot start, the dropped
  // promise makes the future ready, and the wait in `stop` returns instead of blocking forever.
  auto up = std::make_shared<std::promise<void>>();
  tray->up_ = up->get_future();
  try {
    tray->thread_ = std::thread([t = tray.get(), up] { t->run(*up); });
  } catch (const std::system_error& e) {
    return ql_core::failf("starting the tray thread: {}", e.what());
  }
  return tray;
}

Tray::~Tray() { stop(); }

void Tray::run(std::promise<void>& up) {
  auto window = ql_winapi::create_message_window(
      kClassName, kWindowTitle, [this](ql_winapi::WindowHandle w, std::uint32_t m, std::uintptr_t wp, std::intptr_t lp) {
        return window_proc(w, m, wp, lp);
      });
  if (!window) {
    // The worker goes on without an icon.
    up.set_value();
    return;
  }
  taskbar_created_message_ = ql_winapi::register_window_message("TaskbarCreated");
  // The window is known before the icon reads the status: a status set in between posts a
  // refresh, which the loop below handles after the icon is added, instead of being lost.
  window_.exchange(static_cast<std::uint64_t>(*window));
  update_icon(*window, ql_winapi::NotifyAction::Add);
  up.set_value();
  ql_winapi::run_message_loop();
}

void Tray::set_status(std::string status) {
  {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(status);
  }
  // Without a window the text is only stored; `run` reads it when it adds the icon.
  if (const auto w = window_.load()) ql_winapi::post_message(ql_winapi::WindowHandle{w}, kTrayRefreshMessage);
}

std::string Tray::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

std::string Tray::tooltip() const { return tray_tooltip_text(status(), journeys_paused()); }

void Tray::update_icon(ql_winapi::WindowHandle window, ql_winapi::NotifyAction action) {
  // The icon holds 127 UTF-16 units; cut between characters, never inside a pair.
  ql_winapi::notify_icon(action, {window, kIconId, kTrayCallbackMessage, cut_to_utf16_units(tooltip(), kTooltipUnits)});
}

void Tray::show_menu(ql_winapi::WindowHandle window) {
  const auto items = tray_menu_items(tooltip(), journeys_paused(), stop_sharing_enabled_.load());
  const auto chosen = ql_winapi::show_popup_menu(window, items);
  if (chosen == kPauseItem) {
    // Flips between 0 and 1 in one atomic step. The icon is updated because its tooltip carries
    // the paused suffix.
    paused_.fetch_xor(1);
    update_icon(window, ql_winapi::NotifyAction::Modify);
  } else if (chosen == kStopSharingItem) {
    line_(kStopSharingLine);
  }
}

std::intptr_t Tray::window_proc(ql_winapi::WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                                std::intptr_t lparam) {
  // The id is 0 until `run` registers it, and messages already arrive while the window is being
  // created, so the zero test keeps message 0 from matching. Explorer sends this message when it
  // has made a new taskbar, which lacks the icon: hence an add, not a modify.
  if (message != 0 && message == taskbar_created_message_.load()) {
    update_icon(window, ql_winapi::NotifyAction::Add);
    return 0;
  }
  switch (message) {
    case ql_winapi::kWmDestroy:
      // The icon is removed while its window handle still exists; the quit message then ends the
      // loop in `run`, and the thread finishes.
      update_icon(window, ql_winapi::NotifyAction::Delete);
      ql_winapi::post_quit_message(0);
      return 0;
    case kTrayCallbackMessage:
      switch (static_cast<std::uint32_t>(lparam & 0xFFFFFFFF)) {
        case ql_winapi::kWmContextMenu:
        case ql_winapi::kWmLButtonUp:
        case ql_winapi::kWmRButtonUp:
        case ql_winapi::kNinSelect:
        case ql_winapi::kNinKeySelect:
          show_menu(window);
          return 0;
        default:
          return ql_winapi::default_window_proc(window, message, wparam, lparam);
      }
    case kTrayRefreshMessage:
      update_icon(window, ql_winapi::NotifyAction::Modify);
      return 0;
    default:
      return ql_winapi::default_window_proc(window, message, wparam, lparam);
  }
}

void Tray::stop() {
  // Without this wait, an early stop could find no handle yet, skip the destroy and join a thread
  // whose loop goes on. A second call finds 0 and no joinable thread, so it does nothing. The tray
  // thread, which also runs `line_`, must not call this: a thread cannot join itself.
  if (up_.valid()) up_.wait();
  if (const auto w = window_.exchange(0)) ql_winapi::destroy_window_on_owner_thread(ql_winapi::WindowHandle{w});
  if (thread_.joinable()) thread_.join();
}

}  // namespace ql_desktop
