# Third-party libraries, all from Debian packages except QuickJS (unpacked by scripts/setup).
option(QL_LEAN_PROGRAM "Link the program's libraries in and leave out unreached code (release builds)" OFF)
if(WIN32)
  include(QlDepsWindows)
else()
find_package(Threads REQUIRED)
if(QL_LEAN_PROGRAM)
  # Archives where Debian has them, and the formatting, logging and TOML libraries compiled in
  # from their headers: with no C++ library left shared, the program can carry the C++ runtime
  # too (quenlore-agent/CMakeLists.txt).
  set(Boost_USE_STATIC_LIBS ON)
  set(OPENSSL_USE_STATIC_LIBS ON)
  set(ql_library_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  # Every object carries its link-time form for the program's whole-program link and its
  # ordinary code for the other programs, which link as usual; one section per function lets
  # the program's link drop what nothing calls.
  add_compile_options(-ffunction-sections -fdata-sections -flto=auto -ffat-lto-objects)
  # Other programs linking these objects are optimised at the link too, where GCC 12 reports
  # every inline coroutine's frame as an ODR violation (quenlore-agent/CMakeLists.txt).
  add_link_options(-Wno-odr)
endif()
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(CLI11 2 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
if(QL_LEAN_PROGRAM)
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${ql_library_suffixes})
  foreach(name tomlplusplus::tomlplusplus spdlog::spdlog fmt::fmt)
    add_library(${name} INTERFACE IMPORTED GLOBAL)
  endforeach()
  target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
  target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
  target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
else()
  find_package(tomlplusplus 3 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
endif()
if(QL_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QL_BENCH)
  find_package(benchmark REQUIRED)
endif()
endif()

set(QUICKJS_DIR ${PROJECT_SOURCE_DIR}/deps/quickjs_2021_03_27)
if(NOT EXISTS ${QUICKJS_DIR}/quickjs.c)
  message(FATAL_ERROR "QuickJS sources are missing: run scripts/setup first")
endif()
# The engine needs our patch (regular expressions poll the interrupt handler): an unpatched
# copy would let a runaway regular expression outlive its run. A pristine copy is patched here
# as scripts/setup does; anything else is refused.
set(QUICKJS_PATCH ${PROJECT_SOURCE_DIR}/patches/quickjs-regexp-interrupt.patch)
function(quickjs_patched out)
  file(SHA256 ${QUICKJS_PATCH} want)
  set(have "")
  if(EXISTS ${QUICKJS_DIR}/.patched)
    file(STRINGS ${QUICKJS_DIR}/.patched have LIMIT_COUNT 1)
  endif()
  file(STRINGS ${QUICKJS_DIR}/libregexp.c poll REGEX "lre_poll_timeout" LIMIT_COUNT 1)
  file(STRINGS ${QUICKJS_DIR}/quickjs.c hook REGEX "^BOOL lre_check_timeout" LIMIT_COUNT 1)
  if(have STREQUAL want AND poll AND hook)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
quickjs_patched(quickjs_ok)
if(NOT quickjs_ok)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/patch-quickjs ${QUICKJS_DIR})
  quickjs_patched(quickjs_ok)
endif()
if(NOT quickjs_ok)
  message(FATAL_ERROR "QuickJS in ${QUICKJS_DIR} is not patched with "
    "patches/quickjs-regexp-interrupt.patch and cannot be: run scripts/setup")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${QUICKJS_PATCH} ${QUICKJS_DIR}/.patched ${QUICKJS_DIR}/libregexp.c ${QUICKJS_DIR}/quickjs.c)
add_library(quickjs STATIC
  ${QUICKJS_DIR}/quickjs.c ${QUICKJS_DIR}/libregexp.c ${QUICKJS_DIR}/libunicode.c
  ${QUICKJS_DIR}/cutils.c ${QUICKJS_DIR}/libbf.c)
target_include_directories(quickjs SYSTEM PUBLIC ${QUICKJS_DIR})
target_compile_definitions(quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="2021-03-27" CONFIG_BIGNUM)
# Upstream code: its warnings are not ours, and its deliberate tricks trip UBSan.
target_compile_options(quickjs PRIVATE -w -fno-sanitize=undefined)
# Optimised in every build: the test preset compiles our own code unoptimised for build speed,
# but the engine's own frames must stay small enough for its stack limit and its speed.
target_compile_options(quickjs PRIVATE -O2)
target_link_libraries(quickjs PUBLIC Threads::Threads m ${CMAKE_DL_LIBS})
# Its C files share static helper names.
set_target_properties(quickjs PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
