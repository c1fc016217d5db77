# kvrelay_sim_bench: pushes pipelined SendMoreData calls into one piece on a
# running kvrelay_sim and reads it back with five ReceiveMore calls in flight,
# beside a plain loopback socket copy of the same bytes.
if(TARGET kvrelay_sim AND TARGET hessianser)
  add_executable(kvrelay_sim_bench ${CMAKE_CURRENT_LIST_DIR}/kvrelay_sim_bench.cpp)
  target_link_libraries(kvrelay_sim_bench PRIVATE hessianser hessiancln_frame_format vqk_crc32 Threads::Threads)
  target_compile_definitions(kvrelay_sim_bench PRIVATE KVRELAY_SIM_PATH="$<TARGET_FILE:kvrelay_sim>")
  add_dependencies(kvrelay_sim_bench kvrelay_sim)
endif()
