# Until the whole program builds for Windows: the server client (its frame, records and
# WinHTTP transport) as a library of its own, with its Windows test against ql-serve-https, the
# tests' HTTPS servers built for Linux (QL_SERVE_HTTPS, which scripts/windows builds).
set(agent ${PROJECT_SOURCE_DIR}/quenlore-agent)
add_library(quenlore_agent_server_client STATIC
  ${agent}/src/service/client.cpp
  ${agent}/src/service/client_records.cpp
  ${agent}/src/service/win32/http_transport.cpp
  # The journey targets the served configuration turns into.
  ${PROJECT_SOURCE_DIR}/ql-journey/src/run/control.cpp)
target_include_directories(quenlore_agent_server_client
  PUBLIC ${agent}/include ${PROJECT_SOURCE_DIR}/ql-journey/include PRIVATE ${agent}/src)
target_compile_options(quenlore_agent_server_client PRIVATE ${QL_WARNINGS})
target_link_libraries(quenlore_agent_server_client PUBLIC ql_core de_dudu winhttp crypt32 ncrypt)

set(QL_SERVE_HTTPS "" CACHE FILEPATH "ql-serve-https built for this machine (the Windows tests' HTTPS servers)")
if(QL_TESTS AND QL_SERVE_HTTPS)
  add_executable(quenlore_agent_service_win32_client_test ${agent}/tests/service/win32/client_test.cpp)
  target_compile_options(quenlore_agent_service_win32_client_test PRIVATE ${QL_WARNINGS})
  target_include_directories(quenlore_agent_service_win32_client_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(quenlore_agent_service_win32_client_test PRIVATE quenlore_agent_server_client GTest::gtest)
  target_compile_definitions(quenlore_agent_service_win32_client_test PRIVATE QL_SERVE_HTTPS="${QL_SERVE_HTTPS}")
  # One program run: the servers start once for all its cases.
  add_test(NAME quenlore_agent_service_win32_client_test COMMAND quenlore_agent_service_win32_client_test)
  set_tests_properties(quenlore_agent_service_win32_client_test PROPERTIES LABELS unit)
endif()
