# Client object: the local handle of a remote object, with "Release", the
# generic list calls and the choice of transport.
add_library(hessiancln_client STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/reply_reader.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/hessian_client_api_obj.cpp)
target_include_directories(hessiancln_client PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(hessiancln_client PUBLIC hessiancln_transports hessiancln_dispatch hessianser Boost::headers)

vqk_add_gtest(hessian_client_api_obj_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hessian_client_api_obj_test.cpp
              LIBS hessiancln_client hessiancln_testing vqk_testing)
