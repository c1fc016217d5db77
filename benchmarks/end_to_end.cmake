# end_to_end_bench: backs up and restores a piece through the host program,
# the library, the proxy and the KV-Relay stand-in on loopback (one channel,
# four and 64 channels at once, and TLS), beside a pipe-relay-socket copy of
# the same bytes in the same process shape, and AES-256-GCM's own cost.
if(TARGET vqk_host AND TARGET vqk_ora_sbt_proxy AND TARGET kvrelay_sim AND TARGET hessiancln_testing)
  add_executable(end_to_end_bench ${CMAKE_CURRENT_LIST_DIR}/end_to_end_bench.cpp)
  target_compile_definitions(end_to_end_bench PRIVATE
    VQK_HOST_PROGRAM="$<TARGET_FILE:vqk_host>"
    KVRELAY_SIM_PATH="$<TARGET_FILE:kvrelay_sim>")
  target_link_libraries(end_to_end_bench PRIVATE hessiancln_testing OpenSSL::Crypto)
  add_dependencies(end_to_end_bench vqk_host vqk_ora_sbt vqk_ora_sbt_proxy kvrelay_sim)
  # The in-process library beside the proxy path.
  if(TARGET vqk_inprocess_sbt_testing)
    target_compile_definitions(end_to_end_bench PRIVATE
      VQK_INPROCESS_LIBRARY="$<TARGET_FILE:vqk_inprocess_sbt_testing>")
    add_dependencies(end_to_end_bench vqk_inprocess_sbt_testing)
  endif()
endif()
