# .ci/check-skips allows a skipped test only where .ci/allowed-skips lists it for the environment
# it is given. Run by CTest as cmake -P with SOURCE_DIR (the source tree), WORK (the test's own
# scratch directory), GENERATOR and MAKE_PROGRAM (the build's): a copy of the script beside an
# allowed list of its own reads the log of a
# real CTest run in which one test skips and one passes.
include("${CMAKE_CURRENT_LIST_DIR}/checks.cmake")

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/ci")
file(COPY "${SOURCE_DIR}/.ci/check-skips" DESTINATION "${WORK}/ci")
file(WRITE "${WORK}/ci/allowed-skips"
  "# environment  test  why\n"
  "sanitize  Probe.Skips  a reason that holds under the sanitizers only\n"
  "other     Probe.Elsewhere  a test of another name\n")

# The log: a project of two tests, one of which says it skipped.
file(WRITE "${WORK}/project/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.18)
project(probe NONE)
enable_testing()
add_test(NAME Probe.Skips COMMAND ${CMAKE_COMMAND} -E echo "-- skipped: no such device here")
set_tests_properties(Probe.Skips PROPERTIES SKIP_REGULAR_EXPRESSION "-- skipped: ")
add_test(NAME Probe.Passes COMMAND ${CMAKE_COMMAND} -E true)
]=])
# With this build's generator, which is known to be there (not so CMake's default, make).
run(${CMAKE_COMMAND} -S "${WORK}/project" -B "${WORK}/build" -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
run(${CMAKE_COMMAND} -E chdir "${WORK}/build" ${CMAKE_CTEST_COMMAND})

function(check_skips environment)
  execute_process(COMMAND bash "${WORK}/ci/check-skips" "${WORK}/build" ${environment}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
endfunction()

# Listed for this environment: allowed, and said with its reason.
check_skips(sanitize)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a skip listed for its environment failed the check (${rc}):\n${out}")
endif()
expect_in("${out}" "skipped Probe.Skips: no such device here")

# Listed only for another environment, or not at all: refused.
foreach(environment default other)
  check_skips(${environment})
  if(rc EQUAL 0)
    message(FATAL_ERROR "a skip not listed for '${environment}' passed the check:\n${out}")
  endif()
  expect_in("${out}" "skipped Probe.Skips: no such device here -- NOT ALLOWED here")
endforeach()

# A run without skips passes and says so.
run(${CMAKE_COMMAND} -E chdir "${WORK}/build" ${CMAKE_CTEST_COMMAND} -R Passes)
check_skips(default)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "a run without skips failed the check (${rc}):\n${out}")
endif()
expect_in("${out}" "no test skipped")
file(REMOVE_RECURSE "${WORK}")
