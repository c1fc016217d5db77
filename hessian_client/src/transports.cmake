# The TLS stream of the framed transport, also used by the KV-Relay stand-in.
add_library(hessiancln_tls STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tls_stream.cpp)
target_include_directories(hessiancln_tls PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(hessiancln_tls PUBLIC Boost::headers Boost::system OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# Call transports: the framed TCP/TLS stream dispatcher and the HTTP(S)
# dispatcher, on the dispatcher core.
add_library(hessiancln_transports STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/tls_settings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tls_system_store_${VQK_PLATFORM}.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stream_frame.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stream_socket.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stream_dispatch_conn.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/stream_dispatcher.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_dispatcher.cpp)
target_include_directories(hessiancln_transports PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(hessiancln_transports PUBLIC
  hessiancln_dispatch hessiancln_tls hessianser vqk_common Boost::headers Boost::system OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads PRIVATE vqk_crc32)
if(VQK_WINDOWS_BUILD)
  target_link_libraries(hessiancln_transports PRIVATE crypt32)
endif()

vqk_add_gtest(tls_system_store_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tls_system_store_test.cpp
  LIBS hessiancln_transports vqk_testing $<$<BOOL:${VQK_WINDOWS_BUILD}>:crypt32>)

vqk_add_gtest(tls_stream_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tls_stream_test.cpp
  LIBS hessiancln_tls hessiancln_testing vqk_testing)
vqk_add_gtest(stream_frame_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_frame_test.cpp
  LIBS hessiancln_transports vqk_crc32)
vqk_add_gtest(stream_socket_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_socket_test.cpp
  LIBS hessiancln_transports)
vqk_add_gtest(stream_dispatch_conn_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_dispatch_conn_test.cpp
  LIBS hessiancln_transports hessiancln_testing vqk_crc32 vqk_testing)
vqk_add_gtest(stream_dispatcher_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stream_dispatcher_test.cpp
  LIBS hessiancln_transports hessiancln_testing vqk_crc32 vqk_testing)
vqk_add_gtest(http_dispatcher_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_dispatcher_test.cpp
  LIBS hessiancln_transports hessiancln_testing vqk_testing)
