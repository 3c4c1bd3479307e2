# unvol: the name tables and extraction (library unvolcore, which the tests
# link too) and the program itself. Included by tartools/CMakeLists.txt.
add_library(unvolcore STATIC ${CMAKE_CURRENT_LIST_DIR}/names.cpp ${CMAKE_CURRENT_LIST_DIR}/extract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autoname.cpp)
target_include_directories(unvolcore PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(unvolcore PUBLIC tarcore hostdos)

add_tool(unvol ${CMAKE_CURRENT_LIST_DIR}/unvol.cpp)
target_link_libraries(unvol PRIVATE unvolcore)
