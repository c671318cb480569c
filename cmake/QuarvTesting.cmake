# SPDX-License-Identifier: MIT
# Helpers for the test suite: one executable per unit, and the fixture programs that process-level
# tests spawn.
include(GoogleTest OPTIONAL)

set(QUARV_FIXTURE_DIR ${PROJECT_BINARY_DIR}/fixtures)

# How many tests run at once: one CTest resource slot per CPU, written here for the test presets
# (their resourceSpecFile), and every test takes at least one slot, so that CTest never keeps more
# tests busy than the machine has CPUs, whatever its -j (the presets' jobs is only a ceiling). On a
# machine with few CPUs the timing cases then run as they would alone, and on a large one the suite
# uses all of it. Set QUARV_TEST_CPUS to use fewer.
cmake_host_system_information(RESULT quarv_logical_cpus QUERY NUMBER_OF_LOGICAL_CORES)
set(QUARV_TEST_CPUS ${quarv_logical_cpus} CACHE STRING "How many CPUs the tests may keep busy at once")
file(WRITE ${PROJECT_BINARY_DIR}/ctest-resources.json
  "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"cpus\": "
  "[{\"id\": \"0\", \"slots\": ${QUARV_TEST_CPUS}}]}]}\n")

# The RESOURCE_GROUPS of a test that keeps n CPUs busy (at most QUARV_TEST_CPUS), into out.
function(quarv_cpu_slots out n)
  if(n GREATER QUARV_TEST_CPUS)
    set(n ${QUARV_TEST_CPUS})
  endif()
  set(${out} "cpus:${n}" PARENT_SCOPE)
endfunction()

# quarv_test_cpus(<test>... [CPUS <n>]): the tests keep n CPUs busy (default 1). For tests made
# with add_test; quarv_add_test gives its cases theirs.
function(quarv_test_cpus)
  cmake_parse_arguments(ARG "" "CPUS" "" ${ARGN})
  if(NOT ARG_CPUS)
    set(ARG_CPUS 1)
  endif()
  quarv_cpu_slots(slots ${ARG_CPUS})
  set_tests_properties(${ARG_UNPARSED_ARGUMENTS} PROPERTIES RESOURCE_GROUPS ${slots})
endfunction()

# quarv_add_test(<name> SOURCES <file>... [LIBS <target>...] [FIXTURES <target>...] [LABELS <l>]
#                [CPUS <n>] [IN_ONE_PROCESS])
# A GoogleTest executable, its cases registered with CTest when the tests run. FIXTURES are built
# first; a test finds them under QUARV_FIXTURE_DIR. CPUS: each case keeps that many busy (its
# children, spinning at once; default 1). CTest runs each case in a process of its own;
# IN_ONE_PROCESS registers the executable whole once more, every case in one process and twice
# over (<name>.every_case_twice_in_one_process), for what one case leaves behind for the next.
function(quarv_add_test name)
  cmake_parse_arguments(ARG "IN_ONE_PROCESS" "CPUS" "SOURCES;LIBS;FIXTURES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wpedantic)
  target_compile_definitions(${name} PRIVATE QUARV_FIXTURE_DIR="${QUARV_FIXTURE_DIR}")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(ARG_FIXTURES)
    add_dependencies(${name} ${ARG_FIXTURES})
  endif()
  # One label per test: gtest_discover_tests splits a list given in PROPERTIES, so a second
  # label would be lost.
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "quarv_add_test(${name}): give at most one label")
  endif()
  if(NOT ARG_CPUS)
    set(ARG_CPUS 1)
  endif()
  quarv_cpu_slots(slots ${ARG_CPUS})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABELS} RESOURCE_GROUPS ${slots})
  if(ARG_IN_ONE_PROCESS)
    add_test(NAME ${name}.every_case_twice_in_one_process COMMAND ${name} --gtest_repeat=2)
    set_tests_properties(${name}.every_case_twice_in_one_process PROPERTIES
      LABELS ${ARG_LABELS} RESOURCE_GROUPS ${slots})
  endif()
endfunction()

# quarv_add_fixture(<name> SOURCES <file>... [LIBS <target>...])
# A small program run as a child process by the tests; by default it defines cpp_main and links
# the library that supplies main.
function(quarv_add_fixture name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LIBS)
    set(ARG_LIBS quarv::veskal)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  set_target_properties(${name} PROPERTIES
    CXX_STANDARD 17
    CXX_STANDARD_REQUIRED ON
    RUNTIME_OUTPUT_DIRECTORY ${QUARV_FIXTURE_DIR})
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# quarv_skipped_test(<name> <reason> [LABELS <label>])
# Stands for tests that this build cannot run: says why at configure time, and CTest lists it as
# skipped with the reason, so that the tests left out show in the summary instead of vanishing.
function(quarv_skipped_test name reason)
  cmake_parse_arguments(ARG "" "LABELS" "" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  message(STATUS "${reason}")
  add_test(NAME ${name} COMMAND sh -c "echo \"skipped: $1\"; exit 77" sh "${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS ${ARG_LABELS})
  quarv_test_cpus(${name})
endfunction()
