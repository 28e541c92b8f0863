// Run by scripts/windows before the Windows tests: waits until the Wine prefix's desktop shell is
// up (its taskbar window, which explorer makes once the desktop is there). Until then the
// prefix is still starting: a test program that needs the desktop would start one of its own,
// in the job its test runs it in, and that desktop would end with the job under the others.
// Exits 0 once the shell is up, 1 when it has not come within the seconds given (default 120).
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const unsigned long long seconds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 120;
  const unsigned long long end = ::GetTickCount64() + seconds * 1000;
  while (!::FindWindowW(L"Shell_TrayWnd", nullptr)) {
    if (::GetTickCount64() >= end) {
      std::fprintf(stderr, "the desktop's shell did not come up within %llu s\n", seconds);
      return 1;
    }
    ::Sleep(100);
  }
  return 0;
}
