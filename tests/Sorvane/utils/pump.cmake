kr_add_gtest(utils_pump_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pump_test.cpp
  LIBS utils_pump
  TIMEOUT 180)
