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
  if(NORVANE_UNIT_ONLY AND NOT "unit" IN_LIST A_LABELS)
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
    NORVANE_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/../shared/testdata")
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${A_ENV}" RESOURCE_LOCK "${A_RESOURCE_LOCK}"
    DISCOVERY_TIMEOUT 60)
  if("unit" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY NORVANE_UNIT_TESTS ${name})
  endif()
endfunction()

# A target "unit_tests" that builds every unit test executable.
function(norvane_finish_unit_target)
  get_property(tests GLOBAL PROPERTY NORVANE_UNIT_TESTS)
  add_custom_target(unit_tests)
  if(tests)
    add_dependencies(unit_tests ${tests})
  endif()
endfunction()
