# The host client and logsys-send.
logsys_add_test(tools_client_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostClientTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SessionFileTest.cpp
  LIBS hostclient)
