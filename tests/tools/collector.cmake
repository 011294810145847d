# logsys-collector: its library and its program.
if(TARGET collector)
  logsys_add_test(collector_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CollectorTest.cpp
    LIBS collector KxQiSvr ZLIB::ZLIB logsys_test_support)
  add_dependencies(collector_tests logsys-collector)
  target_compile_definitions(collector_tests PRIVATE
      LOGSYS_COLLECTOR_BIN="$<TARGET_FILE:logsys-collector>")
endif()
