# The upload pass over rotated databases, delivered to an in-process logsys-collector.
if(TARGET store AND TARGET reporting AND TARGET collector)
  logsys_add_test(store_upload_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SqliteUploadMgrTest.cpp
    LIBS store reporting intake document cipher collector ZLIB::ZLIB SQLite::SQLite3
         logsys_test_support
    THREADED)
  target_compile_definitions(store_upload_tests PRIVATE RAPIDJSON_HAS_STDSTRING=1)
endif()
