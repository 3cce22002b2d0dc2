# The upload manager and the recording controller.
kr_add_gtest(upload_mgr_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_mgr_test.cpp ${CMAKE_CURRENT_LIST_DIR}/storage_support.cpp
  LIBS utils_upload
  CERTS
  TIMEOUT 180)
kr_add_gtest(screen_recorder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_recorder_test.cpp ${CMAKE_CURRENT_LIST_DIR}/storage_support.cpp
  LIBS utils_upload
  TIMEOUT 60)
