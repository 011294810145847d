# logsys-inspect's library on databases the store's own writer made.
logsys_add_test(tools_inspect_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StoreInspectorTest.cpp
  LIBS storeinspect store message cipher document foundation Qt5::Core
       logsys_test_support)
