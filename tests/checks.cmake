# What the package tests (cmake -P scripts) share: run(COMMAND...) runs a command, fails the test
# with its output when it fails, and leaves that output in `out`; expect_in(text what) fails the
# test unless text holds what; expect_runs(exe) runs a program (under EMULATOR, when set) without
# arguments and fails the test unless it prints the usage of version VERSION with status 1.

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

function(expect_runs exe)
  execute_process(COMMAND ${EMULATOR} "${exe}" RESULT_VARIABLE rc OUTPUT_VARIABLE usage)
  string(REPLACE "\r\n" "\n" usage "${usage}")
  if(NOT rc EQUAL 1)
    message(FATAL_ERROR "${exe} without arguments returned ${rc}")
  endif()
  expect_in("${usage}" "epochlist ${VERSION}\n")
endfunction()
