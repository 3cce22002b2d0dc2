# The upload manager and the recording controller.
add_library(utils_upload STATIC
  ${CMAKE_CURRENT_LIST_DIR}/upload_mgr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload_mgr_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/screen_recorder.cpp
)
target_include_directories(utils_upload PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(utils_upload PUBLIC utils_storage network common)
