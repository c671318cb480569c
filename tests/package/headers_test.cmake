# SPDX-License-Identifier: MIT
# Every public header compiles on its own, without warnings, in one language mode with one
# compiler: a one-line translation unit per header, checked with -fsyntax-only. The test framework
# adapters are checked from C++14 on, each only where its framework's header is installed. Each
# part of the implementation (quarv/test/impl/*.ipp) compiles alone too, in the library's own
# language mode and later ones.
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

# Each adapter and the framework header it needs.
set(adapters quarv/test/gtest.hpp=gtest/gtest.h quarv/test/doctest.hpp=doctest/doctest.h
             quarv/test/catch2.hpp=catch2/catch.hpp)
foreach(pair IN LISTS adapters)
  string(REGEX REPLACE "=.*" "" adapter "${pair}")
  string(REGEX REPLACE ".*=" "" framework "${pair}")
  list(REMOVE_ITEM headers ${adapter})
  if(STD STREQUAL "c++11")
    message(STATUS "${adapter}: not checked before C++14")
    continue()
  endif()
  file(WRITE ${WORK}/framework.cpp "#include <${framework}>\n")
  execute_process(COMMAND ${CXX} ${std_flag} -fsyntax-only ${WORK}/framework.cpp
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc STREQUAL "0")
    list(APPEND adapter_headers ${adapter})
  else()
    message(STATUS "${adapter}: ${framework} is not installed, not checked")
  endif()
endforeach()
list(APPEND headers ${adapter_headers})

# The implementation's parts: each includes what it uses. The library is built as C++17.
if(NOT STD MATCHES "^c\\+\\+1[14]$")
  file(GLOB parts RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/quarv/test/impl/*.ipp)
  list(SORT parts)
  if(NOT parts)
    pkg_fail("no implementation parts under ${SOURCE_DIR}/quarv/test/impl")
  endif()
  list(APPEND headers ${parts})
endif()

set(failures "")
set(index 0)
foreach(header IN LISTS headers)
  math(EXPR index "${index} + 1")
  set(tu ${WORK}/tu${index}.cpp)
  file(WRITE ${tu} "#include <${header}>\n")
  # A part is not a translation unit: what it defines for the parts after it is unused alone.
  set(part_flags "")
  if(header MATCHES "\\.ipp$")
    set(part_flags -Wno-unused-function -Wno-unused-const-variable -Wno-unused-variable)
  endif()
  execute_process(COMMAND ${CXX} ${std_flag} ${flags} ${part_flags} ${tu}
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
