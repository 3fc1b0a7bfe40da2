# The documents say what the program does: run by CTest as cmake -P with
#   MODE=examples: runs what README and MANPAGES (the sources of epochlist(1) and
#                  epochlist_time(3), separated by '|') show and compares the output with what
#                  they print, so that a change of behaviour fails here until the documents
#                  follow. BUILD_DIR is the build tree (the program in it is
#                  EXE), LIBDIR its library directory, CC and FC its C and Fortran compilers,
#                  LINKER_FLAGS its link flags; WORK is scratch space.
#   MODE=render:   MANPAGES (separated by '|') render without a warning from groff.
#
# Marked blocks: in the README "<!-- docs-test: KIND -->" before a fenced block, in the man page
# '.\" docs-test: transcript' before a .nf ... .fi block. KIND is
#   commands:   each line that starts ./build/epochlist is run (the build itself is not);
#   build:      a build command, not run here (CI runs it as printed: .ci/run, .ci/release-check);
#   run:        each line is run, whatever it prints;
#   save NAME:  the block is written to NAME, for the commands below it (a program to compile);
#   file NAME:  the block is exactly what NAME holds after the blocks above it;
#   transcript: "$ command" lines, each followed by exactly what it prints on standard output.
# Commands run in sh, in one directory per document, where ./build is the build tree, with the
# program first on PATH as epochlist and HOME a directory of the test's own. What a command
# exports holds for the commands after it, as in one terminal. Each must exit with status 0 and
# print nothing on standard error: an example that fails shows its status ("; echo $?").
# cc and gfortran are this build's C and Fortran compilers, with its sanitizers where it has them.
# The README installs into ~/.local and finds lib/pkgconfig there: where this build's library
# directory is another (a distribution's build), that one is looked in instead; and where this
# build's generator is not Ninja (GENERATOR), a project the documents build uses that one. The man pages are
# read after the README, in the same terminal as it were: what it installed is there, and
# pkg-config looks where it told it to.

cmake_minimum_required(VERSION 3.18...3.25)

if(MODE STREQUAL "render")
  find_program(GROFF groff)
  if(NOT GROFF)
    message(STATUS "skipped: no groff")
    return()
  endif()
  string(REPLACE "|" ";" MANPAGES "${MANPAGES}")
  foreach(page IN LISTS MANPAGES)
    execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z "${page}"
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
      message(FATAL_ERROR "${page} does not render cleanly (status ${rc}):\n${err}")
    endif()
  endforeach()
  return()
elseif(NOT MODE STREQUAL "examples")
  message(FATAL_ERROR "MODE must be examples or render")
endif()

set(failures "")
set(checked "")

