// The worker's requests on a real window manager (under Wine with a virtual screen in CI):
// the catalogue of what the shell holds, opening an app, its windows, a screenshot that
// decodes to the window's own pixels, and closing it.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shobjidl.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "ql_core/base64.h"
#include "ql_desktop/records.h"
#include "ql_winapi/clock.h"
#include "ql_winapi/process.h"
#include "ql_winapi/shell.h"
#include "ql_winapi/window.h"
#include "ql_winapi/uia.h"
#include "win/app.h"
#include "win/capture.h"
#include "win/mod.h"
#include "win/ocr.h"
#include "win/tray.h"

namespace ql_desktop {
namespace {

using nlohmann::json;

// Drives the worker's code against real windows and checks what comes back. Requests go in as JSON
// lines through ask, which parses them and hands them to dispatch_request with the fixture's
// state, tray and environment. The screenshot test instead calls the capture and encoding
// functions directly, then unpacks the PNG with a small decoder of its own into a Decoded, so that
// pixels can be compared. The OCR test needs no fixture, only a blank picture.
struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// PNG stores numbers with the highest byte first: 00 00 01 02 is 258. Each byte is widened before
// its shift, as a plain int could overflow for a high first byte.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A truecolour 8-bit PNG, as the worker writes them, back to its pixels.
std::optional<Decoded> decode_png(const std::string& file) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(file.data());
  if (file.size() < 8 || std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
  Decoded out;
  std::vector<std::uint8_t> z;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, hence 12 + n. With
  // the 13 data bytes of IHDR, the chunk after it starts at 8 + 25 = 33. The checksum is not
  // compared.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t n = be32(b + at);
    const std::string type(reinterpret_cast<const char*>(b + at + 4), 4);
    const std::uint8_t* data = b + at + 8;
    if (type == "IHDR") {
      out.width = be32(data);
      out.height = be32(data + 4);
      // Accepts only 8 bits per channel and colour type 2, which is RGB without alpha; the three
      // bytes per pixel assumed below depend on it.
      if (data[8] != 8 || data[9] != 2) return std::nullopt;
    } else if (type == "IDAT") {
      // The IDAT chunks are pieces of one zlib stream, so they are joined before anything is
      // decompressed.
      z.insert(z.end(), data, data + n);
    }
    at += 12 + n;
  }
  const std::size_t stride = std::size_t{out.width} * 3;
  // Each row has one filter byte before its pixels: a picture 2 wide and 2 high needs (6 + 1) * 2
  // = 14 bytes.
  std::vector<std::uint8_t> raw((stride + 1) * out.height);
  uLongf size = static_cast<uLongf>(raw.size());
  // size goes in as the room available and comes back as the bytes written; a stream shorter than
  // the picture needs is refused too.
  if (uncompress(raw.data(), &size, z.data(), static_cast<uLong>(z.size())) != Z_OK || size != raw.size())
    return std::nullopt;
  out.rgb.resize(stride * out.height);
  for (std::size_t y = 0; y < out.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* row = &out.rgb[y * stride];
    const std::uint8_t* up = y > 0 ? &out.rgb[(y - 1) * stride] : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      // The neighbours are the same channel one pixel to the left, above, and above left, read
      // from rows already restored. Outside the picture they count as zero, so the first row has
      // no up.
      const int a = i >= 3 ? row[i - 3] : 0, c = up && i >= 3 ? up[i - 3] : 0, u = up ? up[i] : 0;
      int pred = 0;
      switch (filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = u; break;
        case 3: pred = (a + u) / 2; break;
        case 4: {
          // The Paeth filter takes the neighbour closest to a + u - c, and ties go to left, then
          // above. With a = 10, u = 20 and c = 15 the estimate is 15, the distances are 5, 5 and
          // 0, and c is chosen.
          const int p = a + u - c, pa = std::abs(p - a), pb = std::abs(p - u), pc = std::abs(p - c);
          pred = pa <= pb && pa <= pc ? a : pb <= pc ? u : c;
          break;
        }
        default: return std::nullopt;
      }
      // The sum wraps at 256, as the format requires: 250 + 10 gives 4.
      row[i] = static_cast<std::uint8_t>(in[i] + pred);
    }
  }
  return out;
}

