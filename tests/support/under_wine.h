#pragma once

#include <windows.h>

namespace ql_test {

// Whether the test runs under Wine, which lacks some of the system's facilities.
inline bool under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace ql_test
