// SPDX-License-Identifier: Apache-2.0
// The environment that the interpreter child gets: the launcher's own, except
// that the search path keeps only its absolute entries. An interpreter that
// is a wrapper script (a version manager's shim) searches that path again,
// and an empty or relative entry would let it run a program planted in
// whatever directory the user verifies from. Plain text functions, so that
// both platforms' forms can be tested on any host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grindlewick {

// POSIX: the absolute entries of PATH's value, in their order, joined with
// ":". Where none is left or PATH is unset, `system_default` (the system's
// default search path): an empty or missing PATH would make shells search
// the current directory.
std::string child_search_path_posix(const std::optional<std::string>& value,
                                    std::string_view system_default);

// Windows: the absolute entries of PATH's value as the search splits it
// (quotes removed), in their order, joined with ";"; an entry that holds a
// ";" is quoted again.
std::string child_search_path_windows(std::string_view value);

// The child's "NAME=value" entries from the launcher's: every one unchanged
// but PATH's, whose value is as above (an unset PATH gets one).
std::vector<std::string> child_environment_posix(const std::vector<std::string>& entries,
                                                 std::string_view system_default);

// Windows: the same, with the name PATH matched in any letter case and an
// unset PATH left unset; NoDefaultCurrentDirectoryInExePath is added where no
// variable of that name exists, so that the child's own searches skip the
// current directory too. The block stays in its order by name.
inline constexpr std::string_view kNoCurrentDirectoryVariable = "NoDefaultCurrentDirectoryInExePath";
std::vector<std::string> child_environment_windows(const std::vector<std::string>& entries);

}  // namespace grindlewick
