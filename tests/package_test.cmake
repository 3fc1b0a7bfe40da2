# Package tests, run by CTest as cmake -P with:
#   MODE=install: install BUILD_DIR into a fresh prefix under WORK, check the installed files,
#                 then configure, build and run the separate project in CONSUMER against it;
#   MODE=deb:     run cpack -G DEB in BUILD_DIR and check what the .deb installs;
#   MODE=zip:     run cpack -G ZIP in BUILD_DIR (a Windows build) and check what the zip holds.
# VERSION, CXX, CXX_FLAGS, LINKER_FLAGS and BUILD_TYPE describe the build under test; EXE is the
# suffix of programs, EMULATOR what runs them (Wine for a Windows build on Linux) and TOOLCHAIN
# the toolchain file of a cross build.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_in text what)
  string(FIND "${text}" "${what}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected '${what}' in:\n${text}")
  endif()
endfunction()

# Makes the one package of generator (files *.ext) and checks that list_cmd lists each of ARGN.
function(check_package generator ext list_cmd)
  run(cpack -G ${generator} -B "${WORK}" --config "${BUILD_DIR}/CPackConfig.cmake")
  file(GLOB packages "${WORK}/*.${ext}")
  list(LENGTH packages n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "expected one .${ext}, found: ${packages}")
  endif()
  run(${list_cmd} ${packages})
  foreach(f ${ARGN})
    expect_in("${out}" "${f}")
  endforeach()
endfunction()

string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
file(REMOVE_RECURSE "${WORK}")

if(MODE STREQUAL "install")
  set(prefix "${WORK}/prefix")
  run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
  foreach(f bin/epochlist${EXE} share/man/man1/epochlist.1 include/epochlist/time/st_time.hpp)
    if(NOT EXISTS "${prefix}/${f}")
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
  execute_process(COMMAND ${EMULATOR} "${prefix}/bin/epochlist${EXE}" OUTPUT_VARIABLE usage RESULT_VARIABLE rc)
  string(REPLACE "\r\n" "\n" usage "${usage}")
  if(NOT rc EQUAL 1)
    message(FATAL_ERROR "installed epochlist without arguments returned ${rc}")
  endif()
  expect_in("${usage}" "epochlist ${VERSION}\n")
  run(${CMAKE_COMMAND} -S "${CONSUMER}" -B "${WORK}/consumer" "-DCMAKE_PREFIX_PATH=${prefix}"
      "-Depochlist_DIR=${prefix}/lib/cmake/epochlist"
      "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
      "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
  run(${CMAKE_COMMAND} --build "${WORK}/consumer")
  run(${EMULATOR} "${WORK}/consumer/consumer${EXE}")
  expect_in("${out}" "consumer ok")
elseif(MODE STREQUAL "deb")
  check_package(DEB deb "dpkg-deb;--contents"
    ./usr/bin/epochlist ./usr/share/man/man1/epochlist.1 ./usr/include/epochlist/time/st_time.hpp
    /epochlistConfig.cmake /epochlistTargets.cmake /libepochlist_time.a)
elseif(MODE STREQUAL "zip")
  check_package(ZIP zip "${CMAKE_COMMAND};-E;tar;tf" /bin/epochlist.exe /README.md)
else()
  message(FATAL_ERROR "MODE must be install, deb or zip")
endif()
file(REMOVE_RECURSE "${WORK}")
