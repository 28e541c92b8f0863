# Third-party libraries of the Windows build (cmake/toolchain-mingw-w64.cmake). Header-only
# libraries come from Debian's own headers, seen through a folder of links so that the cross
# compiler never searches /usr/include (whose C library headers are Linux's); Boost.URL is
# compiled from its sources as they ship in those headers; GoogleTest, RE2, fmt and spdlog come
# from QL_WINDOWS_DEPS (built by scripts/windows from Debian's sources); zlib from mingw-w64's.
find_package(Threads REQUIRED)
# windows.h without Winsock 1 (Asio brings Winsock 2) and without min/max macros.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

set(QL_DEBIAN_HEADERS ${CMAKE_BINARY_DIR}/debian-headers)
foreach(dir boost nlohmann toml++ CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup first")
  endif()
  if(NOT EXISTS ${QL_DEBIAN_HEADERS}/${dir})
    file(MAKE_DIRECTORY ${QL_DEBIAN_HEADERS})
    file(CREATE_LINK /usr/include/${dir} ${QL_DEBIAN_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

function(ql_header_library name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${name} SYSTEM INTERFACE ${QL_DEBIAN_HEADERS})
  target_link_libraries(${name} INTERFACE ${ARGN})
endfunction()

# Asio needs Winsock; its own Windows headers want to know the target version.
ql_header_library(Boost::headers ws2_32 mswsock)
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB)
ql_header_library(nlohmann_json::nlohmann_json)
ql_header_library(tomlplusplus::tomlplusplus)
ql_header_library(CLI11::CLI11)

set(boost_url_src ${CMAKE_BINARY_DIR}/boost_url_src.cpp)
file(CONFIGURE OUTPUT ${boost_url_src} CONTENT "#include <boost/url/src.hpp>\n")
add_library(ql_boost_url STATIC ${boost_url_src})
target_link_libraries(ql_boost_url PUBLIC Boost::headers)
target_compile_definitions(ql_boost_url PUBLIC BOOST_URL_STATIC_LINK)
add_library(Boost::url ALIAS ql_boost_url)

foreach(lib re2 fmt spdlog)
  if(NOT QL_WINDOWS_DEPS OR NOT EXISTS ${QL_WINDOWS_DEPS}/${lib}.stamp)
    message(FATAL_ERROR "QL_WINDOWS_DEPS (${QL_WINDOWS_DEPS}) holds no Windows ${lib}: run scripts/windows")
  endif()
endforeach()
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(re2 CONFIG REQUIRED)
add_library(PkgConfig::RE2 INTERFACE IMPORTED GLOBAL)
target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)
# Linked statically, as the runtime is: the .exe runs alone.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
if(QL_TESTS)
  find_package(GTest CONFIG REQUIRED)
  # Test programs run under Wine, found first when ctest runs rather than at build time.
  set(QL_TEST_DISCOVERY DISCOVERY_MODE PRE_TEST)
endif()
