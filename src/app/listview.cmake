# The variable list: a static library of its own so the form, its tests and
# the benchmark link the same code. Its rows are the row store's (src/form).
add_library(listview STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TListView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TListView.h
  ${CMAKE_CURRENT_LIST_DIR}/TListViewAccessible.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TListViewAccessible.h
)
target_include_directories(listview PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(listview PUBLIC Qt6::Widgets PRIVATE rowstore)
