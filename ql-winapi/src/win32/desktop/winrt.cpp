/*
 * Reaches the Windows Runtime through four functions of combase.dll, looked up once and shared by
 * all callers. Factories and texts both go through that table, and an incomplete one turns into an
 * error or an empty text. Waiting on an operation needs none of it: it polls the operation's own
 * IAsyncInfo until it ends or the time is up.
 */
#include "win32/desktop/winrt.h"

#include <thread>

#include "ql_winapi/capture.h"

namespace ql_winapi::win {

namespace {

using GetFactory = HRESULT(WINAPI*)(HSTRING, REFIID, void**);
using CreateString = HRESULT(WINAPI*)(const wchar_t*, UINT32, HSTRING*);
using DeleteString = HRESULT(WINAPI*)(HSTRING);
using StringBuffer = const wchar_t*(WINAPI*)(HSTRING, UINT32*);

struct Runtime {
  GetFactory get_factory = nullptr;
  CreateString create_string = nullptr;
  DeleteString delete_string = nullptr;
  StringBuffer string_buffer = nullptr;
  bool complete() const { return get_factory && create_string && delete_string && string_buffer; }
};

template <class F>
F entry(HMODULE module, const char* name) {
  // A name that the module does not export gives null, which complete() catches before any call.
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

const Runtime& runtime() {
  // Runs once, even with several threads arriving together. The module is never freed, since the
  // pointers must stay valid for the life of the process.
  static const Runtime loaded = [] {
    Runtime r;
    if (HMODULE combase = ::LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
      r.get_factory = entry<GetFactory>(combase, "RoGetActivationFactory");
      r.create_string = entry<CreateString>(combase, "WindowsCreateString");
      r.delete_string = entry<DeleteString>(combase, "WindowsDeleteString");
      r.string_buffer = entry<StringBuffer>(combase, "WindowsGetStringRawBuffer");
    }
    return r;
  }();
  return loaded;
}

}  // namespace

std::expected<void*, WinError> activation_factory(const wchar_t* class_name, const GUID& iid) {
  const Runtime& rt = runtime();
  if (!rt.complete()) return std::unexpected(win_error(REGDB_E_CLASSNOTREG));
  HSTRING name = nullptr;
  if (HRESULT hr = rt.create_string(class_name, static_cast<UINT32>(std::wcslen(class_name)), &name); FAILED(hr))
    return std::unexpected(win_error(hr));
  void* factory = nullptr;
  const HRESULT hr = rt.get_factory(name, iid, &factory);
  // Deleted before the result is looked at, so success and failure both free it.
  rt.delete_string(name);
  // A success code with no factory would pass for a result, so it becomes E_NOINTERFACE.
  if (FAILED(hr) || !factory) return std::unexpected(win_error(FAILED(hr) ? hr : E_NOINTERFACE));
  return factory;
}

std::string take_text(HSTRING text) {
  const Runtime& rt = runtime();
  if (!text || !rt.complete()) return {};
  UINT32 size = 0;
  // The characters belong to the string, so they are converted before it is deleted. The size is
  // passed on because a runtime text may hold embedded nulls.
  const wchar_t* chars = rt.string_buffer(text, &size);
  std::string out = chars ? utf8(chars, size) : std::string();
  rt.delete_string(text);
  return out;
}

std::expected<void, WinError> wait_async(IUnknown* operation, std::chrono::milliseconds bound) {
  Com<IAsyncInfo> info;
  if (HRESULT hr = operation->QueryInterface(kIidAsyncInfo, info.put_void()); FAILED(hr)) return std::unexpected(win_error(hr));
  // The status is asked for rather than a completion handler registered: a handler is a
  // delegate of the operation's own generic type, which we would have to declare per result.
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    AsyncStatus status = AsyncStatus::Started;
    if (HRESULT hr = info->get_Status(&status); FAILED(hr)) return std::unexpected(win_error(hr));
    switch (status) {
      case AsyncStatus::Completed: return {};
      case AsyncStatus::Canceled: return std::unexpected(win_error(HRESULT_FROM_WIN32(ERROR_CANCELLED)));
      case AsyncStatus::Error: {
        HRESULT code = E_FAIL;
        info->get_ErrorCode(&code);
        // The operation has failed even if its code can't be read or claims success; E_FAIL then
        // stands in.
        return std::unexpected(win_error(FAILED(code) ? code : E_FAIL));
      }
      case AsyncStatus::Started: break;
    }
    // Checked after the status, so a bound of zero still sees an operation that has already ended.
    // The wait may overrun by about one poll interval.
    if (std::chrono::steady_clock::now() >= until) {
      // Only asks for cancellation; the operation may still be winding down when we return.
      info->Cancel();
      return std::unexpected(win_error(static_cast<HRESULT>(kWaitTimeout)));
    }
    std::this_thread::sleep_for(kAsyncPoll);
  }
}

}  // namespace ql_winapi::win
