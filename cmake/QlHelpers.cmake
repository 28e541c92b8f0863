# One library per folder: include/<name>/ public headers, src/*.cpp, tests/*_test.cpp.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The fuzz preset's clang: the same checks where clang has them.
  set(QL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow-uncaptured-local -Wnon-virtual-dtor -Wcast-qual
      -Wno-missing-field-initializers)
else()
  set(QL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-qual
      -Wno-missing-field-initializers
      # g++ 12 misreads the frame allocator of Asio's coroutines as a mismatched delete.
      -Wno-mismatched-new-delete
      # and, optimising, sees overlapping copies in std::string concatenation that cannot happen.
      -Wno-restrict)
endif()
# A new warning fails the build (CI builds the test preset), not only the log.
if(QL_WERROR)
  list(APPEND QL_WARNINGS -Werror)
endif()

# Platform code sits in posix/ and win32/ folders beside the shared code of its area: a build
# takes its own platform's.
function(ql_platform_filter var)
  if(WIN32)
    list(FILTER ${var} EXCLUDE REGEX "/posix/")
  else()
    list(FILTER ${var} EXCLUDE REGEX "/win32/")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()

# A folder as the test programs see it: under Wine the Unix root is drive Z:.
function(ql_test_path out path)
  if(WIN32)
    set(${out} "Z:${path}" PARENT_SCOPE)
  else()
    set(${out} "${path}" PARENT_SCOPE)
  endif()
endfunction()

