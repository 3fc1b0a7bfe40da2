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
# Under include/epochlist, so that #include "time/st_time.hpp" works as it does in this tree.
install(FILES ${PROJECT_SOURCE_DIR}/time/st_time.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/epochlist/time
  COMPONENT development)
install(EXPORT epochlistTargets NAMESPACE epochlist:: DESTINATION ${EPOCHLIST_CONFIG_DIR}
  COMPONENT development)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/epochlistConfig.cmake.in
  ${PROJECT_BINARY_DIR}/epochlistConfig.cmake INSTALL_DESTINATION ${EPOCHLIST_CONFIG_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/epochlistConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/epochlistConfig.cmake ${PROJECT_BINARY_DIR}/epochlistConfigVersion.cmake
  DESTINATION ${EPOCHLIST_CONFIG_DIR} COMPONENT development)

configure_file(${PROJECT_SOURCE_DIR}/app/epochlist.1.in ${PROJECT_BINARY_DIR}/epochlist.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/epochlist.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
