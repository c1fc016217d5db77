# Dispatcher core: the transport interface with its asynchronous worker pool
# and the URL parser shared by the transports.
add_library(hessiancln_dispatch STATIC ${CMAKE_CURRENT_SOURCE_DIR}/call_dispatcher.cpp)
target_include_directories(hessiancln_dispatch PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(hessiancln_dispatch PUBLIC hessianser vqk_common Boost::headers Threads::Threads)

vqk_add_gtest(call_dispatcher_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/call_dispatcher_test.cpp
              LIBS hessiancln_dispatch vqk_testing)
