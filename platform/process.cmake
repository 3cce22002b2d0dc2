# Child processes of the agent (the sibling programs) over posix_spawn.
add_library(platform_process STATIC
  ${CMAKE_CURRENT_LIST_DIR}/process/process_base.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process/process_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process/ChildReaper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process/ChildState.cpp
)
target_include_directories(platform_process PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(platform_process PUBLIC common Threads::Threads)
