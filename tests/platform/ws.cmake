# Tests of the websocket kit, with python3-websockets, openssl s_client and
# curl as the peers. ws_test_util is shared with the control channel's tests.
add_library(ws_test_util STATIC ${CMAKE_CURRENT_LIST_DIR}/ws_test_util.cpp)
target_include_directories(ws_test_util PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ws_test_util PUBLIC test_support PkgConfig::JSONCPP)
target_compile_definitions(ws_test_util PRIVATE
  KR_PYTHON="${KR_PYTHON}" WS_CLIENT_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/ws_client.py")

kr_add_gtest(ws_kit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_listener_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ws_tls_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ws_unit_test.cpp
  LIBS platform_ws ws_test_util
  CERTS TIMEOUT 240)
