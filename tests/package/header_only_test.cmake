# SPDX-License-Identifier: MIT
# The header-only use, as the README shows it: the Development component installed on its own,
# and a program whose one source file includes the implementation, built with the README's command
# and no quarv library, then run: success, an exception and a trapped abort, each with its exact
# lines and exit code. Where the library reads DWARF with libdw, the same program built with it
# names its own frames in the backtraces.
#
# -D WORK=<scratch dir>  SOURCE_DIR=<the repository>  TREE=<the built tree>  CXX=<compiler>
#   INCLUDEDIR=<include dir under the prefix>  HAVE_LIBDW=<whether the build found libdw>
#   LIBDW_FLAGS=<libdw's compile and link flags, when it did>
#   Optional: TOOLCHAIN=<toolchain file>  CXX_FLAGS=<flags>  LAUNCHER=<emulator and its options>
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
pkg_begin()

set(snippets ${SOURCE_DIR}/examples/readme)
set(prefix ${WORK}/some/where)
pkg_run("installing the Development component" ${CMAKE_COMMAND} --install ${TREE} --prefix ${prefix}
  --component Development)

# The command as shown, but for the prefix; another processor or C++ run time puts the build's own
# compiler and flags in place of the host's c++.
file(READ ${snippets}/header_only.sh command)
string(REGEX REPLACE "^[^\n]*SPDX-License-Identifier:[^\n]*\n" "" command "${command}")
string(REPLACE "/some/where/include" "${prefix}/${INCLUDEDIR}" command "${command}")
if(TOOLCHAIN)
  string(REGEX REPLACE "^c\\+\\+ " "${CXX} ${CXX_FLAGS} " command "${command}")
endif()
string(STRIP "${command}" command)
file(COPY ${snippets}/header_only.cpp DESTINATION ${WORK})
file(WRITE ${WORK}/build.sh "set -e\n${command} -Wall -Wextra -Wpedantic -Werror\n")
if(HAVE_LIBDW)
  string(REPLACE "-o header_only" "-o header_only_dw" dw_command "${command}")
  file(APPEND ${WORK}/build.sh
    "${dw_command} -DQUARV_HAVE_LIBDW=1 ${LIBDW_FLAGS} -Wall -Wextra -Wpedantic -Werror\n")
endif()
pkg_run("the README's header-only command" ${CMAKE_COMMAND} -E chdir ${WORK} sh build.sh)

set(errors_line "******** errors detected; see standard output for details ********\n")
set(abort_out "\n**** exception(210): signal: SIGABRT (application abort requested)\n")
set(programs header_only)
if(HAVE_LIBDW)
  list(APPEND programs header_only_dw)
endif()
foreach(program IN LISTS programs)
  pkg_expect(${WORK}/${program} RC 0 STDOUT "" STDERR "no errors detected\n")
  pkg_expect(${WORK}/${program} ARGS boom RC 200
    STDOUT "\n**** exception(205): std::runtime_error: boom\n" STDERR "${errors_line}")
  pkg_expect(${WORK}/${program} ARGS abort RC 200 STDOUT "${abort_out}" STDERR "${errors_line}")
endforeach()

# With libdw the backtrace names cpp_main, which the program does not export.
if(HAVE_LIBDW)
  execute_process(COMMAND ${PKG_CLEAN_ENV} QUARV_VESKAL_BACKTRACE=yes ${PKG_LAUNCHER}
    ${WORK}/header_only_dw abort RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "200" OR NOT out STREQUAL "${abort_out}"
     OR NOT err MATCHES "^\\*[^\n]*\n(#[0-9]+ [^\n]+\n)*#[0-9]+ cpp_main\\(int, char\\*\\*\\) ")
    pkg_fail("header_only_dw abort with the backtrace: exit status ${rc}\n"
      "  stdout: [${out}]\n  stderr: [${err}]")
  endif()
endif()

pkg_end()
