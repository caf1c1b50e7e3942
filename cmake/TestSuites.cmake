# A test program's tests for ctest: one by one where the program runs natively;
# under wine, where every start costs seconds, the whole program as one test.
#
#   tavilon_add_tests(target [SERIAL filter] [SLOW filter] [gtest_discover_tests options...])
#
# SERIAL names the tests (a GoogleTest filter, patterns joined by ':') whose
# timing matters: signals sent after a delay, children raced against a save.
# ctest -j runs each of them alone. SLOW names the heavy ones; they carry the
# label `slow` (ctest -L slow, ctest -LE slow). A test named in both must be
# named by the same pattern in both. Under wine the one test of the program
# runs alone when the program holds any SERIAL test.
function(tavilon_add_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SERIAL;SLOW" "")
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${TAVILON_TEST_ENV}" FIXTURES_REQUIRED wine_display)
    if(arg_SERIAL)
      set_tests_properties(${target} PROPERTIES RUN_SERIAL TRUE)
    endif()
    return()
  endif()

  string(REPLACE ":" ";" serial "${arg_SERIAL}")
  string(REPLACE ":" ";" slow "${arg_SLOW}")
  set(special ${serial} ${slow})
  list(REMOVE_DUPLICATES special)
  # Each pattern in the group of its properties; one discovery per group.
  set(groups "")
  foreach(pattern IN LISTS special)
    set(group "")
    if(pattern IN_LIST serial)
      string(APPEND group "serial")
    endif()
    if(pattern IN_LIST slow)
      string(APPEND group "slow")
    endif()
    list(APPEND groups ${group})
    list(APPEND patterns_${group} ${pattern})
  endforeach()
  list(REMOVE_DUPLICATES groups)

  set(rest "")
  if(special)
    list(JOIN special ":" rest)
    set(rest TEST_FILTER "-${rest}")
  endif()
  gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} ${rest}
    PROPERTIES ENVIRONMENT "${TAVILON_TEST_ENV}")

  foreach(group IN LISTS groups)
    list(JOIN patterns_${group} ":" filter)
    # A test a narrower pattern of a group with more properties takes is
    # that group's alone: "SaveTurns.*" serial leaves out a serial and slow
    # "SaveTurns.Concurrent*". Each test is discovered once.
    set(narrower "")
    foreach(other IN LISTS groups)
      string(LENGTH "${other}" other_length)
      string(LENGTH "${group}" group_length)
      if(NOT other STREQUAL group AND other_length GREATER group_length AND other MATCHES "${group}")
        list(APPEND narrower ${patterns_${other}})
      endif()
    endforeach()
    if(narrower)
      list(JOIN narrower ":" narrower)
      string(APPEND filter "-${narrower}")
    endif()
    set(properties ENVIRONMENT "${TAVILON_TEST_ENV}")
    if(group MATCHES "serial")
      list(APPEND properties RUN_SERIAL TRUE)
    endif()
    if(group MATCHES "slow")
      list(APPEND properties LABELS slow)
    endif()
    gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} TEST_FILTER "${filter}" PROPERTIES ${properties})
  endforeach()
endfunction()
