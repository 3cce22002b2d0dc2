# SQLite wrappers, the recording-history store and the HTTP client.
add_library(utils_storage STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SqlDatabase.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SqlQuery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HistoryInfoDb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpBase.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HttpBaseUpload.cpp
)
target_include_directories(utils_storage PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(utils_storage PUBLIC common PkgConfig::SQLITE3 CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
