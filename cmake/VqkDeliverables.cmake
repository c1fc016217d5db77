# Keeps test-only code out of what ships: a test-only target is one named
# <something>_testing (the targets of the testing/ folders) or GoogleTest.
# vqk_check_deliverables fails the configuration when a deliverable reaches
# one through its link libraries, directly or through any other target.

set(VQK_TEST_ONLY_TARGET_PATTERN "(_testing$|^GTest::|^GMock::)")

# vqk_find_test_only_link(TARGET OUT_VAR)
# Sets OUT_VAR to the chain "TARGET -> ... -> X" that links TARGET to the
# first test-only target X it reaches, or to "" when there is none. Walks
# LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES of every target breadth first;
# every target named in an entry counts, also inside generator expressions
# ($<LINK_LIBRARY:...>, $<LINK_ONLY:...>, conditions), whatever they select.
function(vqk_find_test_only_link start out_var)
  set(queue ${start})
  set(seen ${start})
  set("chain_${start}" "${start}")
  while(queue)
    list(POP_FRONT queue current)
    set(entries "")
    # An interface library has no LINK_LIBRARIES (CMake before 3.19 refuses
    # even to read it).
    set(properties INTERFACE_LINK_LIBRARIES)
    get_target_property(type ${current} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND properties LINK_LIBRARIES)
    endif()
    foreach(property IN LISTS properties)
      get_target_property(values ${current} ${property})
      if(values)
        list(APPEND entries ${values})
      endif()
    endforeach()
    foreach(entry IN LISTS entries)
      string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*" names "${entry}")
      foreach(name IN LISTS names)
        if(NOT TARGET ${name} OR name IN_LIST seen)
          continue()
        endif()
        set("chain_${name}" "${chain_${current}} -> ${name}")
        if(name MATCHES "${VQK_TEST_ONLY_TARGET_PATTERN}")
          set(${out_var} "${chain_${name}}" PARENT_SCOPE)
          return()
        endif()
        list(APPEND seen ${name})
        list(APPEND queue ${name})
      endforeach()
    endforeach()
  endwhile()
  set(${out_var} "" PARENT_SCOPE)
endfunction()

# vqk_check_deliverables(TARGET...)
# Fails the configuration when one of the targets links test-only code.
function(vqk_check_deliverables)
  foreach(deliverable IN LISTS ARGN)
    if(NOT TARGET ${deliverable})
      message(FATAL_ERROR "Deliverable '${deliverable}' is not a target")
    endif()
    vqk_find_test_only_link(${deliverable} chain)
    if(chain)
      message(FATAL_ERROR "Deliverable '${deliverable}' links test-only code: ${chain}")
    endif()
  endforeach()
endfunction()
