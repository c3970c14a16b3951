// SPDX-License-Identifier: Apache-2.0
// Path rules of both platforms, as plain text functions, so that each can be
// tested on any host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grindlewick {

enum class PathStyle { posix, windows };

// POSIX: begins with "/".
bool is_absolute_posix(std::string_view path);

// Windows ("\" and "/" both separators): two leading separators (a share or a
// device path), a drive letter and colon followed by a separator, or "\??"
// with a separator followed by a volume and a separator. Drive-relative
// ("C:x"), rooted ("\x") and name-first paths are not absolute.
bool is_absolute_windows(std::string_view path);

bool is_absolute(PathStyle style, std::string_view path);

// "A" to "Z" lowered, every other byte as it is: Windows compares extensions
// and file names without regard to ASCII letter case.
char ascii_lower(char c);

// The directory entry joined with a file name: one separator between them,
// none added when the entry already ends with one.
std::string join_path(PathStyle style, std::string_view directory, std::string_view name);

// POSIX search path: split at ":", empty entries kept (the search skips them).
std::vector<std::string> split_search_path_posix(std::string_view value);

// Windows search path: split at ";" outside double quotes; the quotes
// themselves are removed, so "C:\a;b" is one entry C:\a;b.
std::vector<std::string> split_search_path_windows(std::string_view value);

// A tool variable's value on Windows: one pair of double quotes around it
// removed ("C:\a b\python.exe" in quotes gives C:\a b\python.exe), as
// Explorer's "Copy as path" adds them and no Windows path holds a quote; any
// other value as it is.
std::string_view without_enclosing_quotes(std::string_view value);

// Windows program extensions from PATHEXT: lower-cased, split at ";", empty
// entries dropped, a "." put in front of any entry that lacks one. Unset or
// empty gives .com, .exe, .bat, .cmd.
std::vector<std::string> program_extensions(const std::optional<std::string>& pathext);

}  // namespace grindlewick
