#pragma once
// The Windows Runtime as the worker uses it: activation factories by class name, texts, and
// the bounded wait for an asynchronous operation. combase.dll is looked up when first needed,
// so that a system without the runtime answers an error instead of refusing to start us.
#include <windows.h>
#include <asyncinfo.h>
#include <hstring.h>
#include <inspectable.h>

#include <chrono>
#include <expected>
#include <string>

#include "win32/desktop/common.h"

namespace ql_winapi::win {

// IAsyncInfo's identifier: the toolchain's libraries do not define it.
inline constexpr GUID kIidAsyncInfo{0x00000036, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// An activation factory of a runtime class, asked for one of its interfaces.
std::expected<void*, WinError> activation_factory(const wchar_t* class_name, const GUID& iid);

template <class T>
std::expected<Com<T>, WinError> activation_factory(const wchar_t* class_name, const GUID& iid) {
  auto factory = activation_factory(class_name, iid);
  if (!factory) return std::unexpected(factory.error());
  return Com<T>(static_cast<T*>(*factory));
}

// The UTF-8 form of a runtime text, which is then deleted.
std::string take_text(HSTRING text);

// How long a stuck operation is waited for, and how often its status is asked.
inline constexpr auto kAsyncBound = std::chrono::seconds(30);
inline constexpr auto kAsyncPoll = std::chrono::milliseconds(10);

// Waits until the operation has ended, at most `bound`: its error when it failed or was
// cancelled; ERROR_TIMEOUT when it is still running then (and it is cancelled).
std::expected<void, WinError> wait_async(IUnknown* operation, std::chrono::milliseconds bound = kAsyncBound);

}  // namespace ql_winapi::win
