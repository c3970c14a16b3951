// SPDX-License-Identifier: Apache-2.0
// Which calls beyond POSIX the POSIX side of the launcher uses. On Linux it
// takes pipe2, sigtimedwait, close_range (through syscall) and getauxval
// where they help; every one has a POSIX way beside it, which the other
// systems take. GRINDLEWICK_PORTABLE_POSIX (a configure option) takes the
// POSIX ways on Linux too, so that they are built and tested here.
#pragma once

#if defined(__linux__) && !defined(GRINDLEWICK_PORTABLE_POSIX)
#define GRINDLEWICK_LINUX_CALLS 1
#else
#define GRINDLEWICK_LINUX_CALLS 0
#endif
