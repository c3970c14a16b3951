// SPDX-License-Identifier: Apache-2.0
// Keeping the launcher's descriptors from the interpreter child where the
// spawn cannot close them itself: every descriptor from `first` on is marked
// close-on-exec before the spawn, so that exec closes it in the child. Each
// way is here on its own so that the tests can try every one.
#pragma once

namespace grindlewick::native {

// A pipe whose two ends are close-on-exec, in ends[0] (read) and ends[1]
// (write): pipe2 on Linux, else the POSIX way below. Returns 0 or an errno.
int open_pipe_close_on_exec(int ends[2]);

// pipe, then FD_CLOEXEC on each end. Between the two a child started by
// another thread would inherit the ends: call it only while no other thread
// can start a child.
int open_pipe_then_mark(int ends[2]);

// close_range with its close-on-exec flag, where the kernel has it.
bool mark_close_on_exec_by_range(int first);

// Each descriptor that a listing of the open descriptors (/proc/self/fd or
// /dev/fd) names; false when the listing cannot be read.
bool mark_close_on_exec_by_listing(int first, const char* listing);

// Each descriptor number below `limit`, open or not.
void mark_close_on_exec_below(int first, int limit);

// The first of the ways above that works; the last one counts up to the
// descriptor limit, at most kMostDescriptorsCounted.
inline constexpr int kMostDescriptorsCounted = 65536;
void mark_close_on_exec_from(int first);

}  // namespace grindlewick::native
