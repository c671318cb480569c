# SPDX-License-Identifier: MIT
# Every public header compiles on its own, without warnings, in one language mode with one
# compiler: a one-line translation unit per header, checked with -fsyntax-only.
#
# -D WORK=<scratch dir>  SOURCE_DIR=<the repository>  CXX=<compiler>  STD=<c++11 ... c++23>
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
pkg_begin()

set(flags -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I${SOURCE_DIR})

# Older compilers know the newest mode by its draft name only.
set(std_flag -std=${STD})
file(WRITE ${WORK}/empty.cpp "")
execute_process(COMMAND ${CXX} ${std_flag} -fsyntax-only ${WORK}/empty.cpp
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc STREQUAL "0")
  set(drafts c++23=c++2b c++20=c++2a c++17=c++1z c++14=c++1y)
  foreach(pair IN LISTS drafts)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 final)
    list(GET pair 1 draft)
    if(STD STREQUAL final)
      set(std_flag -std=${draft})
    endif()
  endforeach()
endif()

file(GLOB_RECURSE headers RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/quarv/*.hpp)
list(SORT headers)
if(NOT headers)
  pkg_fail("no headers under ${SOURCE_DIR}/quarv")
endif()

set(failures "")
set(index 0)
foreach(header IN LISTS headers)
  math(EXPR index "${index} + 1")
  set(tu ${WORK}/tu${index}.cpp)
  file(WRITE ${tu} "#include <${header}>\n")
  execute_process(COMMAND ${CXX} ${std_flag} ${flags} ${tu}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "0" OR NOT err STREQUAL "")
    string(APPEND failures "---- ${header} (${CXX} ${std_flag}):\n${out}${err}\n")
  endif()
endforeach()

list(LENGTH headers count)
if(failures)
  pkg_fail("headers that do not compile on their own:\n${failures}")
endif()
message(STATUS "${count} headers compile alone with ${CXX} ${std_flag}")
pkg_end()
