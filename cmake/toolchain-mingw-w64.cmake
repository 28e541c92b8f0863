# Cross-compiles for 64-bit Windows with Debian's mingw-w64 g++ (posix threads flavour, which
# std::thread and std::mutex need). The runtime is linked statically, so an .exe runs alone.
# Libraries Debian has no Windows build of come from the folder QL_WINDOWS_DEPS, which
# scripts/windows fills.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QL_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QL_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QL_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT QL_WINDOWS_DEPS AND DEFINED ENV{QL_WINDOWS_DEPS})
  set(QL_WINDOWS_DEPS $ENV{QL_WINDOWS_DEPS})
endif()
set(QL_WINDOWS_DEPS "${QL_WINDOWS_DEPS}" CACHE PATH "Windows builds of the third-party libraries")
# try_compile projects see the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QL_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${QL_MINGW_TRIPLE} ${QL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 APIs (LCMapStringEx, IdnToAscii, BCrypt without handles); UTF-16 everywhere.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
# Asio's and the tests' objects outgrow the default section count.
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wa,-mbig-obj")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine: headless, quiet, in a prefix of the build's own.
find_program(QL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
endif()
