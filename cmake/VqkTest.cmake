# vqk_add_gtest(NAME SOURCES src... LIBS lib...)
# Builds one GoogleTest program and registers its cases with CTest, each
# labelled with the program's name, so that a tree which builds only a few
# programs runs just theirs (ctest -L).
function(vqk_add_gtest name)
  if(NOT VQK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()
