# GoogleTest from Debian's source package, built with the same flags as our code.
set(SETUPKIT_GTEST_DIR /usr/src/googletest/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${SETUPKIT_GTEST_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources are missing at ${SETUPKIT_GTEST_DIR}: install the Debian package googletest (scripts/setup.sh).")
endif()

add_library(setupkit_gtest STATIC
  ${SETUPKIT_GTEST_DIR}/src/gtest-all.cc
  ${SETUPKIT_GTEST_DIR}/src/gtest_main.cc)
# Our custom port header comes first so that gtest's own empty one is not used.
target_include_directories(setupkit_gtest SYSTEM BEFORE PUBLIC
  ${CMAKE_SOURCE_DIR}/third_party_port/gtest
  ${SETUPKIT_GTEST_DIR}/include)
target_include_directories(setupkit_gtest PRIVATE ${SETUPKIT_GTEST_DIR})
if(NOT SETUPKIT_WINDOWS)
  find_package(Threads REQUIRED)
  target_link_libraries(setupkit_gtest PUBLIC Threads::Threads)
endif()

if(SETUPKIT_WINDOWS)
  set(SETUPKIT_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
  # One prefix per build folder, made once before the tests run in parallel and ended after.
  add_test(NAME wine_prefix_init COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh init ${SETUPKIT_WINEPREFIX})
  set_tests_properties(wine_prefix_init PROPERTIES FIXTURES_SETUP wine)
  add_test(NAME wine_prefix_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh stop ${SETUPKIT_WINEPREFIX})
  set_tests_properties(wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine)
endif()

# setupkit_add_unit_test(NAME SOURCES ... LIBS ...): one gtest program, one ctest entry.
function(setupkit_add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  setupkit_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support setupkit_gtest)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(SETUPKIT_WINDOWS)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endfunction()

# setupkit_add_code_page_test(NAME): the program's *CodePage932* cases once more under
# the ANSI code page 932, which Wine takes from a Japanese locale (scripts/setup.sh
# generates it); without that locale the cases report themselves skipped.
function(setupkit_add_code_page_test name)
  add_test(NAME ${name}_cp932 COMMAND ${name} --gtest_filter=*CodePage932*)
  set_tests_properties(${name}_cp932 PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED wine
    ENVIRONMENT "LANG=ja_JP.UTF-8;LC_ALL=ja_JP.UTF-8")
endfunction()
