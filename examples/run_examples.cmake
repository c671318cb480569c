# SPDX-License-Identifier: MIT
# Runs every example program and shows what it wrote and how it ended, then fails unless each one
# behaved as the two lines in its leading comment say:
#   // expected exit code: <n>
#   // expected output: <first non-empty line of standard output, or "(none)">
# and standard error holds the one line the library writes for that outcome. An example may also
# say, in the same place:
#   // environment: <NAME=value>       set for its run only
#   // expected frames: <f>, <g>, ...  the backtrace after that line starts with these functions
#
#   cmake -DEXAMPLES=a,b,... -DBINARY_DIR=<programs> -DSOURCE_DIR=<sources> -P run_examples.cmake

string(REPLACE "," ";" examples "${EXAMPLES}")

# The switches would change the outcomes; every example runs with them unset unless it says.
unset(ENV{QUARV_TEST_CATCH_SYSTEM_ERRORS})
unset(ENV{QUARV_VESKAL_CONFIRM})
unset(ENV{QUARV_VESKAL_BACKTRACE})

set(confirm_line "no errors detected\n")
set(errors_line "******** errors detected; see standard output for details ********\n")

set(failures "")
foreach(name IN LISTS examples)
  file(READ "${SOURCE_DIR}/${name}.cpp" source)
  string(REGEX MATCH "// expected exit code: ([0-9]+)" _ "${source}")
  set(expected_code "${CMAKE_MATCH_1}")
  string(REGEX MATCH "// expected output: ([^\n]*)" _ "${source}")
  set(expected_line "${CMAKE_MATCH_1}")
  if(expected_code STREQUAL "" OR expected_line STREQUAL "")
    message(FATAL_ERROR "${name}.cpp does not state its expected exit code and output")
  endif()
  if(expected_line STREQUAL "(none)")
    set(expected_line "")
  endif()

  string(REGEX MATCH "// environment: ([^\n]*)" _ "${source}")
  set(environment "${CMAKE_MATCH_1}")
  string(REGEX MATCH "// expected frames: ([^\n]*)" _ "${source}")
  string(REPLACE ", " ";" expected_frames "${CMAKE_MATCH_1}")

  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} "${BINARY_DIR}/example_${name}"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)

  # A number is an exit code; anything else is CMake's description of a death by signal.
  if(result MATCHES "^[0-9]+$")
    set(ending "exit code ${result}")
  else()
    set(ending "died: ${result}")
  endif()
  message("==== ${name} ====\n"
          "---- standard output ----\n${out}"
          "---- standard error ----\n${err}"
          "---- ${ending} (expected exit code ${expected_code})\n")

  string(REGEX MATCH "[^\n]+" first_line "${out}")
  if(expected_code EQUAL 0)
    set(expected_err "${confirm_line}")
  else()
    set(expected_err "${errors_line}")
  endif()
  if(NOT result STREQUAL expected_code)
    list(APPEND failures "${name}: ${ending}, expected exit code ${expected_code}")
  endif()
  if(NOT first_line STREQUAL expected_line)
    list(APPEND failures "${name}: first output line '${first_line}', expected '${expected_line}'")
  endif()
  if(expected_frames)
    # The library's line, then one frame a line, numbered from 0: "#<i> <function>(...) ...".
    string(LENGTH "${expected_err}" head_length)
    string(SUBSTRING "${err}" 0 ${head_length} head)
    set(frames_ok TRUE)
    if(NOT head STREQUAL expected_err)
      set(frames_ok FALSE)
    endif()
    set(index 0)
    foreach(function IN LISTS expected_frames)
      string(FIND "${err}" "\n#${index} ${function}(" at)
      if(at EQUAL -1)
        set(frames_ok FALSE)
      endif()
      math(EXPR index "${index} + 1")
    endforeach()
    if(NOT frames_ok)
      list(JOIN expected_frames ", " frames_text)
      list(APPEND failures
        "${name}: standard error is not the library's line and a backtrace of ${frames_text}")
    endif()
  elseif(NOT err STREQUAL expected_err)
    list(APPEND failures "${name}: standard error is not the library's line for this outcome")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "examples that did not behave as promised:\n  ${text}")
endif()
list(LENGTH examples count)
message("all ${count} examples behaved as promised")
