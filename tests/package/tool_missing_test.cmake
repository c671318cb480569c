# SPDX-License-Identifier: MIT
# Configuring the tests where pkg-config cannot be found stops with a message that names its
# package, instead of a configure that passes and package tests that fail with "not found". The
# directories that hold it are hidden from the search; the compiler and make program are named
# by their full paths, so the configure gets as far as the package tests.
#
# -D WORK=<scratch dir>  SOURCE_DIR=<the repository>  GENERATOR=<generator>
#   MAKE_PROGRAM=<make program>  CXX=<compiler>  PKG_CONFIG=<the pkg-config the build found>
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
pkg_begin()

# Every directory of the search that holds one (/bin and /usr/bin are one directory on most systems).
string(REPLACE ":" ";" dirs "$ENV{PATH}")
get_filename_component(found_dir "${PKG_CONFIG}" DIRECTORY)
list(APPEND dirs ${found_dir} /usr/local/bin /usr/bin /bin /usr/local/sbin /usr/sbin /sbin)
set(hidden "")
foreach(dir IN LISTS dirs)
  if(EXISTS "${dir}/pkg-config")
    list(APPEND hidden "${dir}")
  endif()
endforeach()
set(make_args "")
if(MAKE_PROGRAM)
  set(make_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK}/build -G ${GENERATOR}
  ${make_args} -DCMAKE_CXX_COMPILER=${CXX} -DQUARV_BUILD_TESTS=ON "-DCMAKE_IGNORE_PATH=${hidden}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "[ \n]+" " " err_line "${err}")
set(expected "The package tests need pkg-config, which was not found. Install it (on Debian: apt-get install pkg-config)")
string(FIND "${err_line}" "${expected}" at)
if(rc STREQUAL "0" OR at EQUAL -1)
  pkg_fail("configuring without pkg-config: exit ${rc}; expected a failure saying\n  ${expected}\n"
    "stderr:\n${err}")
endif()

pkg_end()
