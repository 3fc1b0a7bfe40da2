# The documents say what the program does: run by CTest as cmake -P with
#   MODE=examples: runs what README and MANPAGE (the source of epochlist(1)) show and compares
#                  the output with what they print, so that a change of behaviour fails here
#                  until the documents follow. EXE is the built program, WORK scratch space.
#   MODE=render:   MANPAGES (separated by '|') render without a warning from groff.
#
# Marked blocks: in the README "<!-- docs-test: KIND -->" before a fenced block, in the man page
# '.\" docs-test: transcript' before a .nf ... .fi block. KIND is
#   commands:   each line that starts ./build/epochlist is run (the build itself is not);
#   file NAME:  the block is exactly what NAME holds after the blocks above it;
#   transcript: "$ command" lines, each followed by exactly what it prints on standard output.
# Commands run in sh, in one directory per document, with the program as ./build/epochlist and
# first on PATH as epochlist. Each must exit with status 0 and print nothing on standard error:
# an example that fails shows its status ("; echo $?").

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

# Runs one command in dir; returns its standard output, and notes a failure or any error output.
function(run where cmd dir out)
  decode(cmd)
  execute_process(COMMAND sh -c "${cmd}" WORKING_DIRECTORY "${dir}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE got ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    set(failures "${failures}\n${where}: '${cmd}' ended with status ${rc}:\n${got}${err}" PARENT_SCOPE)
  endif()
  set(${out} "${got}" PARENT_SCOPE)
endfunction()

function(expect_same where what want got)
  decode(want)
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
  file(MAKE_DIRECTORY "${dir}/build")
  file(CREATE_LINK "${EXE}" "${dir}/build/epochlist" SYMBOLIC)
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
file(MAKE_DIRECTORY "${WORK}/bin")
file(CREATE_LINK "${EXE}" "${WORK}/bin/epochlist" SYMBOLIC)
set(ENV{PATH} "${WORK}/bin:$ENV{PATH}")
set(ENV{LC_ALL} C)

file(READ "${README}" readme)
check_document(README.md "${readme}" "^<!-- docs-test: (.+) -->$" "^```" "^```")
set(readme_checked "${checked}")
set(checked "")

# The man page as it prints: without font changes, with its escapes for - ' \ read back.
file(READ "${MANPAGE}" man)
string(REGEX REPLACE "\\\\f[BIRP]" "" man "${man}")
string(REPLACE "\\&" "" man "${man}")
string(REPLACE "\\-" "-" man "${man}")
string(REPLACE "\\(aq" "'" man "${man}")
string(REPLACE "\\e" "\\" man "${man}")
check_document(man "${man}" "^\\.@BS@\" docs-test: (.+)$" "^\\.nf$" "^\\.fi$")

# A lost marker would check nothing and pass.
foreach(kind commands "file epochs.txt" transcript)
  if(NOT kind IN_LIST readme_checked)
    string(APPEND failures "\nREADME.md: no '${kind}' block is marked")
  endif()
endforeach()
if(NOT "transcript" IN_LIST checked)
  string(APPEND failures "\nthe man page: no transcript is marked")
endif()

if(failures)
  message(FATAL_ERROR "the documents and the program disagree:${failures}")
endif()
list(LENGTH readme_checked r)
list(LENGTH checked m)
message(STATUS "README.md: ${r} blocks, the man page: ${m} blocks, as shown")
file(REMOVE_RECURSE "${WORK}")
