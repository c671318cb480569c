# SPDX-License-Identifier: MIT
# Builds and runs the README's code, from the files under examples/readme/ that the README shows
# verbatim (readme_verbatim_test.cmake holds the two together), against this build tree
# installed into a scratch prefix: the CMake project, the pkg-config command with its rpath, and
# the monitor program in the oldest and the default language mode a consumer may use.
#
# -D WORK=<scratch dir>  SOURCE_DIR=<the repository>  TREE=<the built tree>  CXX=<compiler>
#   GENERATOR=<generator>  MAKE_PROGRAM=<make program>  BUILD_TYPE=<type>  LIBDIR=<lib dir>
#   HAVE_LIBDW=<whether the library reads DWARF with libdw>
#   Optional: TOOLCHAIN=<toolchain file>  CXX_FLAGS=<flags>  LAUNCHER=<emulator and its options>
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
pkg_begin()

set(snippets ${SOURCE_DIR}/examples/readme)
set(prefix ${WORK}/some/where)
pkg_run("installing" ${CMAKE_COMMAND} --install ${TREE} --prefix ${prefix})

set(hello_err "******** errors detected; see standard output for details ********\n")
function(expect_hello program)
  pkg_expect(${program} RC 0 STDOUT "" STDERR "no errors detected\n")
  pkg_expect(${program} ARGS boom RC 200
    STDOUT "\n**** exception(205): std::runtime_error: boom\n" STDERR "${hello_err}")
endfunction()

# The CMake project, as shown.
set(generator_args -G ${GENERATOR})
if(MAKE_PROGRAM)
  list(APPEND generator_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
file(COPY ${snippets}/CMakeLists.txt ${snippets}/hello.cpp DESTINATION ${WORK}/cmake)
pkg_run("configuring the README's CMake project" ${CMAKE_COMMAND} -S ${WORK}/cmake
  -B ${WORK}/cmake/build ${generator_args} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DCMAKE_CXX_COMPILER=${CXX} ${PKG_TOOLCHAIN_ARGS} -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
pkg_run("building the README's CMake project" ${CMAKE_COMMAND} --build ${WORK}/cmake/build)
expect_hello(${WORK}/cmake/build/hello)

# The pkg-config command, as shown but for the prefix; the program then runs with no library
# path, so the rpath it shows is what finds the library.
if(NOT LIBDIR STREQUAL "lib")
  pkg_fail("the README's pkg-config command assumes <prefix>/lib, this build installs into ${LIBDIR}")
endif()
file(READ ${snippets}/pkg-config.sh command)
string(REPLACE "/some/where" "${prefix}" command "${command}")
if(TOOLCHAIN)
  # Another processor or C++ run time: the build's compiler and flags stand in for the host's c++.
  string(REPLACE "\nc++ " "\n${CXX} ${CXX_FLAGS} " command "${command}")
endif()
file(COPY ${snippets}/hello.cpp DESTINATION ${WORK}/pc)
file(WRITE ${WORK}/pc/build.sh "${command}")
pkg_run("the README's pkg-config command" ${CMAKE_COMMAND} -E chdir ${WORK}/pc
  ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH --unset=PKG_CONFIG_LIBDIR sh -e build.sh)
expect_hello(${WORK}/pc/hello)

# The monitor program, with its own main: the monitor's flags, C++11 and C++17.
set(pc_env ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig
  pkg-config)
pkg_output(flags "pkg-config quarv-execution-monitor" ${pc_env} --cflags --libs
  quarv-execution-monitor)
separate_arguments(flags UNIX_COMMAND "${flags}")
foreach(std c++11 c++17)
  pkg_run("compiling monitor.cpp with -std=${std}" ${CXX} ${PKG_CXX_FLAGS} -std=${std} -Wall -Wextra -Wpedantic
    -Werror ${snippets}/monitor.cpp -o ${WORK}/monitor-${std} ${flags}
    -Wl,-rpath,${prefix}/${LIBDIR})
  pkg_expect(${WORK}/monitor-${std} RC 1 STDOUT "205: std::runtime_error: case 3 failed\n"
    STDERR "kept: std::runtime_error: case 3 failed\n")
endforeach()

# The runner scope, C++11 like any consumer.
pkg_run("compiling runner_scope.cpp" ${CXX} ${PKG_CXX_FLAGS} -std=c++11 -Wall -Wextra -Wpedantic -Werror
  ${snippets}/runner_scope.cpp -o ${WORK}/runner_scope ${flags} -Wl,-rpath,${prefix}/${LIBDIR})
pkg_expect(${WORK}/runner_scope RC 1 STDOUT "1 of 3 failed\n" STDERR "")

# The backtrace after a trapped fault: the report, then one frame a line from the faulting
# function on (without -g, so with module and offset), the monitor's own frames folded into one
# line. Without libdw only exported functions have names: the program's own frames show as ??
# with their offsets, and the monitor's are told by their library.
pkg_run("compiling backtrace.cpp" ${CXX} ${PKG_CXX_FLAGS} -std=c++11 -Wall -Wextra -Wpedantic -Werror
  ${snippets}/backtrace.cpp -o ${WORK}/backtrace ${flags} -Wl,-rpath,${prefix}/${LIBDIR})
execute_process(COMMAND ${PKG_CLEAN_ENV} ${PKG_LAUNCHER} ${WORK}/backtrace
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(HAVE_LIBDW)
  set(frames "^#0 write_through_null\\(\\) in backtrace\\+0x[0-9a-f]+\n(#[0-9]+ [^\n]+\n)*#[0-9]+-#[0-9]+ \\[[0-9]+ frames of the execution monitor\\]\n#[0-9]+ main in backtrace\\+0x")
else()
  set(frames "^#0 \\?\\? in backtrace\\+0x[0-9a-f]+\n(#[0-9]+ [^\n]+\n)*#[0-9]+-#[0-9]+ \\[[0-9]+ frames of the execution monitor\\]\n")
endif()
if(NOT rc STREQUAL "1" OR NOT out STREQUAL "signal: memory access violation\n"
   OR NOT err MATCHES "${frames}")
  pkg_fail("backtrace: exit status ${rc}, stdout [${out}], stderr [${err}]")
endif()

pkg_end()
