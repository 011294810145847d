# The intake's bounds with small figures (connection cap, body length, in-flight budget,
# frame and idle time-outs) and the owner look-up of a local peer.
logsys_add_test(intake_bounds_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/IntakeBoundsTest.cpp
  LIBS intake logsys_test_support
  THREADED)
