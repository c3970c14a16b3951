// SPDX-License-Identifier: Apache-2.0
#include <unistd.h>

#include <cstdlib>

#include "native.h"
#include "posix/quiet_write.h"

namespace grindlewick::native {

void write_stdout(std::string_view text) { write_all_quietly(STDOUT_FILENO, text); }

void write_stderr(std::string_view text) { write_all_quietly(STDERR_FILENO, text); }

// std::exit skips the destructors of locals still on the stack; the mask turns a status of 258
// into 2.
void exit_process(std::uint32_t status) { std::exit(static_cast<int>(status & 0xffu)); }

}  // namespace grindlewick::native
