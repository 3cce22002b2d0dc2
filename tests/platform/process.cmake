add_executable(process_exit_helper ${CMAKE_CURRENT_LIST_DIR}/process_exit_helper.cpp)
target_link_libraries(process_exit_helper PRIVATE platform_process)

kr_add_gtest(process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LIBS platform_process
  TIMEOUT 120)
target_compile_definitions(process_test PRIVATE KR_PROCESS_EXIT_HELPER="$<TARGET_FILE:process_exit_helper>")
add_dependencies(process_test process_exit_helper)
