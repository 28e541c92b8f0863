// The desktop facilities on a real window manager (under Wine with a virtual screen in CI):
// a program is started, its window found, raised, pictured and closed; the shell, the
// keyboard layout, the tray's message window and its icon answer as the system does.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "ql_winapi/capture.h"
#include "ql_winapi/input.h"
#include "ql_winapi/process.h"
#include "ql_winapi/shell.h"
#include "ql_winapi/tray.h"
#include "ql_winapi/uia.h"
#include "ql_winapi/window.h"

namespace {

using namespace ql_winapi;
using namespace std::chrono_literals;

// Drives the desktop wrappers against the live system and checks the outcome through a second
// route, either another wrapper or a direct Win32 call. Two helpers serve the tests: one folds
// case for comparing paths and titles, the other polls until a started process shows a window.
// Window facts are snapshots, so a test reads them again after changing a window. The tests share
// no variables, but they do act on one desktop with its foreground window, cursor and registry,
// and therefore undo or finish what they start.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The visible window of a process, once it has one (a program maps its window a little after
// it starts; nothing tells us when).
std::optional<std::pair<WindowHandle, WindowFacts>> window_of(std::uint32_t pid) {
  // The steady clock keeps the 20 second limit right even if the system time is changed meanwhile.
  // When it runs out the caller gets nullopt, not an error.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    // The windows are enumerated anew on each pass, because a list taken earlier cannot hold a
    // window made since. A window of zero width does not count as the program's window yet.
    for (auto w : top_level_windows())
      if (auto f = visible_window_facts(w); f && f->process_id == pid && f->bounds.width > 0) return std::pair{w, *f};
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(Desktop, ProgramWindowPictureAndClose) {
  // The process handle is kept to the end of the test: the final wait needs it, and while it is
  // open the system gives the pid to no other process.
  auto started = start_program("notepad.exe", {}, std::nullopt);
  ASSERT_TRUE(started) << started.error().text();
  auto found = window_of(started->pid());
  ASSERT_TRUE(found) << "no window of notepad";
  auto [window, facts] = *found;
  EXPECT_EQ(facts.class_name, "Notepad");
  EXPECT_NE(lower(facts.title).find("notepad"), std::string::npos) << facts.title;
  EXPECT_FALSE(facts.minimized);

  // The running processes know it, with its image.
  auto processes = running_processes();
  auto it = std::find_if(processes.begin(), processes.end(), [&](const auto& p) { return p.pid == started->pid(); });
  ASSERT_NE(it, processes.end());
  ASSERT_TRUE(it->image_path);
  // The leading backslash makes this match the whole file name, so "xnotepad.exe" would fail. The
  // folder is left open.
  EXPECT_TRUE(lower(*it->image_path).ends_with("\\notepad.exe")) << *it->image_path;
  // Both routes to the image path must agree exactly, so case is not folded here.
  EXPECT_EQ(process_image_path(started->pid()), it->image_path);

  // A minimised window is raised back into its place and gets the input.
  ::ShowWindow(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)), SW_MINIMIZE);
  // Minimising leaves a window visible in the Win32 sense, so its facts are still expected, now
  // with the minimized flag set.
  ASSERT_TRUE(visible_window_facts(window));
  EXPECT_TRUE(visible_window_facts(window)->minimized);
  raise_window(window);
  EXPECT_FALSE(visible_window_facts(window)->minimized);
  EXPECT_EQ(foreground_window(), window);
  // The picture below needs the bounds of the restored window, hence the fresh read. Raising comes
  // first because read_screen gets only a rectangle: a window in front would be pictured instead.
  facts = *visible_window_facts(window);
  const Rect screen = virtual_screen();
  EXPECT_GT(screen.width, 0);
  EXPECT_GT(screen.height, 0);

