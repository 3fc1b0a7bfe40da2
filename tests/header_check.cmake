# Compiles SOURCE, which includes the public header from INCLUDE, with each of C_COMPILERS as
# C99 and C11 and with each of CXX_COMPILERS as C++11 to C++23, every warning an error; a standard
# that a compiler does not know at all (C++23 to GCC 10 and Clang 11) is named and left out. The
# compiler lists are separated by '|'.
string(REPLACE "|" ";" C_COMPILERS "${C_COMPILERS}")
string(REPLACE "|" ";" CXX_COMPILERS "${CXX_COMPILERS}")
if(NOT C_COMPILERS OR NOT CXX_COMPILERS)
  message(FATAL_ERROR "no C or no C++ compiler to check the header with")
endif()
file(MAKE_DIRECTORY "${WORK}")

set(failures "")
function(check compiler language standard)
  get_filename_component(name "${compiler}" NAME)
  execute_process(COMMAND "${compiler}" -x ${language} -std=${standard} -fsyntax-only -
    INPUT_FILE /dev/null RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(STATUS "${name} -std=${standard}: a standard this compiler does not know")
    return()
  endif()
  execute_process(
    COMMAND "${compiler}" -x ${language} -std=${standard} -Wall -Wextra -pedantic -Wconversion
            -Wshadow -Werror -I "${INCLUDE}" -c "${SOURCE}" -o "${WORK}/header_check.o"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    message(STATUS "${name} -std=${standard}: clean")
  else()
    message(STATUS "${name} -std=${standard}: FAILED\n${out}")
    set(failures "${failures} ${name}:${standard}" PARENT_SCOPE)
  endif()
endfunction()

foreach(compiler ${C_COMPILERS})
  foreach(standard c99 c11)
    check("${compiler}" c ${standard})
  endforeach()
endforeach()
# c++2b: the name of C++23 that GCC 12 and Clang 14 both take.
foreach(compiler ${CXX_COMPILERS})
  foreach(standard c++11 c++14 c++17 c++20 c++2b)
    check("${compiler}" c++ ${standard})
  endforeach()
endforeach()
file(REMOVE_RECURSE "${WORK}")
if(failures)
  message(FATAL_ERROR "the header does not compile cleanly with:${failures}")
endif()
