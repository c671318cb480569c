# SPDX-License-Identifier: MIT
# Installs a build of quarv into a scratch prefix, moves the prefix elsewhere, and builds and runs
# consumers against the moved copy: one through find_package, two through pkg-config alone. Also
# the install components, the generated version header and a lookup of a component that is not
# there.
#
# -D WORK=<scratch dir>  CONSUMER_DIR=<tests/package/consumer>  CXX=<compiler>
#   GENERATOR=<generator> MAKE_PROGRAM=<make program> BUILD_TYPE=<type> VERSION=<x.y.z>
#   LIBDIR=<lib dir under the prefix> INCLUDEDIR=<include dir under the prefix>
#   SOURCE_DIR=<the repository>  SHARED=ON|OFF  and either TREE=<a built tree to install>, or
#   FRESH=ON to build a tree of SOURCE_DIR first (with BUILD_SHARED_LIBS=${SHARED}).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
pkg_begin()

set(generator_args -G ${GENERATOR})
if(MAKE_PROGRAM)
  list(APPEND generator_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
set(build_args ${generator_args} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_CXX_COMPILER=${CXX})

if(FRESH)
  set(TREE ${WORK}/build)
  pkg_run("configuring quarv" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${TREE} ${build_args}
    -DBUILD_SHARED_LIBS=${SHARED} -DQUARV_BUILD_TESTS=OFF -DQUARV_BUILD_EXAMPLES=OFF
    -DCMAKE_INSTALL_PREFIX=${WORK}/never-used)
  pkg_run("building quarv" ${CMAKE_COMMAND} --build ${TREE})
endif()

# Install, then move: nothing in the package may remember where it was installed.
set(stage ${WORK}/stage)
set(prefix ${WORK}/moved/one/level/deeper)
pkg_run("installing" ${CMAKE_COMMAND} --install ${TREE} --prefix ${stage})
file(MAKE_DIRECTORY ${WORK}/moved/one/level)
file(RENAME ${stage} ${prefix})
set(libdir ${prefix}/${LIBDIR})

# Every public header, under include/quarv/.
file(GLOB_RECURSE headers RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/quarv/*.hpp)
if(NOT headers)
  pkg_fail("no headers found in the source tree")
endif()
list(APPEND headers quarv/version.hpp)  # generated into the build tree
foreach(header IN LISTS headers)
  if(NOT EXISTS ${prefix}/${INCLUDEDIR}/${header})
    pkg_fail("not installed: ${INCLUDEDIR}/${header}")
  endif()
endforeach()

# The Runtime component alone: the versioned shared libraries (nothing at all when static).
set(runtime ${WORK}/runtime)
pkg_run("installing the Runtime component" ${CMAKE_COMMAND} --install ${TREE} --prefix ${runtime}
  --component Runtime)
file(GLOB_RECURSE runtime_files LIST_DIRECTORIES false RELATIVE ${runtime} ${runtime}/*)
list(SORT runtime_files)
set(expected_runtime "")
if(SHARED)
  string(REGEX MATCH "^[0-9]+" major "${VERSION}")
  foreach(lib quarv_execution_monitor quarv_veskal)
    list(APPEND expected_runtime ${LIBDIR}/lib${lib}.so.${major} ${LIBDIR}/lib${lib}.so.${VERSION})
  endforeach()
  list(SORT expected_runtime)
endif()
if(NOT runtime_files STREQUAL expected_runtime)
  pkg_fail("the Runtime component holds [${runtime_files}], expected [${expected_runtime}]")
endif()

set(expected_files
  ${LIBDIR}/cmake/quarv/quarvConfig.cmake
  ${LIBDIR}/cmake/quarv/quarvConfigVersion.cmake
  ${LIBDIR}/cmake/quarv/quarvTargets.cmake
  ${LIBDIR}/pkgconfig/quarv-execution-monitor.pc
  ${LIBDIR}/pkgconfig/quarv-veskal.pc)
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
foreach(lib quarv_execution_monitor quarv_veskal)
  if(SHARED)
    list(APPEND expected_files ${LIBDIR}/lib${lib}.so ${LIBDIR}/lib${lib}.so.${major}
      ${LIBDIR}/lib${lib}.so.${VERSION})
    set(unexpected ${LIBDIR}/lib${lib}.a)
  else()
    list(APPEND expected_files ${LIBDIR}/lib${lib}.a)
    set(unexpected ${LIBDIR}/lib${lib}.so)
  endif()
  if(EXISTS ${prefix}/${unexpected})
    pkg_fail("installed, but not of this build's kind: ${unexpected}")
  endif()
endforeach()
foreach(file IN LISTS expected_files)
  if(NOT EXISTS ${prefix}/${file})
    pkg_fail("not installed: ${file}")
  endif()
endforeach()

# No text file in the package names the staging prefix or the trees it came from.
file(GLOB_RECURSE texts ${libdir}/cmake/*.cmake ${libdir}/pkgconfig/*.pc)
foreach(text IN LISTS texts)
  file(READ ${text} content)
  foreach(path ${stage} ${TREE} ${SOURCE_DIR})
    string(FIND "${content}" "${path}" at)
    if(NOT at EQUAL -1)
      pkg_fail("${text} names ${path}")
    endif()
  endforeach()
endforeach()

if(SHARED)
  # veskal reaches the monitor through its own RUNPATH only; the monitor needs none.
  pkg_dynamic(runpath RUNPATH ${libdir}/libquarv_veskal.so.${VERSION})
  pkg_dynamic(rpath RPATH ${libdir}/libquarv_veskal.so.${VERSION})
  if(NOT runpath STREQUAL "$ORIGIN" OR NOT rpath STREQUAL "")
    pkg_fail("installed veskal: RUNPATH [${runpath}] RPATH [${rpath}], expected RUNPATH [$ORIGIN]")
  endif()
  pkg_dynamic(runpath RUNPATH ${libdir}/libquarv_execution_monitor.so.${VERSION})
  pkg_dynamic(rpath RPATH ${libdir}/libquarv_execution_monitor.so.${VERSION})
  if(NOT runpath STREQUAL "" OR NOT rpath STREQUAL "")
    pkg_fail("installed monitor: RUNPATH [${runpath}] RPATH [${rpath}], expected none")
  endif()
endif()

# A program must never depend on a quarv shared library when the package is static.
function(expect_no_quarv_needed program)
  pkg_dynamic(needed NEEDED ${program})
  if(needed MATCHES "quarv")
    pkg_fail("${program} needs ${needed} though quarv is static")
  endif()
endfunction()

# 1. find_package(quarv), linking quarv::veskal only.
pkg_run("configuring the find_package consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR}
  -B ${WORK}/find_package ${build_args} -DQUARV_CONSUMER_MODE=find_package
  -DCMAKE_PREFIX_PATH=${prefix} -DQUARV_EXPECTED_PREFIX=${prefix}
  -DQUARV_EXPECTED_VERSION=${VERSION} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
pkg_run("building the find_package consumer" ${CMAKE_COMMAND} --build ${WORK}/find_package)
pkg_expect_consumer(${WORK}/find_package/consumer)
pkg_expect(${WORK}/find_package/version RC 0 STDOUT "${VERSION} ${VERSION}\n" STDERR "")

# A component that is not there: a REQUIRED lookup stops the configure and says what there is.
file(WRITE ${WORK}/absent/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)\n"
  "project(absent LANGUAGES CXX)\n"
  "find_package(quarv CONFIG REQUIRED COMPONENTS veskal no_such_component)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/absent -B ${WORK}/absent/build ${build_args}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "[ \n]+" " " err_line "${err}")
set(expected_error
  "quarv has no component named: no_such_component; its components are: veskal execution_monitor")
string(FIND "${err_line}" "${expected_error}" at)
if(rc STREQUAL "0" OR at EQUAL -1)
  pkg_fail("configuring with an absent component: exit ${rc}, expected a failure saying\n"
    "  ${expected_error}\nstderr:\n${err}")
endif()
if(NOT SHARED)
  expect_no_quarv_needed(${WORK}/find_package/consumer)
endif()

# 2. pkg-config alone, quarv from the moved prefix and nowhere else; the system's own directories
# stay searched for what a static quarv requires in turn (libdw).
execute_process(COMMAND pkg-config --variable pc_path pkg-config
  OUTPUT_VARIABLE system_pc_path OUTPUT_STRIP_TRAILING_WHITESPACE)
set(pc_env ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_PATH --unset=PKG_CONFIG_SYSROOT_DIR
  "PKG_CONFIG_LIBDIR=${libdir}/pkgconfig:${system_pc_path}" pkg-config)
pkg_output(pc_version "pkg-config --modversion" ${pc_env} --modversion quarv-veskal)
pkg_output(pc_prefix "pkg-config --variable=prefix" ${pc_env} --variable=prefix quarv-veskal)
pkg_output(pc_libdir "pkg-config --variable=libdir" ${pc_env} --variable=libdir quarv-veskal)
string(STRIP "${pc_version}" pc_version)
string(STRIP "${pc_prefix}" pc_prefix)
string(STRIP "${pc_libdir}" pc_libdir)
cmake_path(NORMAL_PATH pc_prefix)
cmake_path(NORMAL_PATH pc_libdir)
if(NOT pc_version STREQUAL VERSION OR NOT pc_prefix STREQUAL "${prefix}/"
   AND NOT pc_prefix STREQUAL prefix)
  pkg_fail("pkg-config: version ${pc_version}, prefix ${pc_prefix}; expected ${VERSION}, ${prefix}")
endif()

if(SHARED)
  set(pc_mode "")
  # The program's RUNPATH names veskal's directory; the monitor must come through veskal's.
  set(run_flags -Wl,--enable-new-dtags -Wl,-rpath,${pc_libdir})
else()
  set(pc_mode --static)
  set(run_flags "")
endif()
pkg_output(pc_flags "pkg-config --cflags --libs" ${pc_env} ${pc_mode} --cflags --libs quarv-veskal)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
foreach(program consumer minimal)
  pkg_run("compiling ${program}.cpp with pkg-config's flags" ${CXX} -Wl,--as-needed
    ${CONSUMER_DIR}/${program}.cpp -o ${WORK}/pc-${program} ${pc_flags} ${run_flags})
  if(NOT SHARED)
    expect_no_quarv_needed(${WORK}/pc-${program})
  endif()
endforeach()
pkg_output(pc_cflags "pkg-config --cflags" ${pc_env} --cflags quarv-execution-monitor)
separate_arguments(pc_cflags UNIX_COMMAND "${pc_cflags}")
pkg_run("compiling version.cpp with pkg-config's flags" ${CXX} ${CONSUMER_DIR}/version.cpp
  -o ${WORK}/pc-version ${pc_cflags})
pkg_expect(${WORK}/pc-version RC 0 STDOUT "${pc_version} ${pc_version}\n" STDERR "")
pkg_expect_consumer(${WORK}/pc-consumer)
pkg_expect(${WORK}/pc-minimal RC 0 STDOUT "" STDERR "no errors detected\n")

if(SHARED)
  pkg_dynamic(needed NEEDED ${WORK}/pc-minimal)
  if(NOT "libquarv_veskal.so.${major}" IN_LIST needed
     OR "libquarv_execution_monitor.so.${major}" IN_LIST needed)
    pkg_fail("pc-minimal needs [${needed}]: expected veskal without the monitor, "
      "so that running it proves veskal's own RUNPATH")
  endif()
endif()

pkg_end()
