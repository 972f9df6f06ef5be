# qx_module(NAME DIR dir DEPS ... [TEST_DEPS ...] [SERIAL gtest-filter])
# Every *.cpp of the folder except *_test.cpp goes into the static library NAME;
# every *_test.cpp goes into the test program NAME_test, registered with ctest.
# Files named *_linux.cpp or *_macos.cpp are built only on that system.
# New files need no CMake edit: the globs are re-checked at build time.
# SERIAL names (as a gtest filter) the tests that need a quiet machine: ctest
# runs each of them alone.
function(qx_module name)
  cmake_parse_arguments(M "" "DIR;SERIAL" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/${M_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  # Platform implementations: foo_linux.cpp on Linux, foo_macos.cpp on macOS.
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(FILTER srcs EXCLUDE REGEX "_macos(_test)?\\.cpp$")
    list(FILTER tests EXCLUDE REGEX "_macos(_test)?\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_linux(_test)?\\.cpp$")
    list(FILTER tests EXCLUDE REGEX "_linux(_test)?\\.cpp$")
  endif()
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(NOT srcs)
    # Header-only so far: keep the target so dependants link uniformly.
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads)
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} qx_testsupport ${M_TEST_DEPS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name}_test PRIVATE QX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QX_BINARY_DIR="${CMAKE_BINARY_DIR}"
                               QX_TESTING)
    if(M_SERIAL)
      gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${M_SERIAL}"
                           PROPERTIES LABELS "${name}")
      gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${M_SERIAL}"
                           PROPERTIES LABELS "${name}" RUN_SERIAL TRUE)
    else()
      gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES LABELS "${name}")
    endif()
  endif()
endfunction()
