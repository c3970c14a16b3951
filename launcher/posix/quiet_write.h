// SPDX-License-Identifier: Apache-2.0
// Writing to a pipe whose reader may be gone, on POSIX systems, without the
// SIGPIPE that would end the launcher: the signal is blocked in the writing
// thread only, and the one that a broken pipe raises is taken back, so that
// neither the launcher's dispositions nor its children's change.
#pragma once

#include <string_view>

namespace grindlewick::native {

// Writes all of `bytes` to `descriptor`, retrying interrupted and partial
// writes. Returns 0, or the errno of the write that failed (EPIPE when the
// reading end was closed).
int write_all_quietly(int descriptor, std::string_view bytes);

// Takes back a SIGPIPE that is pending while this thread blocks it:
// sigtimedwait without waiting on Linux, else the POSIX way below.
void discard_pending_sigpipe();

// sigpending, then sigwait only when SIGPIPE is among the pending signals, so
// that it returns at once. The caller blocks SIGPIPE.
void discard_pending_sigpipe_portably();

}  // namespace grindlewick::native
