# SPDX-License-Identifier: Apache-2.0
# Cross-builds the launcher for arm64 Linux on a Debian host: Debian's
# g++-aarch64-linux-gnu, and libcrypto and GoogleTest from the arm64
# packages of the host (`dpkg --add-architecture arm64`, then
# libssl-dev:arm64 and libgtest-dev:arm64), found in the multiarch
# directories /usr/lib/aarch64-linux-gnu and /usr/include/aarch64-linux-gnu.
#
# Programs built here run under qemu-aarch64 (Debian's qemu-user), named
# explicitly so that nothing depends on a binfmt_misc registration. They load
# the arm64 C and C++ libraries of the host's arm64 packages (libc6:arm64,
# libstdc++6:arm64) with those packages' own loader: not with -L and the
# cross compiler's copies, whose loader would pair with the packages' newer
# C library and hang the program's first new thread. A program that an
# emulated one starts is started by the host's kernel: a host program
# (python3, openssl) runs natively.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_grindlewick_triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${_grindlewick_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_grindlewick_triple}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${_grindlewick_triple})

# The host's tools (python3, openssl, gzip) are host programs; libraries,
# headers and packages are the arm64 ones, in the multiarch directories of
# the host's own prefix and in the cross compiler's.
set(CMAKE_FIND_ROOT_PATH /usr/${_grindlewick_triple} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config, which FindOpenSSL asks first, reads the arm64 packages' files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${_grindlewick_triple}/pkgconfig:/usr/share/pkgconfig")

find_program(GRINDLEWICK_QEMU qemu-aarch64)
if(GRINDLEWICK_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${GRINDLEWICK_QEMU}")
endif()
