kr_add_gtest(process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LIBS platform_process
  TIMEOUT 120)
