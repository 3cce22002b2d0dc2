# The viewer's message pump: a loopback websocket server on its own loop.
add_library(utils_pump STATIC
  ${CMAKE_CURRENT_LIST_DIR}/WndMessagePump.cpp
)
target_include_directories(utils_pump PUBLIC ${CMAKE_SOURCE_DIR}/Sorvane)
target_link_libraries(utils_pump PUBLIC common platform_ws)
