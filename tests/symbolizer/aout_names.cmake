# Tests of the a.out reader and of the name lookups and listing. The real-data
# tests link a.out images from gcc -gstabs objects with aout_image.py.
add_library(aout_fixture STATIC ${CMAKE_CURRENT_LIST_DIR}/aout_fixture.cpp)
target_link_libraries(aout_fixture PUBLIC test_support)
target_compile_definitions(aout_fixture PRIVATE
  HOSTDOS_BIN_DIR="${HOSTDOS_BIN_DIR}"
  HOSTDOS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

add_gtest(symbolizer_aout_test ${CMAKE_CURRENT_LIST_DIR}/aout_test.cpp LIBS aout_fixture symbols)
add_dependencies(symbolizer_aout_test nametrace)
add_gtest(symbolizer_names_test ${CMAKE_CURRENT_LIST_DIR}/names_test.cpp LIBS aout_fixture symbols)
add_dependencies(symbolizer_names_test nametrace)
# The name fuzz target, like the loader's, compiles the module's sources itself
# so that libFuzzer's coverage and the sanitizers reach into them.
get_target_property(NAMES_FUZZ_SOURCES symbols SOURCES)
get_target_property(SYMBOLS_DIR symbols SOURCE_DIR)
list(TRANSFORM NAMES_FUZZ_SOURCES PREPEND ${SYMBOLS_DIR}/)
add_fuzz_target(symbolizer_names ${CMAKE_CURRENT_LIST_DIR}/names_corpus ${CMAKE_CURRENT_LIST_DIR}/names_fuzz.cpp
                ${NAMES_FUZZ_SOURCES} LIBS hostdos)
foreach(t symbolizer_names_replay symbolizer_names_fuzz)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/symbolizer)
  endif()
endforeach()