// Notepad in the user's Start menu, as Windows has it (Wine's prefix has no shortcuts).
class NotepadShortcut {
 public:
  NotepadShortcut() {
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto programs = ql_winapi::known_folder_path(ql_winapi::KnownFolder::Programs);
    // An early return still completes the construction, so the destructor runs and balances the
    // COM initialization above.
    if (!programs) return;
    std::filesystem::create_directories(std::filesystem::u8path(*programs), ec_);
    path_ = std::filesystem::u8path(*programs) / "Notepad.lnk";
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link))))
      return;
    link->SetPath(L"C:\\windows\\system32\\notepad.exe");
    // The link object is saved through its second interface, which holds a reference of its own
    // and is released separately.
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
      file->Save(path_.wstring().c_str(), TRUE);
      file->Release();
    }
    link->Release();
  }
  ~NotepadShortcut() {
    // The error code form does not throw, which matters in a destructor, and a file that was never
    // written is no error.
    std::filesystem::remove(path_, ec_);
    ::CoUninitialize();
  }
  // A copy would remove the shortcut and uninitialize COM a second time.
  NotepadShortcut(const NotepadShortcut&) = delete;
  NotepadShortcut& operator=(const NotepadShortcut&) = delete;

 private:
  std::filesystem::path path_;
  std::error_code ec_;
};

// Gives each test a Start menu shortcut, a running tray and a fresh worker state. Tests may open
// an app through ask; TearDown closes it.
class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tray = Tray::start(false, [](std::string_view) {});
    ASSERT_TRUE(tray) << tray.error().message();
    tray_ = std::move(*tray);
  }
  void TearDown() override {
    close_app(env_, state_);
    // TearDown also runs when SetUp failed, and then there is no tray to stop.
    if (tray_) tray_->stop();
  }
  std::expected<json, Failure> ask(std::string_view line) {
    auto request = parse_worker_request(line);
    EXPECT_TRUE(request) << request.error().message();
    // An unreadable line has already been reported as a test failure; returning here avoids
    // reading a request that does not exist.
    if (!request) return std::unexpected(Failure{FailureKind::Error, "unreadable"});
    return dispatch_request(*request, state_, *tray_, env_, "9.9.9");
  }

  // Members are built in this order and destroyed in reverse, so the shortcut and COM are there
  // before the rest and outlast it. apps_ must come before env_, which is built from it.
  NotepadShortcut notepad_;
  AppCache apps_;
  WorkerEnv env_{ql_winapi::steady_clock(), apps_, [](std::string_view) {}};
  WorkerState state_;
  std::unique_ptr<Tray> tray_;
};

TEST_F(Worker, AppsListWhatTheShellHolds) {
  auto apps = ask(R"({"id":1,"op":"apps"})");
  ASSERT_TRUE(apps) << apps.error().message;
  ASSERT_TRUE(apps->is_array());
  // Converting the answer back into App records checks that each entry is complete, not merely
  // that the array exists.
  auto list = app_list_from_value(*apps);
  ASSERT_TRUE(list) << list.error().message();
  // Wine's App Paths and the Start menu's shortcut, each a whole record.
  auto notepad = std::find_if(list->begin(), list->end(), [](const App& a) { return a.name == "notepad"; });
  ASSERT_NE(notepad, list->end()) << apps->dump();
  EXPECT_EQ(notepad->title, "Notepad");
  EXPECT_EQ(notepad->kind, "exe");
  EXPECT_EQ(notepad->target, "C:\\windows\\system32\\notepad.exe");
  EXPECT_GE(list->size(), 2u) << apps->dump();
  for (const auto& a : *list) {
    EXPECT_FALSE(a.name.empty());
    EXPECT_TRUE(a.kind == "exe" || a.kind == "packaged") << a.kind;
  }
}

