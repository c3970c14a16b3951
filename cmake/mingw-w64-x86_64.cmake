# SPDX-License-Identifier: Apache-2.0
# Cross-builds the Windows x86-64 console launcher with mingw-w64 on Debian
# (package g++-mingw-w64-x86-64-posix).
#
# The "-posix" compiler is named explicitly: the unversioned name may select
# the win32 thread model, which has no std::thread. Everything is linked
# statically, because the runtime DLLs are not on a Windows machine by default
# and a missing one makes the program die silently with 0xC0000135.
# The programs add -municode themselves, which makes wmain the entry point so
# that the arguments arrive as UTF-16 (set here, it would break CMake's own
# test programs, which define main).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_grindlewick_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_grindlewick_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_grindlewick_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_grindlewick_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_grindlewick_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Programs built here run under wine on the build machine.
find_program(GRINDLEWICK_WINE wine)
if(GRINDLEWICK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${GRINDLEWICK_WINE}")
endif()
