// SPDX-License-Identifier: Apache-2.0
// The Windows executable search: PATH (any letter case) with quoted entries,
// the PATHEXT extensions, and the current directory first unless
// NoDefaultCurrentDirectoryInExePath exists. A match in the current
// directory or through a relative entry is never the result (search.h).
#include "native.h"
#include "paths.h"
#include "program_rules.h"
#include "search.h"

namespace grindlewick::native {

bool is_absolute_path(std::string_view path) { return is_absolute_windows(path); }

std::optional<std::string> find_executable(const std::vector<std::string_view>& tools) {
  const SearchRules rules = windows::search_rules(
      environment_variable("PATH"), environment_variable("PATHEXT"),
      environment_variable("NoDefaultCurrentDirectoryInExePath").has_value());
  return search_executables(tools, rules, search_view());
}

}  // namespace grindlewick::native
