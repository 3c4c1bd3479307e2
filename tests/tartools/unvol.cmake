# Tests of unvol: the name tables on their own, and the program run on
# archives made by GNU tar and Python's tarfile. Included by
# tests/tartools/CMakeLists.txt.
add_gtest(unvol_names_test ${CMAKE_CURRENT_LIST_DIR}/names_test.cpp LIBS unvolcore)
add_gtest(unvol_test ${CMAKE_CURRENT_LIST_DIR}/unvol_test.cpp)
add_dependencies(unvol_test unvol)
add_gtest(unvol_dos_test ${CMAKE_CURRENT_LIST_DIR}/unvol_dos_test.cpp)
add_dependencies(unvol_dos_test unvol)
