// SPDX-License-Identifier: Apache-2.0
// The POSIX executable search: PATH split at ":", no implicit current
// directory and no extensions. Empty and relative entries name directories
// relative to the current directory, so a match through one is never the
// result (search.h).
#include "native.h"
#include "paths.h"
#include "search.h"

namespace grindlewick::native {

bool is_absolute_path(std::string_view path) { return is_absolute_posix(path); }

std::optional<std::string> find_executable(const std::vector<std::string_view>& tools) {
  const std::optional<std::string> path = environment_variable("PATH");
  if (!path) return std::nullopt;
  SearchRules rules;
  rules.style = PathStyle::posix;
  rules.entries = split_search_path_posix(*path);
  return search_executables(tools, rules, search_view());
}

}  // namespace grindlewick::native
