# One library per folder: include/<name>/ public headers, src/*.cpp, tests/*_test.cpp.
set(QL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-qual
    -Wno-missing-field-initializers
    # g++ 12 misreads the frame allocator of Asio's coroutines as a mismatched delete.
    -Wno-mismatched-new-delete
    # and, optimising, sees overlapping copies in std::string concatenation that cannot happen.
    -Wno-restrict)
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
  # The libraries' files share most of their heavy headers and template instantiations:
  # compiled in batches, each is parsed and generated once per batch instead of once per file.
  # OWN_UNIT names the files (under src/) whose file-local helpers share a name with another
  # file's, compiled on their own.
  if(QL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A file included into a batch is no longer the main file, so g++ flags coroutine frames
    # that hold its file-local types; that is only true of the batch, not of the code.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    list(TRANSFORM ARG_OWN_UNIT PREPEND ${dir}/src/)
    set_source_files_properties(${ARG_OWN_UNIT} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/src)
  target_compile_options(${target} PRIVATE ${QL_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# Every tests/[<area>/]<module>_test.cpp becomes its own test program, named
# <lib>_[<area>_]<module>_test, so one slow or crashing module does not hide the others.
# Files named *browser*_test.cpp get the label "browser", *e2e*_test.cpp "e2e", the rest "unit".
function(ql_tests dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT QL_TESTS)
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  ql_platform_filter(tests)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(libname ${dir} NAME)
    string(REPLACE "-" "_" libname ${libname})
    file(RELATIVE_PATH rel ${dir}/tests ${src})
    get_filename_component(area ${rel} DIRECTORY)
    if(area)
      string(REPLACE "/" "_" area ${area})
      set(exe ${libname}_${area}_${name})
    else()
      set(exe ${libname}_${name})
    endif()
    add_executable(${exe} ${src})
    target_compile_options(${exe} PRIVATE ${QL_WARNINGS})
    target_include_directories(${exe} PRIVATE ${dir}/src ${PROJECT_SOURCE_DIR}/tests/support)
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    ql_test_path(source_dir ${PROJECT_SOURCE_DIR})
    ql_test_path(test_data ${dir}/tests/data)
    target_compile_definitions(${exe} PRIVATE QL_SOURCE_DIR="${source_dir}" QL_TEST_DATA="${test_data}")
    # Only the program's own tests and the whole-program tests need the built executable.
    if(libname STREQUAL "quenlore_agent" OR libname STREQUAL "tests")
      add_dependencies(${exe} quenlore-agent)
      ql_test_path(agent_exe "$<TARGET_FILE:quenlore-agent>")
      target_compile_definitions(${exe} PRIVATE QL_AGENT_EXE="${agent_exe}")
    endif()
    set(label unit)
    if(name MATCHES "browser")
      set(label browser)
    elseif(name MATCHES "e2e")
      set(label e2e)
    endif()
    gtest_discover_tests(${exe} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60 ${QL_TEST_DISCOVERY})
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