# The lines of a text as a CMake list. Characters that lists treat specially travel encoded
# until a line is used (decode).
function(read_lines text out)
  string(REPLACE "\\" "@BS@" text "${text}")
  string(REPLACE ";" "@SC@" text "${text}")
  string(REPLACE "[" "@LB@" text "${text}")
  string(REPLACE "]" "@RB@" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(decode var)
  set(text "${${var}}")
  string(REPLACE "@SC@" ";" text "${text}")
  string(REPLACE "@LB@" "[" text "${text}")
  string(REPLACE "@RB@" "]" text "${text}")
  string(REPLACE "@BS@" "\\" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# Runs one command in dir after the exports of the commands before it; returns its standard
# output, and notes a failure or any error output.
function(run where cmd dir out)
  decode(cmd)
  if(NOT LIBDIR STREQUAL "lib")
    string(REPLACE "/.local/lib/pkgconfig" "/.local/${LIBDIR}/pkgconfig" cmd "${cmd}")
  endif()
  if(GENERATOR AND NOT GENERATOR STREQUAL "Ninja")
    string(REPLACE " -G Ninja " " -G '${GENERATOR}' " cmd "${cmd}")
  endif()
  get_property(exports GLOBAL PROPERTY docs_exports)
  if(cmd MATCHES "^export ")
    set_property(GLOBAL APPEND_STRING PROPERTY docs_exports "${cmd}\n")
  endif()
  execute_process(COMMAND sh -c "${exports}${cmd}" WORKING_DIRECTORY "${dir}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE got ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    set(failures "${failures}\n${where}: '${cmd}' ended with status ${rc}:\n${got}${err}" PARENT_SCOPE)
  endif()
  set(${out} "${got}" PARENT_SCOPE)
endfunction()

function(expect_same where what want got)
  decode(want)
  decode(what)
  if(NOT want STREQUAL got)
    set(failures "${failures}\n${where}: ${what}\n--- the document shows:\n${want}--- the program gave:\n${got}"
        PARENT_SCOPE)
  endif()
endfunction()

# Checks one marked block.
function(check_block where kind lines dir)
  set(checked ${checked} "${kind}" PARENT_SCOPE)
  if(kind STREQUAL "commands")
    foreach(line IN LISTS lines)
      if(line MATCHES "^\\./build/epochlist ")
        run("${where}" "${line}" "${dir}" got)
      endif()
    endforeach()
  elseif(kind STREQUAL "build")
    # (run by CI as printed)
  elseif(kind STREQUAL "run")
    foreach(line IN LISTS lines)
      run("${where}" "${line}" "${dir}" got)
    endforeach()
  elseif(kind MATCHES "^save (.+)$")
    string(REPLACE ";" "\n" text "${lines}")
    decode(text)
    file(WRITE "${dir}/${CMAKE_MATCH_1}" "${text}\n")
  elseif(kind MATCHES "^file (.+)$")
    set(name "${CMAKE_MATCH_1}")
    string(REPLACE ";" "\n" want "${lines}")
    if(EXISTS "${dir}/${name}")
      file(READ "${dir}/${name}" got)
    else()
      set(got "(no such file)\n")
    endif()
    expect_same("${where}" "${name}" "${want}\n" "${got}")
  elseif(kind STREQUAL "transcript")
    set(cmd "")
    foreach(line IN LISTS lines ITEMS "$ ")
      if(line MATCHES "^\\$ (.*)$")
        set(next "${CMAKE_MATCH_1}")
        if(NOT cmd STREQUAL "")
          run("${where}" "${cmd}" "${dir}" got)
          expect_same("${where}" "the output of '${cmd}'" "${want}" "${got}")
        endif()
        set(cmd "${next}")
        set(want "")
      else()
        string(APPEND want "${line}\n")
      endif()
    endforeach()
  else()
    set(failures "${failures}\n${where}: unknown kind of block '${kind}'")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# Checks the blocks of a document. fence_open and fence_close match the lines around a block.
function(check_document name text marker fence_open fence_close)
  read_lines("${text}" lines)
  set(dir "${WORK}/${name}")
  file(MAKE_DIRECTORY "${dir}")
  file(CREATE_LINK "${BUILD_DIR}" "${dir}/build" SYMBOLIC)
  set_property(GLOBAL PROPERTY docs_exports "")
  set(state none)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(state STREQUAL "none" AND line MATCHES "${marker}")
      set(kind "${CMAKE_MATCH_1}")
      set(where "${name}:${number}")
      set(state marked)
    elseif(state STREQUAL "marked" AND line MATCHES "${fence_open}")
      set(block "")
      set(state block)
    elseif(state STREQUAL "block" AND line MATCHES "${fence_close}")
      check_block("${where}" "${kind}" "${block}" "${dir}")
      set(state none)
    elseif(state STREQUAL "block")
      list(APPEND block "${line}")
    endif()
  endforeach()
  if(NOT state STREQUAL "none")
    set(failures "${failures}\n${where}: a marked block that never ends")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
  set(checked "${checked}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/bin" "${WORK}/home")
file(CREATE_LINK "${EXE}" "${WORK}/bin/epochlist" SYMBOLIC)
file(CREATE_LINK "${CMAKE_COMMAND}" "${WORK}/bin/cmake" SYMBOLIC)
# A library built with sanitizers needs their runtimes in every program that links it.
string(REGEX MATCHALL "-fsanitize=[^ ]+" sanitizers "${LINKER_FLAGS}")
string(JOIN " " sanitizers ${sanitizers})
foreach(tool cc gfortran)
  set(compiler "${CC}")
  if(tool STREQUAL "gfortran")
    set(compiler "${FC}")
  endif()
  if(compiler)  # (without one, the example says "not found")
    file(WRITE "${WORK}/bin/${tool}" "#!/bin/sh\nexec '${compiler}' ${sanitizers} \"$@\"\n")
    execute_process(COMMAND chmod 755 "${WORK}/bin/${tool}")
  endif()
endforeach()
set(ENV{PATH} "${WORK}/bin:$ENV{PATH}")
# CMake projects the documents build take the same compilers (CMake would look for f95 first).
if(CC)
  set(ENV{CC} "${WORK}/bin/cc")
endif()
if(FC)
  set(ENV{FC} "${WORK}/bin/gfortran")
endif()
set(ENV{HOME} "${WORK}/home")
# A library directory such as lib64 (an RPM build) is one CMake on Fedora searches, but on a
# Debian host it does not: there the documents' CMake projects are told where the package is.
if(LIBDIR MATCHES "^lib(32|64|x32)$" AND EXISTS /etc/debian_version)
  set(ENV{epochlist_DIR} "$ENV{HOME}/.local/${LIBDIR}/cmake/epochlist")
endif()
unset(ENV{PKG_CONFIG_PATH})
# As in a user's shell: not inside the make of a package build, whose jobserver a nested make
# would warn about.
unset(ENV{MAKEFLAGS})
unset(ENV{MFLAGS})
unset(ENV{MAKELEVEL})
set(ENV{LC_ALL} C)

file(READ "${README}" readme)
check_document(README.md "${readme}" "^<!-- docs-test: (.+) -->$" "^```" "^```")
set(readme_checked "${checked}")
set(checked "")

# The man pages as they print: without font changes, with their escapes for - ' \ read back.
set(ENV{PKG_CONFIG_PATH} "$ENV{HOME}/.local/${LIBDIR}/pkgconfig")
string(REPLACE "|" ";" MANPAGES "${MANPAGES}")
foreach(page IN LISTS MANPAGES)
  get_filename_component(name "${page}" NAME)
  file(READ "${page}" man)
  string(REGEX REPLACE "\\\\f[BIRP]" "" man "${man}")
  string(REPLACE "\\&" "" man "${man}")
  string(REPLACE "\\-" "-" man "${man}")
  string(REPLACE "\\(aq" "'" man "${man}")
  string(REPLACE "\\e" "\\" man "${man}")
  set(checked "")
  check_document("${name}" "${man}" "^\\.@BS@\" docs-test: (.+)$" "^\\.nf$" "^\\.fi$")
  if(NOT "transcript" IN_LIST checked)
    string(APPEND failures "\n${name}: no transcript is marked")
  endif()
  list(LENGTH checked n)
  string(APPEND man_counts ", ${name}: ${n} blocks")
endforeach()

# A lost marker would check nothing and pass.
foreach(kind commands build "file epochs.txt" transcript run "save main.c" "save main.f90"
        "save CMakeLists.txt")
  if(NOT kind IN_LIST readme_checked)
    string(APPEND failures "\nREADME.md: no '${kind}' block is marked")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "the documents and the program disagree:${failures}")
endif()
list(LENGTH readme_checked r)
message(STATUS "README.md: ${r} blocks${man_counts}, as shown")
file(REMOVE_RECURSE "${WORK}")
