# Package tests, run by CTest as cmake -P with:
#   MODE=install: install BUILD_DIR into PREFIX and check the installed files and the program;
#   MODE=c:       build and run the C program in CONSUMER/c against PREFIX through pkg-config;
#   MODE=cxx:     configure, build and run the C++11 project in CONSUMER/cxx against PREFIX;
#   MODE=fortran: build and run the Fortran program in CONSUMER/fortran with the installed
#                 module source, the library found through pkg-config;
# (The release packages have tests of their own: release_test.cmake.)
# VERSION, CXX, CXX_FLAGS, LINKER_FLAGS, BUILD_TYPE, GENERATOR and MAKE_PROGRAM describe the
# build under test, CC and FC its C and Fortran compilers, LIBDIR and MANDIR its install
# directories; PKG_CONFIG is the pkg-config program (without it, or without FC, a test says
# "skipped"); EXE is the suffix of programs, EMULATOR what runs them (Wine for a Windows build on
# Linux) and TOOLCHAIN the toolchain file of a cross build. WORK is the test's own scratch directory.

include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")

string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
file(REMOVE_RECURSE "${WORK}")

# A library built with sanitizers needs their runtimes in every program that links it.
string(REGEX MATCHALL "-fsanitize=[^ ]+" sanitizers "${LINKER_FLAGS}")
string(JOIN " " sanitizers ${sanitizers})
# pkg-config as a caller of an installed tree sets it up.
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")

if(MODE STREQUAL "install")
  file(REMOVE_RECURSE "${PREFIX}")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}")
  foreach(f bin/epochlist${EXE} ${MANDIR}/man1/epochlist.1 include/epochlist/st_time.h
            include/epochlist/epochlist_time.f90 ${LIBDIR}/pkgconfig/epochlist-time.pc
            ${LIBDIR}/cmake/epochlist/epochlistConfig.cmake)
    if(NOT EXISTS "${PREFIX}/${f}")
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
  expect_runs("${PREFIX}/bin/epochlist${EXE}")
elseif(MODE STREQUAL "c")
  if(NOT PKG_CONFIG)
    message(STATUS "skipped: no pkg-config")
    return()
  endif()
  run(${PKG_CONFIG} --modversion epochlist-time)
  expect_in("${out}" "${VERSION}")
  file(MAKE_DIRECTORY "${WORK}")
  # One compiler line, as in a makefile.
  run(sh -c "'${CC}' -std=c99 -Wall -Wextra -pedantic -Werror ${sanitizers} '${CONSUMER}/c/main.c' \
             -o '${WORK}/consumer${EXE}' $('${PKG_CONFIG}' --cflags --libs epochlist-time)")
  run(${EMULATOR} "${WORK}/consumer${EXE}")
  expect_in("${out}" "C consumer ok")
elseif(MODE STREQUAL "cxx")
  # With this build's generator, which is known to be there (not so CMake's default, make).
  run(${CMAKE_COMMAND} -S "${CONSUMER}/cxx" -B "${WORK}" -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
      "-DCMAKE_PREFIX_PATH=${PREFIX}"
      "-Depochlist_DIR=${PREFIX}/${LIBDIR}/cmake/epochlist"
      "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
      "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
  run(${CMAKE_COMMAND} --build "${WORK}")
  run(${EMULATOR} "${WORK}/consumer${EXE}")
  expect_in("${out}" "C++ consumer ok")
  # The package takes a request for its own major version up to its own, and no other: a
  # program written for another major version, or for a newer minor one, is told at configure.
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)" _ "${VERSION}")
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  math(EXPR previous_major "${major} - 1")
  math(EXPR next_major "${major} + 1")
  math(EXPR next_minor "${minor} + 1")
  foreach(request_found IN ITEMS "${major}.0=1" "${major}.${minor}=1" "${major}.${next_minor}=0"
                                 "${previous_major}.0=0" "${next_major}.0=0")
    string(REPLACE "=" ";" request_found "${request_found}")
    list(GET request_found 0 request)
    list(GET request_found 1 found)
    set(probe "${WORK}/probe-${request}")
    file(WRITE "${probe}/CMakeLists.txt"
      "cmake_minimum_required(VERSION 3.18)\nproject(probe NONE)\n"
      "find_package(epochlist ${request} CONFIG QUIET)\n"
      "message(STATUS \"found: \${epochlist_FOUND}\")\n")
    run(${CMAKE_COMMAND} -S "${probe}" -B "${probe}/build" -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
        "-Depochlist_DIR=${PREFIX}/${LIBDIR}/cmake/epochlist")
    if(found)
      expect_in("${out}" "found: 1")
    else()
      expect_in("${out}" "found: 0")
    endif()
  endforeach()
elseif(MODE STREQUAL "fortran")
  if(NOT PKG_CONFIG OR NOT FC)
    message(STATUS "skipped: no pkg-config or no Fortran compiler")
    return()
  endif()
  # The module source compiled with the program's own, its .mod file written in WORK.
  file(MAKE_DIRECTORY "${WORK}")
  run(sh -c "cd '${WORK}' && '${FC}' -std=f2008 -Wall -Wextra -pedantic -Werror ${sanitizers} \
             \"$('${PKG_CONFIG}' --variable=includedir epochlist-time)/epochlist/epochlist_time.f90\" \
             '${CONSUMER}/fortran/main.f90' -o consumer${EXE} $('${PKG_CONFIG}' --libs epochlist-time)")
  run(${EMULATOR} "${WORK}/consumer${EXE}")
  expect_in("${out}" "Fortran consumer ok")
else()
  message(FATAL_ERROR "MODE must be install, c, cxx, fortran")
endif()
file(REMOVE_RECURSE "${WORK}")
