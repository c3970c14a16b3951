// SPDX-License-Identifier: Apache-2.0
// Windows has no set-user-ID programs: a process runs with its caller's token.
#include "native.h"

namespace grindlewick::native {

bool runs_with_privileges_of_another() { return false; }

}  // namespace grindlewick::native
