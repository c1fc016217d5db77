# vqk_add_gtest(NAME SOURCES src... LIBS lib...)
# Builds one GoogleTest program and registers its cases with CTest (the whole
# program as one test when it runs under an emulator). The Windows build has
# only the tests named in VQK_WINDOWS_TESTS. Every case is labelled with the
# program's name, so that a tree which builds only a few programs runs just
# theirs (ctest -L).
function(vqk_add_gtest name)
  if(NOT VQK_BUILD_TESTS)
    return()
  endif()
  if(VQK_WINDOWS_BUILD AND NOT name IN_LIST VQK_WINDOWS_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(CMAKE_CROSSCOMPILING)
    # One test per program: each start under the emulator (Wine) costs a
    # second or so, too much for one start per case.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS ${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 LABELS ${name})
  endif()
endfunction()
