# SPDX-License-Identifier: MIT
# The API reference builds from a fresh tree, as the docs preset builds it, with no warning: every
# public name is documented and the markup is sound (the Doxyfile turns warnings into a failure;
# this also checks the output for any that slipped through).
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
pkg_run("configuring the docs" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK}/build -G ${GENERATOR}
  ${make_args} -DQUARV_BUILD_DOCS=ON -DQUARV_BUILD_TESTS=OFF -DQUARV_BUILD_EXAMPLES=OFF)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build --target docs
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc STREQUAL "0" OR "${out}${err}" MATCHES "(warning|error):")
  pkg_fail("the docs build failed or warned (${rc}):\n${out}${err}")
endif()
if(NOT EXISTS ${WORK}/build/html/index.html)
  pkg_fail("the docs build made no html/index.html")
endif()

pkg_end()
