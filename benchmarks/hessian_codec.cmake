# Hessian codec on the data path, beside memcpy of the same block.
if(benchmark_FOUND)
  add_executable(hessian_codec_benchmark ${CMAKE_CURRENT_SOURCE_DIR}/hessian_codec_benchmark.cpp)
  target_link_libraries(hessian_codec_benchmark PRIVATE hessiancln_stubs benchmark::benchmark)
endif()
