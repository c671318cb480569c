# A project that adds the repository with add_subdirectory(): it gets the two libraries and none
# of quarv's tests, examples or install rules, and its program runs.
#
# -D WORK=<scratch dir>  CONSUMER_DIR=<tests/package/consumer>  SOURCE_DIR=<the repository>
#   CXX=<compiler>  GENERATOR=<generator>  MAKE_PROGRAM=<make program>  BUILD_TYPE=<type>
#   Optional: TOOLCHAIN=<toolchain file>  LAUNCHER=<emulator and its options>
cmake_minimum_required(VERSION 3.21)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
pkg_begin()

set(build ${WORK}/build)
set(make_args "")
if(MAKE_PROGRAM)
  set(make_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
# The consumer's CMakeLists checks the subproject's targets while it configures.
pkg_run("configuring the add_subdirectory consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build}
  -G ${GENERATOR} ${make_args} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_CXX_COMPILER=${CXX} ${PKG_TOOLCHAIN_ARGS}
  -DQUARV_CONSUMER_MODE=subdirectory -DQUARV_SOURCE_DIR=${SOURCE_DIR})

# No tests registered anywhere, and nothing to install.
foreach(file CTestTestfile.cmake quarv/CTestTestfile.cmake)
  if(EXISTS ${build}/${file})
    pkg_fail("the subproject registered tests: ${build}/${file}")
  endif()
endforeach()
if(EXISTS ${build}/quarv/cmake_install.cmake)
  file(READ ${build}/quarv/cmake_install.cmake install_script)
  if(install_script MATCHES "file\\(INSTALL")
    pkg_fail("the subproject installs files into the parent's prefix")
  endif()
endif()

pkg_run("building the add_subdirectory consumer" ${CMAKE_COMMAND} --build ${build})
pkg_expect_consumer(${build}/consumer)

pkg_end()
