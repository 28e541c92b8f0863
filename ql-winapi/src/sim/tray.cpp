// The notification area of the simulated desktop. What the user does to the icon comes from
// the file "tray-input" in the simulation's folder (one action a line: a button such as
// "right" with the id of the menu entry chosen, or "taskbar-restart"); the icon and the last
// menu shown go to "tray-state.json" there.
#include "ql_winapi/tray.h"

#include <optional>
#include <fstream>
#include <sstream>

#include "ql_core/json.h"
#include "sim/sim.h"

namespace ql_winapi {

using namespace sim;


namespace {

// The thread a window's messages are handled for: its owner, also when another thread
// handles them because the owner has no loop running (yet), so that a quit posted from the
// handler reaches the owner's loop.
thread_local std::optional<std::thread::id> handling_for;

// Must be called without the state's mutex held: the window's procedure runs unlocked so that it
// can call back into this API, and the mutex is taken only afterwards to remove the window.
void destroy_here(const std::shared_ptr<Window>& w) {
  handling_for = w->owner;
  if (w->proc) w->proc(w->handle, kWmDestroy, 0, 0);
  handling_for.reset();
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // A thread waiting in destroy_window_on_owner_thread tests this flag on its own reference to the
  // window, so it is set before the wake-up below.
  w->closed = true;
  std::erase(s.windows, w);
  s.changed.notify_all();
}

}  // namespace

// The calling thread becomes the owner, and only a message loop on that thread takes the window's
// messages from the queue.
std::optional<WindowHandle> create_message_window(std::string_view class_name, std::string_view title,
                                                  WindowProc proc) {
  auto lock = lock_and_advance();
  auto& s = state();
  if (s.tray_window_fails) return std::nullopt;
  auto w = std::make_shared<Window>();
  w->handle = WindowHandle{s.next_handle};
  s.next_handle += 4;
  w->title = std::string(title);
  w->class_name = std::string(class_name);
  // This marks it as a message window; posting, dispatching and destroying look only at hidden
  // windows, so the desktop's visible ones are never matched there.
  w->hidden = true;
  w->owner = std::this_thread::get_id();
  w->proc = std::move(proc);
  s.windows.push_back(w);
  return w->handle;
}

std::uint32_t register_window_message(std::string_view name) {
  auto lock = lock_and_advance();
  auto& s = state();
  auto [it, added] = s.registered_messages.emplace(std::string(name), 0);
  // The size already counts the new entry, so the first name gets 0xC001 and the second 0xC002. A
  // name seen before keeps its number, which lets separate callers agree on a message.
  if (added) it->second = 0xC000u + static_cast<std::uint32_t>(s.registered_messages.size());
  return it->second;
}

// Handles this thread's messages until a quit is flagged for it. The lock is held except while
// waiting and while a window procedure runs.
void run_message_loop() {
  const auto me = std::this_thread::get_id();
  auto& s = state();
  auto lock = lock_and_advance();
  s.looping[me] = true;
  for (;;) {
    read_tray_input(s);
    // Tested ahead of the queue, so messages still waiting when the quit is flagged stay there
    // undelivered.
    if (s.quit[me]) break;
    auto it = s.queue.begin();
    std::shared_ptr<Window> target;
    // Finds the oldest message for a window this thread owns. Messages of other threads' windows
    // are passed over and keep their place in the queue.
    for (; it != s.queue.end(); ++it) {
      for (const auto& w : s.windows)
        if (w->handle == it->window && w->hidden && !w->closed) target = w;
      if (target && target->owner == me) break;
      target.reset();
    }
    if (!target) {
      // The wait is bounded so that the tray input is read again about every 50 ms even when
      // nothing signals a change.
      s.changed.wait_for(lock, std::chrono::milliseconds(50));
      continue;
    }
    // Copied first because erasing the entry invalidates the iterator.
    const Posted m = *it;
    s.queue.erase(it);
    s.choice_in_dispatch = m.choice;
    // The procedure may call functions here that take the lock themselves, such as
    // show_popup_menu. The shared pointer in target keeps the window alive if it is destroyed
    // meanwhile.
    lock.unlock();
    if (m.message == kDestroyRequest) destroy_here(target);
    else if (target->proc) target->proc(target->handle, m.message, m.wparam, m.lparam);
    lock.lock();
    // A choice that no menu picked up is dropped, so it cannot answer a menu opened by a later
    // message.
    s.choice_in_dispatch = 0;
  }
  // Without this a later loop on the same thread would end at once.
  s.quit.erase(me);
  s.looping[me] = false;
}

bool post_message(WindowHandle window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  auto lock = lock_and_advance();
  auto& s = state();
  bool found = false;
  for (const auto& w : s.windows)
    if (w->handle == window && w->hidden && !w->closed) found = true;
  if (!found) return false;
  s.queue.push_back(Posted{window, 0, message, wparam, lparam});
  s.changed.notify_all();
  return true;
}

// Flags the quit for the thread whose window is being destroyed, or else for the caller. The exit
// code is ignored.
void post_quit_message(int) {
  auto lock = lock_and_advance();
  state().quit[handling_for.value_or(std::this_thread::get_id())] = true;
  state().changed.notify_all();
}

std::intptr_t default_window_proc(WindowHandle, std::uint32_t, std::uintptr_t, std::intptr_t) { return 0; }

void destroy_window_on_owner_thread(WindowHandle window) {
  auto& s = state();
  auto lock = lock_and_advance();
  std::shared_ptr<Window> w;
  for (const auto& c : s.windows)
    if (c->handle == window && c->hidden && !c->closed) w = c;
  if (!w) return;
  // With no loop running on the owner, a queued request would not be picked up, so the destruction
  // happens on the calling thread instead.
  if (w->owner == std::this_thread::get_id() || !s.looping[w->owner]) {
    lock.unlock();
    destroy_here(w);
    return;
  }
  s.queue.push_back(Posted{window, 0, kDestroyRequest, 0, 0});
  s.changed.notify_all();
  s.changed.wait(lock, [&] { return w->closed; });
}

// There is room for one icon: Add fails while any icon is present, and Modify and Delete need the
// same window and id. A refused action leaves the state file untouched.
bool notify_icon(NotifyAction action, const NotifyIcon& icon) {
  auto lock = lock_and_advance();
  auto& s = state();
  const bool same = s.icon && s.icon->window == icon.window && s.icon->id == icon.id;
  switch (action) {
    case NotifyAction::Add:
      if (s.icon) return false;
      s.icon = icon;
      break;
    case NotifyAction::Modify:
      if (!same) return false;
      s.icon = icon;
      break;
    case NotifyAction::Delete:
      if (!same) return false;
      s.icon.reset();
      break;
  }
  write_tray_state(s);
  return true;
}

// Does not wait for a user: the answer is the choice that came with the message now being
// dispatched, or 0 when it carried none.
std::uint32_t show_popup_menu(WindowHandle owner, std::span<const MenuItem> items) {
  auto lock = lock_and_advance();
  auto& s = state();
  nlohmann::json menu = nlohmann::json::array();
  for (const auto& item : items) menu.push_back({{"text", item.text}, {"id", item.id}, {"flags", item.flags}});
  s.last_menu = menu;
  s.events.push_back("menu");
  write_tray_state(s);
  const std::uint32_t chosen = s.choice_in_dispatch;
  // Used up here, so a second menu opened from the same handler gets 0.
  s.choice_in_dispatch = 0;
  s.queue.push_back(Posted{owner, 0, kWmNull, 0, 0});
  s.changed.notify_all();
  return chosen;
}

}  // namespace ql_winapi
