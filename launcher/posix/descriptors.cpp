// SPDX-License-Identifier: Apache-2.0
#include "posix/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "posix/system_calls.h"

#if GRINDLEWICK_LINUX_CALLS
#include <sys/syscall.h>
// The number close_range has on the architectures that share the common
// numbering of newer system calls, for C libraries that predate it.
#if !defined(SYS_close_range) && \
    ((defined(__x86_64__) && !defined(__ILP32__)) || defined(__i386__) || defined(__aarch64__) || \
     defined(__arm__) || defined(__riscv))
#define SYS_close_range 436
#endif
#endif

namespace grindlewick::native {

namespace {

constexpr unsigned kCloseRangeCloseOnExec = 1u << 2;  // CLOSE_RANGE_CLOEXEC

// Marks one descriptor; one that is not open is left alone.
void mark(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

int open_pipe_then_mark(int ends[2]) {
  if (::pipe(ends) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int error = errno;
      ::close(ends[0]);
      ::close(ends[1]);
      return error;
    }
  }
  return 0;
}

int open_pipe_close_on_exec(int ends[2]) {
#if GRINDLEWICK_LINUX_CALLS
  return ::pipe2(ends, O_CLOEXEC) == 0 ? 0 : errno;
#else
  return open_pipe_then_mark(ends);
#endif
}

bool mark_close_on_exec_by_range(int first) {
#if defined(SYS_close_range)
  // Kernels before 5.11 refuse the flag (EINVAL) or the call (ENOSYS).
  return ::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, kCloseRangeCloseOnExec) == 0;
#else
  (void)first;
  (void)kCloseRangeCloseOnExec;
  return false;
#endif
}

bool mark_close_on_exec_by_listing(int first, const char* listing) {
  DIR* directory = ::opendir(listing);
  if (directory == nullptr) return false;
  const int own = ::dirfd(directory);
  while (const dirent* entry = ::readdir(directory)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;  // "." and ".."
    if (number < first || number == own || number > 0x7fffffffL) continue;
    mark(static_cast<int>(number));
  }
  ::closedir(directory);
  return true;
}

void mark_close_on_exec_below(int first, int limit) {
  for (int descriptor = first; descriptor < limit; ++descriptor) mark(descriptor);
}

void mark_close_on_exec_from(int first) {
  if (mark_close_on_exec_by_range(first)) return;
  if (mark_close_on_exec_by_listing(first, "/proc/self/fd")) return;
#if defined(__linux__) || defined(__APPLE__)
  // Elsewhere /dev/fd need not name the open descriptors: FreeBSD's shows
  // 0 to 2 unless fdescfs is mounted, OpenBSD's holds fixed nodes.
  if (mark_close_on_exec_by_listing(first, "/dev/fd")) return;
#endif
  rlimit limit{};
  rlim_t most = kMostDescriptorsCounted;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < most) {
    most = limit.rlim_cur;
  }
  mark_close_on_exec_below(first, static_cast<int>(most));
}

}  // namespace grindlewick::native
