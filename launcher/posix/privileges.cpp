// SPDX-License-Identifier: Apache-2.0
// Whether the launcher runs with privileges that its caller lacks: installed
// set-user-ID or set-group-ID, or given file capabilities, it would run the
// programs that the caller's environment names with those privileges.
#include <unistd.h>

#include "posix/system_calls.h"

#if GRINDLEWICK_LINUX_CALLS
#include <sys/auxv.h>
#endif

#include "native.h"

namespace grindlewick::native {

bool runs_with_privileges_of_another() {
#if GRINDLEWICK_LINUX_CALLS && defined(AT_SECURE)
  // The kernel's own verdict, file capabilities and security modules included.
  if (::getauxval(AT_SECURE) != 0) return true;
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
  if (::issetugid() != 0) return true;
#endif
  return ::getuid() != ::geteuid() || ::getgid() != ::getegid();
}

}  // namespace grindlewick::native
