add_executable(test_listview
  ${CMAKE_CURRENT_LIST_DIR}/test_listview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_listview_accessible.cpp
)
target_link_libraries(test_listview PRIVATE listview Qt6::Test GTest::gtest)
tavilon_add_tests(test_listview DISCOVERY_MODE PRE_TEST)
