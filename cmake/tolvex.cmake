# Test support: every test target (the test binaries, the end-to-end harness, the stand-ins
# built as libraries) links tolvex_testing. It brings GoogleTest and defines TOLVEX_TESTING,
# without which each package's testing header (<pkg>/testing.h) refuses to compile, so test
# support is never built into a library or program; and the source and build directories.
add_library(tolvex_testing INTERFACE)
target_compile_definitions(tolvex_testing INTERFACE TOLVEX_TESTING=1
  TOLVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TOLVEX_BINARY_DIR="${CMAKE_BINARY_DIR}")
target_link_libraries(tolvex_testing INTERFACE GTest::gtest GTest::gmock)

# tolvex_test(NAME SOURCES... LIBS... [PROPERTIES CTest properties...]): one GoogleTest binary,
# each test registered with CTest, with the properties given.
function(tolvex_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(TOLVEX_FUZZ)
    # Defined so that directories may still add to it, but neither built nor registered.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tolvex_testing GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()

# tolvex_library(NAME DEPS libs... [TEST_DEPS libs...] [TEST_PROPERTIES properties...]): the
# library tolvex_NAME from every .cpp file of the calling directory, and the test binary
# NAME_test from its *_test.cpp files.
function(tolvex_library name)
  cmake_parse_arguments(L "" "" "DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  add_library(tolvex_${name} ${srcs})
  target_include_directories(tolvex_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tolvex_${name} PUBLIC tolvex_base ${L_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    tolvex_test(${name}_test SOURCES ${tests} LIBS tolvex_${name} ${L_TEST_DEPS}
                PROPERTIES ${L_TEST_PROPERTIES})
  endif()
endfunction()
