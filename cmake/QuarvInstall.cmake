# SPDX-License-Identifier: MIT
# Install rules: headers, the two libraries, a relocatable CMake package and pkg-config files.
# Runtime holds what a monitored program needs when it runs (the shared libraries); Development
# everything needed to build one (headers, archives, the unversioned library links, packages).
include(CMakePackageConfigHelpers)

set(QUARV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quarv)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/quarv
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT Development
  FILES_MATCHING PATTERN "*.hpp" PATTERN "*.ipp")
install(FILES ${QUARV_GENERATED_INCLUDE_DIR}/quarv/version.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quarv
  COMPONENT Development)

install(TARGETS quarv_execution_monitor quarv_veskal
  EXPORT quarvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Runtime
    NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT Runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT quarvTargets
  NAMESPACE quarv::
  DESTINATION ${QUARV_CMAKE_DIR}
  COMPONENT Development)

# A static monitor names libdw in its link interface: the package must find it again.
if(NOT BUILD_SHARED_LIBS AND QUARV_HAVE_LIBDW)
  set(QUARV_CONFIG_NEEDS_LIBDW ON)
else()
  set(QUARV_CONFIG_NEEDS_LIBDW OFF)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quarvConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quarvConfig.cmake
  INSTALL_DESTINATION ${QUARV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quarvConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quarvConfig.cmake ${PROJECT_BINARY_DIR}/quarvConfigVersion.cmake
  DESTINATION ${QUARV_CMAKE_DIR}
  COMPONENT Development)

# pkg-config: prefix derived from the file's own place, so the install can be moved.
file(RELATIVE_PATH QUARV_PC_TO_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QUARV_PC_TO_PREFIX "${QUARV_PC_TO_PREFIX}")
# A static monitor leaves its own dependencies to the program's link.
set(QUARV_PC_PRIVATE_REQUIRES "")
if(BUILD_SHARED_LIBS)
  set(QUARV_PC_PRIVATE_LIBS "")
else()
  set(QUARV_PC_PRIVATE_LIBS "-pthread")
  if(CMAKE_DL_LIBS)
    string(APPEND QUARV_PC_PRIVATE_LIBS " -l${CMAKE_DL_LIBS}")
  endif()
  if(QUARV_HAVE_LIBDW)
    set(QUARV_PC_PRIVATE_REQUIRES "libdw")
  endif()
endif()
foreach(pc quarv-execution-monitor quarv-veskal)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT Development)
endforeach()