# The libraries' files share most of their heavy headers and template instantiations, and so do
# the test files of a library: compiled in batches, each is parsed and generated once per batch
# instead of once per file. OWN_UNIT names the files (under `base`) whose file-local helpers
# share a name with another file's, compiled on their own.
set(QL_UNITY_BATCH 16 CACHE STRING "Files per batch of a batched build")
function(ql_unity_batches target base own_unit)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QL_UNITY_BATCH})
  # A file included into a batch is no longer the main file, so g++ flags coroutine frames
  # that hold its file-local types; that is only true of the batch, not of the code.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  list(TRANSFORM own_unit PREPEND ${base}/)
  set_source_files_properties(${own_unit} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Third-party headers that most files include, compiled once (QL_PCH): one precompiled header
# for all libraries and one for all test programs. g++ takes a precompiled header only where
# every macro it was made with is defined alike and the code-generation flags match (else
# -Winvalid-pch warns), so each is made by a target of its own that has only the macros every
# user has: those of the libraries every target links. Headers that need a target's own macros
# (toml++) stay out.
set(QL_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <coroutine> <cstdint> <deque>
  <expected> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional>
  <set> <span> <sstream> <string> <string_view> <thread> <utility> <variant> <vector>
  <fmt/format.h> <spdlog/spdlog.h> <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
  <boost/asio/experimental/concurrent_channel.hpp>)
if(QL_PCH)
  # RE2 compiles its users with -pthread (_REENTRANT): every file gets it, so that one
  # precompiled header fits them all.
  add_compile_options(-pthread)
endif()
set(QL_PCH_DEPS Threads::Threads Boost::headers Boost::url nlohmann_json::nlohmann_json
  spdlog::spdlog fmt::fmt)

# kind: "library" or "test".
function(ql_precompiled_headers target kind)
  if(NOT QL_PCH)
    return()
  endif()
  set(owner ql_${kind}_pch)
  if(NOT TARGET ${owner})
    set(src ${CMAKE_BINARY_DIR}/${owner}.cpp)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "// Compiles the precompiled header its target owns.\n")
    endif()
    add_library(${owner} OBJECT ${src})
    target_compile_options(${owner} PRIVATE ${QL_WARNINGS})
    if(kind STREQUAL "library")
      set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE ${QL_SHARED_LIBS})
      target_link_libraries(${owner} PRIVATE ${QL_PCH_DEPS})
      target_precompile_headers(${owner} PRIVATE ${QL_PCH_HEADERS})
    else()
      target_link_libraries(${owner} PRIVATE ${QL_PCH_DEPS} GTest::gtest GTest::gmock)
      target_precompile_headers(${owner} PRIVATE ${QL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

function(ql_library target dir)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;OWN_UNIT" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/src/main\\.cpp$")
  ql_platform_filter(srcs)
  if(NOT srcs)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${dir}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  # The test preset links a hundred test programs: shared libraries keep each link small.
  if(QL_SHARED_LIBS)
    add_library(${target} SHARED ${srcs})
  else()
    add_library(${target} STATIC ${srcs})
  endif()
  if(QL_UNITY_BUILD)
    ql_unity_batches(${target} ${dir}/src "${ARG_OWN_UNIT}")
  endif()
  target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/src)
  target_compile_options(${target} PRIVATE ${QL_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  ql_precompiled_headers(${target} library)
endfunction()

# Every tests/[<area>/]<module>_test.cpp becomes its own test program, named
# <lib>_[<area>_]<module>_test. With QL_TEST_BATCHES the files of a library make one program per
# label instead, compiled in batches (files named in OWN_UNIT, under tests/, on their own):
# <lib>_test, <lib>_browser_test, <lib>_e2e_test (and <lib>_system_test of the SYSTEM_WIDE files
# below). Either way every browser and whole-program case is its own ctest entry, run in its own
# process, so one slow or crashing case does not hide the others; batched unit cases run in
# QL_UNIT_SHARDS shards per program.
# Files named *browser*_test.cpp get the label "browser", *e2e*_test.cpp "e2e", the rest "unit".
# The Windows build takes every test of a PORTABLE library; of the others, those under win32/
# and the files (relative to tests/) named after WINDOWS: the rest test simulated facilities.
# The tests of the files named after SYSTEM_WIDE change what the whole computer shares (its
# service manager): they run one at a time, whatever their library.
set(QL_UNIT_SHARDS 4 CACHE STRING "Processes that share the unit cases of a batched test program")
function(ql_tests dir)
  cmake_parse_arguments(ARG "PORTABLE" "" "DEPS;OWN_UNIT;WINDOWS;EXCLUDE;SYSTEM_WIDE" ${ARGN})
  if(NOT QL_TESTS)
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  # Test programs the caller builds its own way.
  list(TRANSFORM ARG_EXCLUDE PREPEND ${dir}/tests/)
  list(REMOVE_ITEM tests ${ARG_EXCLUDE})
  ql_platform_filter(tests)
  if(WIN32 AND NOT ARG_PORTABLE)
    list(TRANSFORM ARG_WINDOWS PREPEND ${dir}/tests/)
    set(kept "")
    foreach(src ${tests})
      if(src MATCHES "/win32/" OR src IN_LIST ARG_WINDOWS)
        list(APPEND kept ${src})
      endif()
    endforeach()
    set(tests ${kept})
  endif()
  get_filename_component(libname ${dir} NAME)
  string(REPLACE "-" "_" libname ${libname})
  list(TRANSFORM ARG_SYSTEM_WIDE PREPEND ${dir}/tests/)
  set(programs "")
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(label unit)
    if(name MATCHES "browser")
      set(label browser)
    elseif(name MATCHES "e2e")
      set(label e2e)
    endif()
    if(QL_TEST_BATCHES AND src IN_LIST ARG_SYSTEM_WIDE)
      # A program of their own, so that only their cases wait for one another.
      set(exe ${libname}_system_test)
    elseif(QL_TEST_BATCHES AND label STREQUAL "unit")
      set(exe ${libname}_test)
    elseif(QL_TEST_BATCHES)
      set(exe ${libname}_${label}_test)
    else()
      file(RELATIVE_PATH rel ${dir}/tests ${src})
      get_filename_component(area ${rel} DIRECTORY)
      if(area)
        string(REPLACE "/" "_" area ${area})
        set(exe ${libname}_${area}_${name})
      else()
        set(exe ${libname}_${name})
      endif()
    endif()
    list(APPEND programs ${exe})
    list(APPEND srcs_${exe} ${src})
    if(src IN_LIST ARG_SYSTEM_WIDE)
      set(lock_${exe} RESOURCE_LOCK ql_system_wide)
    endif()
    set(label_${exe} ${label})
  endforeach()
  list(REMOVE_DUPLICATES programs)
  # With no timings of an earlier run (a fresh build folder), ctest starts the tests of the
  # highest COST first: browser and whole-program tests take tens of seconds each and, started
  # last, would leave one core running them alone at the end of the run.
  set(cost_unit 1)
  set(cost_browser 20)
  set(cost_e2e 30)
  foreach(exe ${programs})
    set(label ${label_${exe}})
    add_executable(${exe} ${srcs_${exe}})
    target_compile_options(${exe} PRIVATE ${QL_WARNINGS})
    target_include_directories(${exe} PRIVATE ${dir}/src ${PROJECT_SOURCE_DIR}/tests/support)
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    ql_test_path(source_dir ${PROJECT_SOURCE_DIR})
    ql_test_path(test_data ${dir}/tests/data)
    # QL_TEST_PROGRAM: the program's own name, which batches make differ from the file's.
    target_compile_definitions(${exe} PRIVATE QL_SOURCE_DIR="${source_dir}" QL_TEST_DATA="${test_data}"
      QL_TEST_PROGRAM="${exe}")
    # Only the program's own tests and the whole-program tests need the built executable.
    if(libname STREQUAL "quenlore_agent" OR libname STREQUAL "tests")
      add_dependencies(${exe} quenlore-agent)
      ql_test_path(agent_exe "$<TARGET_FILE:quenlore-agent>")
      target_compile_definitions(${exe} PRIVATE QL_AGENT_EXE="${agent_exe}")
    endif()
    if(QL_TEST_BATCHES)
      ql_unity_batches(${exe} ${dir}/tests "${ARG_OWN_UNIT}")
      # A file's `using namespace` reaches the files after it in its batch: GoogleTest's headers
      # come first, so that their own `testing::` cannot meet a namespace of ours of that name.
      set_target_properties(${exe} PROPERTIES
        UNITY_BUILD_CODE_BEFORE_INCLUDE "#include <gmock/gmock.h>")
    endif()
    ql_precompiled_headers(${exe} test)
    if(QL_TEST_BATCHES AND label STREQUAL "unit")
      # Unit cases take milliseconds, while starting a sanitized process (or a Wine one) takes
      # about half a second of CPU: the cases of a program run in a few shards, processes
      # of their own, so that a run starts some tens of processes instead of some hundreds.
      # A program of fewer files than shards has few cases: a shard per file.
      list(LENGTH srcs_${exe} shards)
      if(shards GREATER QL_UNIT_SHARDS)
        set(shards ${QL_UNIT_SHARDS})
      endif()
      math(EXPR last "${shards} - 1")
      foreach(i RANGE ${last})
        add_test(NAME ${exe}/${i} COMMAND ${exe})
        set_tests_properties(${exe}/${i} PROPERTIES LABELS unit COST 5 ${lock_${exe}}
          ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
      endforeach()
    else()
      gtest_discover_tests(${exe} PROPERTIES LABELS ${label} COST ${cost_${label}} ${lock_${exe}}
        DISCOVERY_TIMEOUT 60 ${QL_TEST_DISCOVERY})
    endif()
  endforeach()
endfunction()

# bench/ and fuzz/ files are named after the library they exercise: <lib>_<name>.cpp links
# <lib> (one of ql_core, de_dudu, ql_winapi, ql_desktop, ql_journey, quenlore_agent).
function(ql_lib_from_name name out)
  foreach(lib quenlore_agent ql_journey ql_desktop ql_winapi de_dudu ql_core)
    if(name MATCHES "^${lib}_")
      set(${out} ${lib} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${name}: name must begin with the library it exercises")
endfunction()
