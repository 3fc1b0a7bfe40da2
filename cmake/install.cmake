# Install rules and the CMake package (find_package(epochlist) gives epochlist::time); the
# release packages are made from these components by cmake/packaging.cmake.
include(CMakePackageConfigHelpers)

set(EPOCHLIST_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/epochlist)

# Two components: runtime (the program and its manual) and development (header, library and
# the files that find them).
install(TARGETS epochlist RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS epochlist_time EXPORT epochlistTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT development)
# The header for C and C++, and the Fortran module source beside it.
install(FILES ${PROJECT_SOURCE_DIR}/time/include/epochlist/st_time.h
              ${PROJECT_SOURCE_DIR}/time/include/epochlist/epochlist_time.f90
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/epochlist COMPONENT development)
install(EXPORT epochlistTargets NAMESPACE epochlist:: DESTINATION ${EPOCHLIST_CONFIG_DIR}
  COMPONENT development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/epochlistConfig.cmake.in
  ${PROJECT_BINARY_DIR}/epochlistConfig.cmake INSTALL_DESTINATION ${EPOCHLIST_CONFIG_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/epochlistConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/epochlistConfig.cmake ${PROJECT_BINARY_DIR}/epochlistConfigVersion.cmake
  DESTINATION ${EPOCHLIST_CONFIG_DIR} COMPONENT development)

# pkg-config's file as distributions write it: prefix= is the prefix installed to, filled in at
# install time (cmake --install --prefix too), the directories below it relative to ${prefix}.
set(EPOCHLIST_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(dir INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(EPOCHLIST_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(EPOCHLIST_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(EPOCHLIST_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/epochlist-time.pc.in ${PROJECT_BINARY_DIR}/epochlist-time.pc.in @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/epochlist-time.pc.in\" \"${PROJECT_BINARY_DIR}/epochlist-time.pc\" @ONLY)"
  COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/epochlist-time.pc DESTINATION ${EPOCHLIST_PC_DIR} COMPONENT development)

configure_file(${PROJECT_SOURCE_DIR}/app/epochlist.1.in ${PROJECT_BINARY_DIR}/epochlist.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/epochlist.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/time/epochlist_time.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
