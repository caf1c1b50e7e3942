# A test program's tests for ctest: one by one where the program runs natively;
# under wine, where every start costs seconds, the whole program as one test.
function(tavilon_add_tests target)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${TAVILON_TEST_ENV}" FIXTURES_REQUIRED wine_display)
  else()
    gtest_discover_tests(${target} PROPERTIES ENVIRONMENT "${TAVILON_TEST_ENV}")
  endif()
endfunction()
