# Raw stream dispatcher throughput beside a plain loopback socket.
if(TARGET hessiancln_stream AND TARGET hessiancln_testing)
  add_executable(stream_dispatcher_bench ${CMAKE_CURRENT_SOURCE_DIR}/stream_dispatcher_bench.cpp)
  target_link_libraries(stream_dispatcher_bench PRIVATE hessiancln_stream hessiancln_testing vqk_crc32)
endif()
