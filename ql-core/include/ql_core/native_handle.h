#pragma once
// What the system calls an open file or pipe: a descriptor on Linux, a HANDLE on Windows.
namespace ql_core {

#ifdef _WIN32
using NativeHandle = void*;
inline constexpr NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

}  // namespace ql_core
