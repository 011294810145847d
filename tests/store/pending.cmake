# The progress record of pending uploads.
if(TARGET store)
  logsys_add_test(store_pending_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/PendingUploadTest.cpp
    LIBS store logsys_test_support)
endif()
