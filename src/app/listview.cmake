# The variable list's rows: standard C++, no Qt, so its tests need no window.
add_library(rowstore STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TRowStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TRowStore.h
)
target_include_directories(rowstore PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# BulkAllocator.h, for the row array
target_link_libraries(rowstore PUBLIC backup)

# The variable list: a static library of its own so the form, its tests and
# the benchmark link the same code.
add_library(listview STATIC
  ${CMAKE_CURRENT_LIST_DIR}/TListView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TListView.h
  ${CMAKE_CURRENT_LIST_DIR}/TListViewAccessible.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TListViewAccessible.h
)
target_include_directories(listview PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(listview PUBLIC Qt6::Widgets PRIVATE rowstore)
