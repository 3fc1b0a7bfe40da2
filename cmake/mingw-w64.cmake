# Cross build for 64-bit Windows with MinGW-w64; the tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

find_program(EPOCHLIST_MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(NOT EPOCHLIST_MINGW_CXX)
  message(FATAL_ERROR "no x86_64-w64-mingw32-g++-posix: install g++-mingw-w64-x86-64-posix "
    "(.ci/install-prerequisites windows)")
endif()
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C++ runtime and the thread library linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine runs the tests, in a prefix of the build tree's own, without its download prompts, and
# with a UTF-8 locale: Wine names host files in the locale's character set, so under plain C the
# tests' non-ASCII names could not be made at all. Its server's directory (wine-XXXXXX, which
# Wine keeps after the server ends) goes in the build tree's wine-tmp, not the machine's /tmp.
find_program(EPOCHLIST_WINE NAMES wine wine64)
find_program(EPOCHLIST_WINESERVER NAMES wineserver)
if(EPOCHLIST_WINE)
  set(EPOCHLIST_WINE_TMP ${CMAKE_BINARY_DIR}/wine-tmp)
  set(EPOCHLIST_WINE_ENV
      env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix TMPDIR=${EPOCHLIST_WINE_TMP} WINEDEBUG=-all
      "WINEDLLOVERRIDES=mscoree,mshtml=" LC_ALL=C.UTF-8)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${EPOCHLIST_WINE_ENV} ${EPOCHLIST_WINE})
  # Where Wine shows the host's root directory, for paths the tests hand to the program.
  set(EPOCHLIST_HOST_ROOT "Z:")
endif()
