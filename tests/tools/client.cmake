# The host client and logsys-send.
logsys_add_test(tools_client_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostClientTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SessionFileTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SendProgramTest.cpp
  LIBS hostclient logsys_test_support
  THREADED)  # the fake listener runs on a thread of its own
add_dependencies(tools_client_tests logsys-send)
target_compile_definitions(tools_client_tests PRIVATE
    LOGSYS_SEND_BIN="$<TARGET_FILE:logsys-send>")

# Against the real service on port 6868 (never in parallel).
logsys_add_test(tools_client_service_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SendReplayServiceTest.cpp
  LIBS hostclient storeinspect intake foundation testsupport_daemon
  SERIAL NEEDS_BINARY)
if(TARGET tools_client_service_tests)
  add_dependencies(tools_client_service_tests logsys-send)
  target_compile_definitions(tools_client_service_tests PRIVATE
      LOGSYS_SEND_BIN="$<TARGET_FILE:logsys-send>")
endif()
