# SPDX-License-Identifier: MIT
# Helpers shared by the package test scripts. Each script runs with cmake -P, starts with
# cmake_minimum_required (so that quoted arguments are not dereferenced twice) and sets WORK, its
# own scratch directory, which it empties first and removes when it ends, passed or failed (set
# QUARV_PACKAGE_KEEP in the environment to keep it for a look after a failure).

macro(pkg_begin)
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
endmacro()

macro(pkg_end)
  file(REMOVE_RECURSE "${WORK}")
endmacro()

function(pkg_fail)
  # ARGV<n> one by one: the texts (compiler output, expected lines) may hold semicolons.
  set(text "")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(APPEND text "${ARGV${i}}")
  endforeach()
  if(WORK AND NOT DEFINED ENV{QUARV_PACKAGE_KEEP})
    file(REMOVE_RECURSE "${WORK}")
  endif()
  message(FATAL_ERROR "${text}")
endfunction()

# pkg_run(<what> <command>...): runs a build step; on failure stops with its output.
function(pkg_run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "0")
    list(JOIN ARGN " " cmd)
    pkg_fail("${what} failed (${rc}):\n  ${cmd}\n${out}\n${err}")
  endif()
endfunction()

# pkg_output(<var> <what> <command>...): like pkg_run, and stores the standard output in <var>.
function(pkg_output var what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "0")
    list(JOIN ARGN " " cmd)
    pkg_fail("${what} failed (${rc}):\n  ${cmd}\n${out}\n${err}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# The environment a program under test sees: none of the monitor's switches, and no library path,
# so that only RUNPATHs find the libraries.
set(PKG_CLEAN_ENV ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=LD_PRELOAD
    --unset=QUARV_TEST_CATCH_SYSTEM_ERRORS --unset=QUARV_VESKAL_CONFIRM --unset=QUARV_VALGRIND)

# pkg_expect(<program> ARGS <a>... RC <n> STDOUT <text> STDERR <text>): runs the program and
# compares its exit status and both streams exactly.
function(pkg_expect program)
  # PARSE_ARGV keeps the semicolons of the expected texts.
  cmake_parse_arguments(PARSE_ARGV 1 A "" "RC;STDOUT;STDERR" "ARGS")
  execute_process(COMMAND ${PKG_CLEAN_ENV} ${program} ${A_ARGS}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "${A_RC}" OR NOT out STREQUAL "${A_STDOUT}" OR NOT err STREQUAL "${A_STDERR}")
    pkg_fail("${program} ${A_ARGS}:\n"
      "  exit status ${rc}, expected ${A_RC}\n"
      "  stdout: [${out}]\n  expected [${A_STDOUT}]\n"
      "  stderr: [${err}]\n  expected [${A_STDERR}]")
  endif()
endfunction()

# The consumer's two runs: a clean one, and one that faults after its own monitored calls.
set(PKG_CONSUMER_OUT "result 7\ncaught 205: C string: from the callback\n")
set(PKG_SEGV_OUT "${PKG_CONSUMER_OUT}\n**** exception(225): signal: memory access violation\n")
set(PKG_SEGV_ERR "******** errors detected; see standard output for details ********\n")

function(pkg_expect_consumer program)
  pkg_expect(${program} RC 0 STDOUT "${PKG_CONSUMER_OUT}" STDERR "no errors detected\n")
  pkg_expect(${program} ARGS segv RC 200 STDOUT "${PKG_SEGV_OUT}" STDERR "${PKG_SEGV_ERR}")
endfunction()

# pkg_dynamic(<var> <tag> <file>): the values of one readelf -d tag (NEEDED, SONAME, RUNPATH...).
function(pkg_dynamic var tag file)
  pkg_output(dyn "readelf -d ${file}" readelf -d ${file})
  string(REGEX MATCHALL "\\(${tag}\\)[^\n]*\\[[^]\n]*\\]" lines "${dyn}")
  set(values "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*\\[([^]\n]*)\\]$" "\\1" value "${line}")
    list(APPEND values "${value}")
  endforeach()
  set(${var} "${values}" PARENT_SCOPE)
endfunction()