// Opening waits for UI Automation to see the window's controls, which Wine cannot give: the
// picture of the window is taken the way the screenshot request takes it.
TEST_F(Worker, ScreenshotOfAWindowDecodesToItsPixels) {
  auto started = ql_winapi::start_program("notepad.exe", {}, std::nullopt);
  ASSERT_TRUE(started) << started.error().text();
  std::optional<WindowInfo> window;
  // Looks for up to 20 seconds, 50 ms apart, because the window appears some time after the
  // process starts. A window without width is passed over, and if several fit in one look, the
  // last one is kept.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !window && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    for (auto& w : top_level_window_infos())
      if (w.process_id == started->pid() && w.bounds.width > 0) window = w;
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->process_path.ends_with("notepad.exe")) << window->process_path;
  // The capture is given only a rectangle, not a window, so Notepad has to be in front for its own
  // pixels to be there.
  ql_winapi::raise_window(window->handle);

  auto capture = capture_window(window->bounds);
  ASSERT_TRUE(capture) << capture.error().message;
  // Without a quality number the picture is encoded as PNG, which is lossless, so exact colours
  // can be compared below.
  auto image = encode_image(*capture, std::nullopt);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->media_type, "image/png");
  auto bytes = ql_core::base64_decode(image->data);
  ASSERT_TRUE(bytes);
  auto png = decode_png(*bytes);
  ASSERT_TRUE(png);
  ASSERT_EQ(png->width, image->width);
  ASSERT_EQ(png->height, image->height);
  // Equal widths show that the picture was neither scaled down nor clipped at the edge of the
  // screen.
  EXPECT_EQ(static_cast<std::int32_t>(png->width), window->bounds.width);
  // The edit area in the window's lower half is white; its frame is not.
  auto px = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = &png->rgb[(std::size_t{y} * png->width + x) * 3];
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
  };
  EXPECT_EQ(px(png->width / 2, png->height * 2 / 3), 0xFFFFFFu);
  EXPECT_NE(px(1, 1), 0xFFFFFFu);

  // JPEG through the system's encoder.
  auto jpeg = encode_image(*capture, 70);
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  EXPECT_EQ(jpeg->media_type, "image/jpeg");

  // A window beyond the screen cannot be pictured.
  const auto screen = ql_winapi::virtual_screen();
  // The left edge is added because the virtual screen may start below zero: from -1920 with a
  // width of 3840, the first column outside is 1920.
  auto outside = capture_window(Rect{screen.x + screen.width, 0, 100, 100});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "the window is outside the screen");

  ASSERT_TRUE(ql_winapi::post_close(window->handle));
  // The close is only posted, so the test waits for the process to end; any other result means
  // that Notepad was still running after 20 seconds.
  EXPECT_EQ(::WaitForSingleObject(started->handle().get(), 20000), WAIT_OBJECT_0);
}

TEST_F(Worker, UnknownAppAndNoApp) {
  auto unknown = ask(R"({"id":1,"op":"open","app":"no-such-app-here","context":"inspect"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("no-such-app-here"), std::string::npos) << unknown.error().message;
  // The failed open must leave no app behind, so a screenshot has no window to show and fails as
  // well.
  auto shot = ask(R"({"id":2,"op":"screenshot"})");
  EXPECT_FALSE(shot);
}

// Wine has no OCR engine: reading or searching the text of a picture answers the error of a
// system without a recognizer, at once.
TEST(WorkerOcr, WithoutAnEngine) {
  // An 8 by 8 picture with four bytes per pixel, all white; its content does not matter, as the
  // missing engine is reported first.
  const Capture capture{std::vector<std::uint8_t>(8 * 8 * 4, 0xFF), 8, 8, 0, 0};
  auto text = read_text_by_ocr(capture);
  // On a system that does have the engine the expected error cannot occur, so the test is skipped
  // instead of failing.
  if (text) GTEST_SKIP() << "this system has the OCR engine";
  EXPECT_EQ(text.error().kind, FailureKind::Error);
  EXPECT_EQ(text.error().message, "OCR: no recognizer for the account's languages: 0x80040154");
  auto found = find_by_ocr(capture, "Save");
  ASSERT_FALSE(found);
  // Searching passes on the error of the reading step unchanged, rather than answering that the
  // text was not found.
  EXPECT_EQ(found.error().message, text.error().message);
}

}  // namespace
}  // namespace ql_desktop
