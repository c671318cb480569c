# SPDX-License-Identifier: MIT
# Configuring with the tests on but no GoogleTest to be found stops with a message that says what
# to install and how to build without the tests.
#
# -D WORK=<scratch dir>  SOURCE_DIR=<the repository>  GENERATOR=<generator>
#   MAKE_PROGRAM=<make program>
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
pkg_begin()

set(make_args "")
if(MAKE_PROGRAM)
  set(make_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK}/build -G ${GENERATOR}
  ${make_args} -DQUARV_BUILD_TESTS=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "[ \n]+" " " err_line "${err}")
set(failures "")
foreach(expected "apt-get install libgtest-dev" "-DQUARV_BUILD_TESTS=OFF")
  string(FIND "${err_line}" "${expected}" at)
  if(at EQUAL -1)
    string(APPEND failures " '${expected}'")
  endif()
endforeach()
if(rc STREQUAL "0" OR failures)
  pkg_fail("configuring without GoogleTest: exit ${rc}; the error does not say${failures}:\n${err}")
endif()

pkg_end()
