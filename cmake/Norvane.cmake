# Helpers shared by the package and test folders.

include(GoogleTest)
find_package(GTest REQUIRED)

# norvane_library(NAME SOURCES a.cpp ... DEPS other libs...)
# Makes the static library norvane_NAME with the source tree as include root.
function(norvane_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(norvane_${name} STATIC ${A_SOURCES})
  target_include_directories(norvane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(norvane_${name} PUBLIC ${A_DEPS})
endfunction()

# norvane_test(NAME SOURCES ... DEPS ... [LABELS unit|integration|e2e ...] [ENV K=V ...]
#              [RESOURCE_LOCK name...] [TIMEOUT seconds])
# A GoogleTest executable whose cases ctest lists one by one. Tests labelled
# "unit" are built and run again under the sanitizers.
function(norvane_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;RESOURCE_LOCK" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  # A test the sanitizer builds leave out is still declared, never built and
  # never run, so that the settings its folder adds to it keep working.
  set(skip FALSE)
  if(NORVANE_UNIT_ONLY AND NOT "unit" IN_LIST A_LABELS)
    set(skip TRUE)
  endif()
  # The suites that start threads also run under ThreadSanitizer (label
  # "threads"); the ThreadSanitizer build makes nothing else.
  if(name IN_LIST NORVANE_THREAD_TESTS)
    list(APPEND A_LABELS threads)
    set_property(GLOBAL APPEND PROPERTY NORVANE_THREAD_TEST_TARGETS ${name})
  elseif(NORVANE_TSAN)
    set(skip TRUE)
  endif()
  if(skip)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    NORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    NORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}"
    NORVANE_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
  if(CMAKE_CROSSCOMPILING AND WIN32)
    norvane_wine_test(${name} "${A_LABELS}" ${A_TIMEOUT} "${A_ENV}")
    return()
  endif()
  # gtest_discover_tests cannot pass list values (several labels, variables
  # or locks) through its PROPERTIES, so they are set by a file ctest reads
  # after the discovered tests.
  gtest_discover_tests(${name} TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT ${A_TIMEOUT} DISCOVERY_TIMEOUT 60)
  set(props "LABELS [==[${A_LABELS}]==]")
  if(A_ENV)
    string(APPEND props " ENVIRONMENT [==[${A_ENV}]==]")
  endif()
  if(A_RESOURCE_LOCK)
    string(APPEND props " RESOURCE_LOCK [==[${A_RESOURCE_LOCK}]==]")
  endif()
  set(propfile ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${propfile} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${propfile})
  if("unit" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY NORVANE_UNIT_TESTS ${name})
  endif()
endfunction()

# The fixture "wine_prefix": the build's Wine prefix, made once and started
# before the first test that asks for it (tests of any folder may), stopped
# after the last.
function(norvane_wine_prefix_fixture)
  get_property(made GLOBAL PROPERTY NORVANE_WINE_PREFIX_FIXTURE)
  if(made)
    return()
  endif()
  set_property(GLOBAL PROPERTY NORVANE_WINE_PREFIX_FIXTURE TRUE)
  add_test(NAME norvane_wine_prefix
           COMMAND ${CMAKE_SOURCE_DIR}/tools/windows/wine-prefix.sh ${CMAKE_BINARY_DIR}/wine)
  set_tests_properties(norvane_wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 900)
  add_test(NAME norvane_wine_prefix_stop
           COMMAND ${CMAKE_SOURCE_DIR}/tools/windows/wine-prefix.sh ${CMAKE_BINARY_DIR}/wine --stop)
  set_tests_properties(norvane_wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 60)
endfunction()

# A test program of the Windows build runs whole under Wine (one start of
# Wine per program rather than per case), in the build's own Wine prefix
# (tools/windows/wine-prefix.sh, a fixture run before the first test).
function(norvane_wine_test name labels timeout env)
  norvane_wine_prefix_fixture()
  if(name IN_LIST NORVANE_WINE_RETRY_TESTS)
    # Known to die now and then under Wine before any case fails (the first
    # run's output stays in the log); run once more before calling it failed.
    add_test(NAME ${name}
             COMMAND sh -c "\"$0\" \"$1\" --gtest_brief=1 || { echo \"${name}: retrying once after the failure above\"; \"$0\" \"$1\" --gtest_brief=1; }"
                     ${NORVANE_WINE} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  endif()
  list(APPEND env "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" "WINEDEBUG=-all")
  set_tests_properties(${name} PROPERTIES LABELS "${labels};windows" TIMEOUT ${timeout}
                       ENVIRONMENT "${env}" FIXTURES_REQUIRED wine_prefix)
  if("unit" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY NORVANE_UNIT_TESTS ${name})
  endif()
endfunction()

# Windows test programs seen to crash rarely under Wine 8 (std::bad_alloc
# before any case reports, about one run in twenty, not on Linux): the
# cause is not found yet.
set(NORVANE_WINE_RETRY_TESTS devices_test)

# The test executables whose cases start threads: the device manager, the
# bridge and serve mode, the single-instance lock, the renderer's and the
# scanner's pools.
set(NORVANE_THREAD_TESTS devices_test shell_test shell_single_instance_test sagaexport_test pdfexport_render_test)

# A target "unit_tests" that builds every unit test executable, and
# "thread_tests" for the suites in NORVANE_THREAD_TESTS.
function(norvane_finish_unit_target)
  get_property(tests GLOBAL PROPERTY NORVANE_UNIT_TESTS)
  add_custom_target(unit_tests)
  if(tests)
    add_dependencies(unit_tests ${tests})
  endif()
  get_property(threaded GLOBAL PROPERTY NORVANE_THREAD_TEST_TARGETS)
  add_custom_target(thread_tests)
  if(threaded)
    add_dependencies(thread_tests ${threaded})
  endif()
endfunction()
