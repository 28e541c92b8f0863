// The hosts file beside the system's own folder, as its name lookups read it.
#include "ql_journey/browser/gate.h"

#include <windows.h>

namespace ql_journey {

std::filesystem::path system_hosts_file() {
  wchar_t folder[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::filesystem::path(std::wstring(folder, n)) / L"drivers" / L"etc" / L"hosts";
}

}  // namespace ql_journey
