# Release packages, made by every build when EPOCHLIST_RELEASE is on (the release presets) into
# packages/ of the build tree, with a SHA256SUMS: on Linux two .deb, two .rpm and a portable
# tarball with a static program; on Windows a zip. packaging/make_packages.cmake makes them from
# the runtime and development install components.
option(EPOCHLIST_RELEASE "Make the release packages in packages/ with every build" OFF)
set(EPOCHLIST_MAINTAINER "" CACHE STRING
  "Maintainer named in the packages, 'Name <address>'; when empty, the environment variable of that name at build time")

if(NOT EPOCHLIST_RELEASE)
  return()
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
# the test that makes the packages again.
set(EPOCHLIST_PACKAGE_SETTINGS ${PROJECT_BINARY_DIR}/package-settings.cmake)
set(settings
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BUILD_DIR ${PROJECT_BINARY_DIR}
  VERSION ${PROJECT_VERSION}
  STRIP ${CMAKE_STRIP}
  MAINTAINER "${EPOCHLIST_MAINTAINER}")
if(WIN32)
  # The linker would write the time of the link into the program's header.
  target_link_options(epochlist PRIVATE LINKER:--no-insert-timestamp)
  find_program(EPOCHLIST_GROFF groff REQUIRED)
  list(APPEND settings PLATFORM windows GROFF ${EPOCHLIST_GROFF})
else()
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "The release packages install to /usr: configure with CMAKE_INSTALL_PREFIX=/usr")
  endif()
  # The same program linked statically, for the tarball that runs on any x86-64 Linux.
  get_target_property(main_sources epochlist SOURCES)
  get_target_property(main_dir epochlist SOURCE_DIR)
  list(TRANSFORM main_sources PREPEND ${main_dir}/)
  add_executable(epochlist_static ${main_sources})
  target_link_libraries(epochlist_static PRIVATE epochlist_app)
  target_link_options(epochlist_static PRIVATE -static)
  set_target_properties(epochlist_static PROPERTIES
    OUTPUT_NAME epochlist RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/static)
  list(APPEND built epochlist_static)

  # The RPMs install to /usr/lib64, so a second tree is built with the same compilers and flags.
  set(rpm_configure -G "${CMAKE_GENERATOR}" -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      "-DCMAKE_EXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}")
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  foreach(lang IN LISTS languages)
    if(lang MATCHES "^(C|CXX|Fortran)$")
      list(APPEND rpm_configure "-DCMAKE_${lang}_COMPILER=${CMAKE_${lang}_COMPILER}"
                                "-DCMAKE_${lang}_FLAGS=${CMAKE_${lang}_FLAGS}")
    endif()
  endforeach()
  string(REPLACE ";" "|" rpm_configure "${rpm_configure}")
  list(APPEND settings PLATFORM linux STATIC_EXE $<TARGET_FILE:epochlist_static>
       RPM_CONFIGURE "${rpm_configure}")
endif()

set(content "")
while(settings)
  list(POP_FRONT settings name value)
  string(APPEND content "set(${name} [==[${value}]==])\n")
endwhile()
file(GENERATE OUTPUT ${EPOCHLIST_PACKAGE_SETTINGS} CONTENT "${content}")

add_custom_target(packages ALL
  COMMAND ${CMAKE_COMMAND} -DSETTINGS=${EPOCHLIST_PACKAGE_SETTINGS}
          -DOUT_DIR=${PROJECT_BINARY_DIR}/packages -DWORK_DIR=${PROJECT_BINARY_DIR}/package-stage
          -P ${PROJECT_SOURCE_DIR}/packaging/make_packages.cmake
  COMMENT "Release packages in ${PROJECT_BINARY_DIR}/packages"
  VERBATIM)
add_dependencies(packages ${built})
