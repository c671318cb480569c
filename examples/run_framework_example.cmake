# SPDX-License-Identifier: MIT
# Runs one test program built on a framework adapter and shows what it wrote and how it ended,
# then fails unless it behaved as the two lines in its leading comment say:
#   // expected exit code: <n>
#   // expected summary: <a line of the framework's own summary, found in standard output>
#
#   cmake -DPROGRAM=<program> -DSOURCE=<its source> -P run_framework_example.cmake

# The switches would change the outcomes; the program runs with them unset.
unset(ENV{QUARV_TEST_CATCH_SYSTEM_ERRORS})
unset(ENV{QUARV_TEST_TIME_LIMIT})
unset(ENV{QUARV_TEST_ISOLATION})

file(READ "${SOURCE}" source)
string(REGEX MATCH "// expected exit code: ([0-9]+)" _ "${source}")
set(expected_code "${CMAKE_MATCH_1}")
string(REGEX MATCH "// expected summary: ([^\n]*)" _ "${source}")
set(expected_summary "${CMAKE_MATCH_1}")
if(expected_code STREQUAL "" OR expected_summary STREQUAL "")
  message(FATAL_ERROR "${SOURCE} does not state its expected exit code and summary")
endif()

execute_process(COMMAND "${PROGRAM}" OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
if(result MATCHES "^[0-9]+$")
  set(ending "exit code ${result}")
else()
  set(ending "died: ${result}")
endif()
get_filename_component(name "${PROGRAM}" NAME)
message("==== ${name} ====\n"
        "---- standard output ----\n${out}"
        "---- standard error ----\n${err}"
        "---- ${ending} (expected exit code ${expected_code})\n")

set(failures "")
if(NOT result STREQUAL expected_code)
  list(APPEND failures "${ending}, expected exit code ${expected_code}")
endif()
string(FIND "${out}" "${expected_summary}" at)
if(at EQUAL -1)
  list(APPEND failures "the summary line '${expected_summary}' is missing")
endif()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${name} did not behave as promised:\n  ${text}")
endif()
message("${name} behaved as promised")
