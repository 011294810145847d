# The live-database writer, its connection layer, statistics and crash context.
logsys_add_test(store_save_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SqliteMgrTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SqliteSaveMgrTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CommandStatisticsTest.cpp
  LIBS store intake cipher document foundation)
