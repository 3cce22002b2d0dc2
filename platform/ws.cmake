# Our websocket kit over Boost.Beast and Asio's TLS: listeners for the control
# channel and the viewer's message pump.
add_library(platform_ws STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ws/WsAddress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws/WsFrameKindScanner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws/WsSendQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws/WsSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws/WsSessionTls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws/WsAcceptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws/WsListener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws/WsUpgradeRequest.cpp
)
target_include_directories(platform_ws PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(platform_ws PUBLIC common Boost::system OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
