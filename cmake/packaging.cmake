# Release packages, made by every build when EPOCHLIST_RELEASE is on (the release presets) into
# packages/ of the build tree, with a SHA256SUMS (packaging/make_packages.cmake says what).
# On Linux they are built from the source tarball of the commit, as distributions build them,
# with debian/ and rpm/epochlist.spec; on Windows the zip is made from this tree.
option(EPOCHLIST_RELEASE "Make the release packages in packages/ with every build" OFF)

if(NOT EPOCHLIST_RELEASE)
  return()
endif()
if(CMAKE_VERSION VERSION_LESS 3.21)
  message(FATAL_ERROR "the release packages need CMake 3.21 or later (file(COPY_FILE)); this is ${CMAKE_VERSION}")
endif()

# Every target built here, so that the packages come after all of them.
function(epochlist_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    epochlist_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
epochlist_targets(${PROJECT_SOURCE_DIR} built)

# What packaging/make_packages.cmake needs to know of this tree, for the target below and for
# the tests that run it again.
set(EPOCHLIST_PACKAGE_SETTINGS ${PROJECT_BINARY_DIR}/package-settings.cmake)
set(settings
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BUILD_DIR ${PROJECT_BINARY_DIR}
  VERSION ${PROJECT_VERSION}
  STRIP ${CMAKE_STRIP})
if(WIN32)
  # The linker would write the time of the link into the program's header.
  target_link_options(epochlist PRIVATE LINKER:--no-insert-timestamp)
  find_program(EPOCHLIST_GROFF groff REQUIRED)
  list(APPEND settings PLATFORM windows GROFF ${EPOCHLIST_GROFF})
else()
  list(APPEND settings PLATFORM linux)
endif()

set(content "")
while(settings)
  list(POP_FRONT settings name value)
  string(APPEND content "set(${name} [==[${value}]==])\n")
endwhile()
file(GENERATE OUTPUT ${EPOCHLIST_PACKAGE_SETTINGS} CONTENT "${content}")

add_custom_target(packages ALL
  COMMAND ${CMAKE_COMMAND} -DSETTINGS=${EPOCHLIST_PACKAGE_SETTINGS}
          -DOUT_DIR=${PROJECT_BINARY_DIR}/packages -DWORK_DIR=${PROJECT_BINARY_DIR}/package-build
          -P ${PROJECT_SOURCE_DIR}/packaging/make_packages.cmake
  COMMENT "Release packages in ${PROJECT_BINARY_DIR}/packages"
  USES_TERMINAL
  VERBATIM)
add_dependencies(packages ${built})
