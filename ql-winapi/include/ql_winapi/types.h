#pragma once
// Values every Windows facility shares: window handles, rectangles, and the error of a failed
// system call with the code the system gave.
#include <compare>
#include <cstdint>
#include <memory>
#include <string>

namespace ql_winapi {

// A window of the desktop; the number means nothing beyond naming it.
enum class WindowHandle : std::uint64_t {};

// Screen pixels: top-left corner and size.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// A counted reference to an object of the system (a COM or Windows Runtime object); copies
// share it. Each kind of object is its own type over this.
class SystemObject {
 public:
  SystemObject() = default;
  explicit SystemObject(std::shared_ptr<void> object) : object_(std::move(object)) {}
  const std::shared_ptr<void>& object() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  std::shared_ptr<void> object_;
};

// A failed call: the system's message for it (possibly empty) and its HRESULT.
struct WinError {
  std::uint32_t hresult = 0;
  std::string message;

  // A Win32 error code as its HRESULT (FACILITY_WIN32), 0 staying 0.
  static WinError from_win32(std::uint32_t code, std::string message);

  // "{message} (0x8007000E)", or "0x8007000E" alone when there is no message.
  std::string text() const;
  bool operator==(const WinError&) const = default;
};

// A failed call of the process and file layer: the system's message and its Win32 code.
struct OsError {
  std::uint32_t code = 0;
  std::string message;

  // "{message} (os error {code})".
  std::string text() const;
  bool operator==(const OsError&) const = default;
};

}  // namespace ql_winapi
