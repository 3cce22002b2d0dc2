# SQLite wrappers, the recording-history store and the HTTP client.
kr_add_gtest(storage_sql_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_sql_test.cpp ${CMAKE_CURRENT_LIST_DIR}/storage_support.cpp
  LIBS utils_storage
  TIMEOUT 120)
kr_add_gtest(storage_history_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_history_test.cpp ${CMAKE_CURRENT_LIST_DIR}/storage_support.cpp
  LIBS utils_storage
  TIMEOUT 180)
kr_add_gtest(storage_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_http_test.cpp ${CMAKE_CURRENT_LIST_DIR}/storage_support.cpp
  LIBS utils_storage
  CERTS
  TIMEOUT 180)
