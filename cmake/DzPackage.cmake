# dz_package(NAME <target> SOURCES ... [PLATFORM_SOURCES stem ...] [DEPS ...])
#
# One static library per package. For every stem listed in PLATFORM_SOURCES the
# file <stem>_linux.cpp or <stem>_windows.cpp is added, whichever matches the
# platform being built.
function(dz_package)
  cmake_parse_arguments(P "" "NAME" "SOURCES;PLATFORM_SOURCES;DEPS" ${ARGN})
  set(srcs ${P_SOURCES})
  foreach(stem IN LISTS P_PLATFORM_SOURCES)
    list(APPEND srcs ${stem}_${DZ_PLATFORM}.cpp)
  endforeach()
  add_library(${P_NAME} STATIC ${srcs})
  target_include_directories(${P_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} PRIVATE dz_warnings)
endfunction()

# dz_test(<name> SOURCES ... DEPS ...): a GoogleTest binary registered with CTest,
# case by case, or as one test running all its cases with DZ_TEST_PER_BINARY.
#
# Test files named <stem>_linux_test.cpp or <stem>_windows_test.cpp hold the
# cases of one platform's backend and build on that platform only; a test
# made of such files alone does not exist elsewhere (check with
# if(TARGET ...) before adding to it).
function(dz_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  set(srcs)
  foreach(src IN LISTS T_SOURCES)
    if(src MATCHES "_(linux|windows)_test\\.cpp$" AND NOT src MATCHES "_${DZ_PLATFORM}_test\\.cpp$")
      continue()
    endif()
    list(APPEND srcs ${src})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  # The libraries of the shared precompiled header too: its users need its
  # definitions (FMT_SHARED and the like), or the compiler will not use it.
  target_link_libraries(${name} PRIVATE ${T_DEPS} dz_test_support GTest::gtest GTest::gmock
                        GTest::gtest_main fmt::fmt nlohmann_json::nlohmann_json dz_warnings)
  if(TARGET dz_test_pch)
    target_precompile_headers(${name} REUSE_FROM dz_test_pch)
  endif()
  if(DZ_TEST_PER_BINARY)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "DZ_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "DZ_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()