  // The picture shows the window: its edit area is white, its frame is not.
  auto pixels = read_screen(facts.bounds);
  ASSERT_TRUE(pixels) << pixels.error().error.text();
  // Four bytes a pixel and no padding between rows: 800 by 600 gives 1,920,000 bytes. The cast
  // comes first so that the product is computed in size_t.
  ASSERT_EQ(pixels->size(), static_cast<std::size_t>(facts.bounds.width) * facts.bounds.height * 4);
  // Reads one pixel, with coordinates relative to the window's top left corner. At width 800, (2,
  // 2) starts at byte (2 * 800 + 2) * 4 = 6408. The fourth byte is left out, and white is 0xFFFFFF
  // whichever colour comes first.
  auto at = [&](std::int32_t x, std::int32_t y) {
    const auto* p = pixels->data() + (static_cast<std::size_t>(y) * facts.bounds.width + x) * 4;
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
  };
  // Half the width and two thirds of the height falls well below the title and menu: row 400 of a
  // window 600 high.
  EXPECT_EQ(at(facts.bounds.width / 2, facts.bounds.height * 2 / 3), 0xFFFFFFu);
  EXPECT_NE(at(2, 2), 0xFFFFFFu);
  auto jpeg = encode_jpeg(*pixels, static_cast<std::uint32_t>(facts.bounds.width),
                          static_cast<std::uint32_t>(facts.bounds.height), 0.8f);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  ASSERT_GT(jpeg->size(), 4u);
  // FF D8 is the marker every JPEG stream starts with.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);

  // Closing is only a request and the program ends by itself, so the process is awaited before the
  // window is checked to be gone. Nothing was typed, so no question about saving holds it up.
  ASSERT_TRUE(post_close(window));
  EXPECT_EQ(::WaitForSingleObject(started->handle().get(), 20000), WAIT_OBJECT_0);
  EXPECT_FALSE(visible_window_facts(window));
}

TEST(Desktop, StartFailuresAndEnding) {
  auto missing = start_program("Z:\\nonexistent\\nothing.exe", {}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 2u) << missing.error().text();
  // The program itself can be found here, so the failure comes from the working folder alone; 267
  // is the system's code for an invalid directory name.
  auto bad_dir = start_program("notepad.exe", {}, std::string("Z:\\nonexistent\\folder"));
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error().code, 267u) << bad_dir.error().text();

  auto started = start_program("notepad.exe", {}, std::string("C:\\windows"));
  ASSERT_TRUE(started) << started.error().text();
  // The process is ended through a second handle opened from its pid, then awaited through the
  // first, which shows that both name the same process.
  auto opened = open_process(started->pid());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(terminate_process(*opened, 7));
  // Termination may return before the process is gone. An exit code read too early would be 259,
  // still active, instead of 7.
  ASSERT_EQ(::WaitForSingleObject(started->handle().get(), 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(started->handle().get(), &code);
  EXPECT_EQ(code, 7u);
  EXPECT_FALSE(process_image_path(0xFFFFFFF0u));
}

TEST(Desktop, Shell) {
  const std::string dir = ::testing::TempDir();
  std::error_code ec;
  // The pid and the tick count give each run a folder of its own; the exact count of entries below
  // relies on it starting empty.
  const auto root = std::filesystem::path(dir) /
                    ("ql-shell-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64()));
  std::filesystem::create_directories(root / "sub", ec);
  { std::FILE* f = _wfopen((root / "a.txt").wstring().c_str(), L"wb"); ASSERT_TRUE(f); std::fclose(f); }
  const std::string folder = root.string();
  auto listed = list_folder(folder);
  ASSERT_TRUE(listed);
  // Exactly two entries: the "." and ".." that the system's enumeration reports must not come
  // through.
  ASSERT_EQ(listed->size(), 2u);
  // No order is expected of the listing, so it is sorted before entries are checked by index.
  std::sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ((*listed)[0].name, "a.txt");
  EXPECT_FALSE((*listed)[0].directory);
  EXPECT_EQ((*listed)[1].name, "sub");
  EXPECT_TRUE((*listed)[1].directory);
  // A missing folder is a failure, not an empty list.
  EXPECT_FALSE(list_folder(folder + "\\missing"));
  EXPECT_TRUE(file_exists(folder + "\\a.txt"));
  EXPECT_FALSE(file_exists(folder + "\\sub"));
  EXPECT_TRUE(directory_exists(folder + "\\sub"));
  EXPECT_FALSE(directory_exists(folder + "\\a.txt"));

  // A shortcut written through the shell reads back raw.
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IShellLinkW* link = nullptr;
  ASSERT_EQ(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                               reinterpret_cast<void**>(&link)), S_OK);
  link->SetPath(L"C:\\windows\\notepad.exe");
  link->SetArguments(L"/a \"b c\"");
  link->SetWorkingDirectory(L"C:\\windows");
  IPersistFile* file = nullptr;
  // Both interfaces belong to one object, which lives until each reference is released. Saving
  // goes through IPersistFile, as IShellLinkW has no way to write a file.
  ASSERT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)), S_OK);
  const auto lnk = root / "Note.lnk";
  ASSERT_EQ(file->Save(lnk.wstring().c_str(), TRUE), S_OK);
  file->Release();
  link->Release();
  auto shortcut = read_shortcut(lnk.string());
  ASSERT_TRUE(shortcut) << shortcut.error().text();
  // Paths are compared without case, since Windows treats either spelling as the same file.
  // Arguments must come back exactly, quotes included.
  EXPECT_EQ(lower(shortcut->path), "c:\\windows\\notepad.exe");
  EXPECT_EQ(shortcut->arguments, "/a \"b c\"");
  EXPECT_EQ(lower(shortcut->working_dir), "c:\\windows");
  EXPECT_FALSE(read_shortcut(folder + "\\a.txt"));
  ::CoUninitialize();

  auto programs = known_folder_path(KnownFolder::CommonPrograms);
  ASSERT_TRUE(programs);
  EXPECT_TRUE(directory_exists(*programs)) << *programs;
  EXPECT_TRUE(known_folder_path(KnownFolder::Programs));

  ::SetEnvironmentVariableW(L"QL_SHELL_TEST", L"caf\u00e9");
  // Three cases in one string: a set variable is replaced and arrives as UTF-8 (é becomes C3 A9),
  // an unknown name keeps its percent signs, and a lone percent sign stays.
  EXPECT_EQ(expand_environment("%QL_SHELL_TEST%\\x %QL_NO_SUCH% 50%"), "caf\xc3\xa9\\x %QL_NO_SUCH% 50%");

  // The system's libraries carry version resources; a text file has none.
  auto described = file_description("C:\\windows\\system32\\kernel32.dll");
  ASSERT_TRUE(described);
  EXPECT_FALSE(described->empty());
  // Version strings are stored with a terminating zero, which must not end up inside the returned
  // text.
  EXPECT_EQ(described->find('\0'), std::string::npos);
  EXPECT_FALSE(file_description(folder + "\\a.txt"));
  std::filesystem::remove_all(root, ec);
}

