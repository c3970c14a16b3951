// SPDX-License-Identifier: Apache-2.0
#include "posix/quiet_write.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstddef>
#include <ctime>

#include "posix/system_calls.h"

namespace grindlewick::native {

// Writes a buffer completely while SIGPIPE is blocked in the calling thread, so that a closed
// reader shows up as EPIPE. The order matters: block the signal, write, take back the pending
// SIGPIPE after EPIPE, then restore the saved mask. Restoring first would deliver the signal.
void discard_pending_sigpipe_portably() {
  sigset_t pending;
  if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) return;
  // Pending and blocked: sigwait takes it at once, without waiting.
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  int taken = 0;
  sigwait(&sigpipe, &taken);
}

void discard_pending_sigpipe() {
#if GRINDLEWICK_LINUX_CALLS
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  const timespec no_wait{0, 0};
  // Only an interruption repeats the call. With nothing pending it fails with EAGAIN, which ends
  // the loop.
  while (sigtimedwait(&sigpipe, nullptr, &no_wait) < 0 && errno == EINTR) {
  }
#else
  discard_pending_sigpipe_portably();
#endif
}

int write_all_quietly(int descriptor, std::string_view bytes) {
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);

  int failure = 0;
  std::size_t written = 0;
  while (written < bytes.size()) {
    // The result is an ssize_t, so a larger request could not report its count.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, SSIZE_MAX);
    const ssize_t result = ::write(descriptor, bytes.data() + written, chunk);
    if (result < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because the calls below may overwrite errno.
      failure = errno;
      break;
    }
    written += static_cast<std::size_t>(result);
  }

  // Take back the SIGPIPE this write raised, while it is still blocked.
  if (failure == EPIPE) discard_pending_sigpipe();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return failure;
}

}  // namespace grindlewick::native
