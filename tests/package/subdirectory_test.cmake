# SPDX-License-Identifier: MIT
# A project that adds the repository with add_subdirectory(): it gets the two libraries and none
# of quarv's tests or examples, and the programs it installs run from its install prefix. Twice:
#   static  the parent leaves BUILD_SHARED_LIBS unset: quarv is static (position-independent, so
#           it also goes into the parent's own shared object) and installs nothing;
#   shared  the parent asks for shared libraries and QUARV_INSTALL: quarv's libraries go into the
#           parent's prefix beside the parent's.
#
# -D WORK=<scratch dir>  CONSUMER_DIR=<tests/package/consumer>  SOURCE_DIR=<the repository>
#   CXX=<compiler>  GENERATOR=<generator>  MAKE_PROGRAM=<make program>  BUILD_TYPE=<type>
#   VERSION=<x.y.z>
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
pkg_begin()

set(make_args "")
if(MAKE_PROGRAM)
  set(make_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()

foreach(kind static shared)
  set(build ${WORK}/${kind}/build)
  set(prefix ${WORK}/${kind}/prefix)
  if(kind STREQUAL "shared")
    set(kind_args -DBUILD_SHARED_LIBS=ON -DQUARV_INSTALL=ON)
  else()
    set(kind_args "")
  endif()
  # The consumer's CMakeLists checks the subproject's targets while it configures.
  pkg_run("configuring the add_subdirectory consumer (${kind})" ${CMAKE_COMMAND}
    -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR} ${make_args} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_CXX_COMPILER=${CXX} -DQUARV_CONSUMER_MODE=subdirectory
    -DQUARV_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_INSTALL_PREFIX=${prefix} ${kind_args})

  # No tests registered anywhere.
  foreach(file CTestTestfile.cmake quarv/CTestTestfile.cmake)
    if(EXISTS ${build}/${file})
      pkg_fail("the subproject registered tests: ${build}/${file}")
    endif()
  endforeach()

  pkg_run("building the add_subdirectory consumer (${kind})" ${CMAKE_COMMAND} --build ${build})
  pkg_run("installing the add_subdirectory consumer (${kind})" ${CMAKE_COMMAND} --install ${build})

  # What the parent's install holds, and nothing of quarv's unless it was asked for.
  file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
  list(SORT installed)
  list(FILTER installed EXCLUDE REGEX "^(bin/(consumer|version|plugin_host)|lib[^/]*/libplugin\\.so)$")
  if(kind STREQUAL "static")
    if(installed)
      pkg_fail("the static subproject installed files into the parent's prefix: ${installed}")
    endif()
    foreach(program consumer plugin_host)
      pkg_dynamic(needed NEEDED ${prefix}/bin/${program})
      if(needed MATCHES "quarv")
        pkg_fail("${program} needs [${needed}] though quarv is static")
      endif()
    endforeach()
  else()
    string(REGEX MATCH "^[0-9]+" major "${VERSION}")
    foreach(lib quarv_execution_monitor quarv_veskal)
      if(NOT installed MATCHES "lib[^/;]*/lib${lib}\\.so\\.${major}(;|$)")
        pkg_fail("the shared subproject did not install lib${lib}.so.${major}: ${installed}")
      endif()
    endforeach()
  endif()

  # Built and installed where they were built; the build tree goes, so only the install can serve.
  file(REMOVE_RECURSE ${build})
  pkg_expect_consumer(${prefix}/bin/consumer)
  pkg_expect(${prefix}/bin/plugin_host RC 0 STDOUT "plugin reported 205\n" STDERR "")
  pkg_expect(${prefix}/bin/version RC 0 STDOUT "${VERSION} ${VERSION}\n" STDERR "")
endforeach()

pkg_end()
