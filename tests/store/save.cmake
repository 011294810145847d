# The live-database writer, its connection layer, statistics and crash context.
logsys_add_test(store_save_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SqliteMgrTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SqliteSaveMgrTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CommandStatisticsTest.cpp
  LIBS store intake cipher document foundation logsys_test_support)

# The store inside the real service binary (fixed port: never in parallel).
logsys_add_test(store_service_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StoreServiceTest.cpp
  LIBS intake store cipher document foundation SQLite::SQLite3 testsupport_daemon
  SERIAL NEEDS_BINARY THREADED)  # the real service's worker and loop under ThreadSanitizer
