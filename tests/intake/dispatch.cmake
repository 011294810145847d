# Message decoders, command tables and the dispatcher over a real store.
logsys_add_test(intake_dispatch_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MsgDecoderTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/MsgDispatcherTest.cpp
  LIBS intake store cipher document foundation logsys_test_support)
