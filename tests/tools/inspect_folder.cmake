# logsys-inspect over a whole database folder, through its library and its command line.
logsys_add_test(tools_inspect_folder_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FolderInspectorTest.cpp
  LIBS storeinspect Qt5::Core SQLite::SQLite3 logsys_test_support)
add_dependencies(tools_inspect_folder_tests logsys-inspect)
target_compile_definitions(tools_inspect_folder_tests PRIVATE
    LOGSYS_INSPECT_BIN="$<TARGET_FILE:logsys-inspect>")
