logsys_add_test(intake_control_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControlMessageTest.cpp
  LIBS intake logsys_test_support)
logsys_add_test(intake_server_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KxCommunicationServerTest.cpp
  LIBS intake logsys_test_support
  THREADED)
