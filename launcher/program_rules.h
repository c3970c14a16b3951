// SPDX-License-Identifier: Apache-2.0
// How Windows finds, judges and starts a program, as rules that need no
// Windows to decide, so that they can be tested and fuzzed on any host: how
// the search is set up from the environment, what counts as a regular file,
// which program a path starts, which paths are refused as the interpreter,
// the command-line limit, and which failed pipe writes mean that the child
// closed its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search.h"

namespace grindlewick::windows {

// The system error codes of a failed pipe write that mean that the reader
// closed its end.
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorNoData = 232;  // the pipe is being closed

// File attribute bits and reparse tags.
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kTagMountPoint = 0xA0000003;
inline constexpr std::uint32_t kTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kTagAppExecLink = 0x8000001B;
inline constexpr std::uint32_t kTagDedup = 0x80000013;
// Special files kept as reparse points: a socket, and the FIFOs and devices
// of the Linux subsystem.
inline constexpr std::uint32_t kTagAfUnix = 0x80000023;
inline constexpr std::uint32_t kTagLxFifo = 0x80000024;
inline constexpr std::uint32_t kTagLxCharacterDevice = 0x80000025;
inline constexpr std::uint32_t kTagLxBlockDevice = 0x80000026;

// The executable search as Windows runs it: the entries of the PATH value
// (quoted entries as Windows reads them), the PATHEXT extensions, and the
// current directory first unless NoDefaultCurrentDirectoryInExePath exists,
// whatever its value, an empty one included.
SearchRules search_rules(const std::optional<std::string>& path,
                         const std::optional<std::string>& pathext,
                         bool no_default_current_directory);

// What taking a file's status with links followed found out.
struct FollowedStatus {
  // The file could be opened with links followed. A reparse point that
  // nothing on the system resolves (an application execution alias) cannot.
  bool opened = false;
  // The handle is a file on a disk, not a device or a pipe.
  bool disk_file = false;
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;
};

// A regular file: opened with links followed, on a disk, not a directory.
// A reparse point still seen after following is a file whose data its file
// system hands over in place (deduplicated, compressed, cloud files) and
// counts as regular, unless it is a link or an execution alias that was not
// followed, or a special file (a socket, a FIFO, a device).
bool counts_as_regular(const FollowedStatus& status);

// The path that starting `path` runs: `path` itself when its file name has an
// extension, else `path` with the first of `extensions` for which
// `exists_not_directory` holds; nothing when there is none.
std::optional<std::string> program_to_start(
    std::string_view path, const std::vector<std::string>& extensions,
    const std::function<bool(const std::string&)>& exists_not_directory);

// A batch file (".bat" or ".cmd" in any letter case), which Windows would run
// through the command interpreter, re-reading its arguments as commands. The
// name is read as the file system reads it: trailing dots and blanks and a
// stream suffix (":$DATA") do not count.
bool is_batch_file(std::string_view path);

// The path as GetFullPathNameW resolves it, without the current directory:
// "/" read as "\", runs of separators as one, "." segments dropped, ".."
// segments taking the segment before them (never the root: drive, share or
// device prefix), and the last segment's trailing dots and blanks dropped. A
// trailing separator is dropped too. A "\\?\" path is taken as it is.
std::string full_path_form(std::string_view path);

// A batch file by its name as written or as Windows resolves the path for
// opening it: "python.bat\." and "python.cmd\x\.." start python.bat and
// python.cmd.
bool is_batch_program(std::string_view path);

// CreateProcessW takes at most 32,767 UTF-16 units, the terminating null
// included.
inline constexpr std::size_t kMaxCommandLineUnits = 32767;
bool command_line_fits(std::string_view command_line);

// A failed write into the child's input pipe that only means that the child
// closed its end: a broken pipe or a pipe that is being closed.
bool child_closed_pipe(std::uint32_t error);

}  // namespace grindlewick::windows