// A program registered in any of the three views of the App Paths key is listed from that
// view. (Whether the machine's two views are one key is the system's affair: Wine's prefix
// shares them.)
TEST(Desktop, AppPathsKey) {
  const wchar_t* const subkey = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\qltest.exe";
  struct Case {
    const char* what;
    HKEY root;
    REGSAM view;
    AppPathsView listed;
  };
  const Case cases[] = {
      {"user", HKEY_CURRENT_USER, 0, AppPathsView::CurrentUser},
      {"machine, 64-bit", HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, AppPathsView::Machine64},
      {"machine, 32-bit", HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, AppPathsView::Machine32},
  };
  // Gives nullopt both when the view cannot be read and when the entry is absent; the caller
  // treats the two alike.
  auto find = [](AppPathsView view) -> std::optional<AppPathsEntry> {
    auto entries = app_paths_entries(view);
    if (!entries) return std::nullopt;
    auto it = std::find_if(entries->begin(), entries->end(), [](const auto& e) { return e.subkey == "qltest.exe"; });
    return it == entries->end() ? std::nullopt : std::optional<AppPathsEntry>(*it);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HKEY key = nullptr;
    // The view flag used here is used again for deletion, so the key is removed from the view it
    // was created in.
    ASSERT_EQ(::RegCreateKeyExW(c.root, subkey, 0, nullptr, 0, KEY_WRITE | c.view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The array's sizeof counts bytes with the terminating zero, as the registry expects for a
    // string: 24 characters of two bytes make 48.
    const wchar_t value[] = L"%SystemRoot%\\qltest.exe";
    ::RegSetValueExW(key, nullptr, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value), sizeof(value));
    ::RegCloseKey(key);
    // The view is read while the key exists, and the result is checked only after deletion, so a
    // failed check leaves no key behind.
    auto listed = find(c.listed);
    ::RegDeleteKeyExW(c.root, subkey, c.view, 0);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(listed->value);
    // The stored text held %SystemRoot%, so the listing has to return the value expanded.
    EXPECT_EQ(lower(*listed->value), "c:\\windows\\qltest.exe");
  }
}

TEST(Desktop, KeyboardLayoutAndInput) {
  EXPECT_EQ(vk_key_scan(u'a'), 0x41);
  // The low byte is the virtual key and 0x100 marks shift: 0x141 = 0x100 + 0x41.
  EXPECT_EQ(vk_key_scan(u'A'), 0x141);  // shift
  EXPECT_EQ(scan_code(0x41), 0x1E);
  EXPECT_GT(double_click_time(), 0u);
  EXPECT_TRUE(set_cursor_pos(5, 6));
  POINT at{};
  ::GetCursorPos(&at);
  EXPECT_EQ(at.x, 5);
  EXPECT_EQ(at.y, 6);
  // Shift goes down and up in one batch, so it does not stay pressed for whatever runs next.
  const InputEvent events[] = {InputEvent::key(0x10, scan_code(0x10), 0), InputEvent::key(0x10, scan_code(0x10), kKeyUp)};
  EXPECT_EQ(send_input(events).sent, 2u);
}

TEST(Desktop, MessageWindowOnItsOwnThread) {
  std::promise<WindowHandle> made;
  std::promise<void> posted;
  // Written only on the owner thread and read only after the join, so it needs no lock.
  std::vector<std::uint32_t> seen;
  std::thread owner([&] {
    auto w = create_message_window("QlDesktopTest", "test window", [&](WindowHandle h, std::uint32_t m, std::uintptr_t wp,
                                                                       std::intptr_t lp) -> std::intptr_t {
      if (m == kWmApp + 1 || m == kWmDestroy) seen.push_back(m);
      // A promise takes a value once: a second handled message of this kind would throw.
      if (m == kWmApp + 1) posted.set_value();
      // Ends the message loop when the window goes. Without it the thread would never finish and
      // the join would hang.
      if (m == kWmDestroy) post_quit_message(0);
      return default_window_proc(h, m, wp, lp);
    });
    // The promise is fulfilled on failure too, with an empty handle; otherwise the test would wait
    // for ever.
    made.set_value(w.value_or(WindowHandle{}));
    if (w) run_message_loop();
  });
  const WindowHandle window = made.get_future().get();
  ASSERT_NE(window, WindowHandle{});
  EXPECT_FALSE(visible_window_facts(window));  // never shown
  EXPECT_NE(register_window_message("TaskbarCreated"), 0u);
  const NotifyIcon icon{window, 1, kWmApp + 2, "tip"};
  // In a prefix booted moments ago the shell's notification area can come up after the test
  // starts, under load seconds later: the first icon is offered until it is taken.
  bool added = notify_icon(NotifyAction::Add, icon);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !added && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    added = notify_icon(NotifyAction::Add, icon);
  }
  EXPECT_TRUE(added);
  // 200 characters exceed the 128 the shell's structure holds for a tip, terminator included; the
  // call must still succeed.
  EXPECT_TRUE(notify_icon(NotifyAction::Modify, NotifyIcon{window, 1, kWmApp + 2, std::string(200, 'x')}));
  EXPECT_TRUE(notify_icon(NotifyAction::Delete, icon));
  EXPECT_FALSE(notify_icon(NotifyAction::Delete, icon));  // no such icon any more
  ASSERT_TRUE(post_message(window, kWmApp + 1));
  // The posted message has to be handled before the window is destroyed, or it could be lost and
  // the order checked below would not hold.
  posted.get_future().wait();
  // Windows lets only the creating thread destroy a window, so this thread cannot call
  // DestroyWindow itself.
  destroy_window_on_owner_thread(window);
  owner.join();
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{kWmApp + 1, kWmDestroy}));
  EXPECT_FALSE(post_message(window, kWmApp + 1));
}

// Wine registers no UI Automation client: creating one fails with the system's error, and
// does not hang.
TEST(Desktop, AutomationAnswersTheSystemsError) {
  auto automation = create_automation();
  if (automation) GTEST_SKIP() << "this system has a UI Automation client";
  // 0x80040154 is COM's "class not registered".
  EXPECT_EQ(automation.error().hresult, 0x80040154u) << automation.error().text();
}

}  // namespace
