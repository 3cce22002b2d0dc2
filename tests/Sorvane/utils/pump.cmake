# The stand-in for the sibling viewer, shared with the session tests.
add_library(pump_test_client STATIC ${CMAKE_CURRENT_LIST_DIR}/pump_client.cpp)
target_include_directories(pump_test_client PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(pump_test_client PRIVATE KR_PYTHON="${KR_PYTHON}" KR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(pump_test_client PUBLIC test_support Threads::Threads)

kr_add_gtest(utils_pump_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pump_test.cpp
  LIBS utils_pump pump_test_client
  TIMEOUT 180)
