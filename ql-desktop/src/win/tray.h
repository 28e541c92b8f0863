#pragma once
// The tray icon: a hidden window on a thread of its own, whose icon shows what the worker is
// doing and whose menu pauses journeys on this desktop or, paired, stops sharing it. The
// request loop reaches it only through the status, the paused flag and a posted refresh.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ql_core/error.h"
#include "ql_desktop/client.h"  // kStopSharingLine, the line the tray writes
#include "ql_winapi/tray.h"
#include "ql_winapi/types.h"

namespace ql_desktop {

inline constexpr std::uint32_t kTrayCallbackMessage = ql_winapi::kWmApp + 1;
inline constexpr std::uint32_t kTrayRefreshMessage = ql_winapi::kWmApp + 2;
inline constexpr std::uint32_t kPauseItem = 1001;
inline constexpr std::uint32_t kStopSharingItem = 1002;
// The tooltip's room, without its terminating NUL.
inline constexpr std::size_t kTooltipUnits = 127;

// "Quenlore journeys: {status}", with " (paused)" while paused.
std::string tray_tooltip_text(std::string_view status, bool paused);
// The menu: the whole tooltip greyed, a separator, the pause item (checked while paused) and,
// paired, the stop-sharing item.
std::vector<ql_winapi::MenuItem> tray_menu_items(std::string_view tooltip, bool paused, bool stop_sharing);

class Tray {
 public:
  // Sets the status "idle" and starts the tray thread, which creates the window and the icon
  // without being waited for. `line` writes the stop-sharing line to standard error.
  static ql_core::Result<std::unique_ptr<Tray>> start(bool paired, std::function<void(std::string_view)> line);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Replaces the status and has the icon refreshed. Any thread.
  void set_status(std::string status);
  std::string status() const;
  bool journeys_paused() const { return paused_.load() != 0; }
  std::string tooltip() const;

  // Empties the window slot and has the tray thread destroy the window, which deletes the
  // icon and ends the thread.
  void stop();

 private:
  Tray() = default;
  void run(std::promise<void>& up);
  std::intptr_t window_proc(ql_winapi::WindowHandle window, std::uint32_t message, std::uintptr_t wparam,
                            std::intptr_t lparam);
  void update_icon(ql_winapi::WindowHandle window, ql_winapi::NotifyAction action);
  void show_menu(ql_winapi::WindowHandle window);

  mutable std::mutex status_mutex_;
  std::string status_;
  std::atomic<std::uint8_t> paused_{0};
  std::atomic<bool> stop_sharing_enabled_{false};
  std::atomic<std::uint64_t> window_{0};  // 0: none
  std::atomic<std::uint32_t> taskbar_created_message_{0};
  std::function<void(std::string_view)> line_;
  std::thread thread_;
  std::future<void> up_;  // the thread made its window, or gave up
};

}  // namespace ql_desktop
