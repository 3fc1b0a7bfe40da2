# What the chosen options need from the system, checked before anything is built: a missing
# piece is named by the Debian package that provides it (.ci/install-prerequisites installs them).
include(CheckCXXSourceCompiles)

# A failed check is made again at the next configure, once the package may be there.
macro(epochlist_check_links result source)
  if(NOT ${result})
    unset(${result} CACHE)
  endif()
  check_cxx_source_compiles("${source}" ${result})
endmacro()

string(REGEX MATCH "^[0-9]+" epochlist_llvm "${CMAKE_CXX_COMPILER_VERSION}")

if(EPOCHLIST_LIBCXX)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "EPOCHLIST_LIBCXX needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  set(CMAKE_REQUIRED_FLAGS -stdlib=libc++)
  set(CMAKE_REQUIRED_LINK_OPTIONS -stdlib=libc++)
  epochlist_check_links(EPOCHLIST_LINKS_LIBCXX
    "#include <string>\nint main() { return static_cast<int>(std::string(\"x\").size()) - 1; }")
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT EPOCHLIST_LINKS_LIBCXX)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot build a program with libc++: install "
      "libc++-${epochlist_llvm}-dev and libc++abi-${epochlist_llvm}-dev (.ci/install-prerequisites libcxx)")
  endif()
  # For everything built here, GoogleTest from its sources and the package tests' consumers too.
  string(APPEND CMAKE_CXX_FLAGS " -stdlib=libc++")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -stdlib=libc++")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -stdlib=libc++")
  string(APPEND CMAKE_MODULE_LINKER_FLAGS " -stdlib=libc++")
endif()

if(EPOCHLIST_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "EPOCHLIST_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  endif()
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer,address,undefined)
  epochlist_check_links(EPOCHLIST_LINKS_LIBFUZZER
    "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }")
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT EPOCHLIST_LINKS_LIBFUZZER)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot link a libFuzzer target: install "
      "libclang-rt-${epochlist_llvm}-dev (.ci/install-prerequisites fuzzing)")
  endif()
endif()

if(EPOCHLIST_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(FATAL_ERROR "EPOCHLIST_BENCH needs Google Benchmark: install libbenchmark-dev "
      "(.ci/install-prerequisites bench)")
  endif()
endif()
