// SPDX-License-Identifier: Apache-2.0
#include "search.h"

namespace grindlewick {

namespace {

// The first match in one directory entry: the tool's name with each
// extension in order.
std::optional<std::string> match_in(std::string_view entry, std::string_view tool,
                                    const SearchRules& rules, const FileView& view) {
  for (const std::string& extension : rules.extensions) {
    std::string candidate = join_path(rules.style, entry, std::string(tool) + extension);
    if (view.matches(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> search_executable(std::string_view tool, const SearchRules& rules,
                                             const FileView& view) {
  // The entries as the search tries them; the implicit current directory,
  // where there is one, is a relative entry like any other.
  std::vector<std::string> entries;
  if (rules.current_directory_first) entries.emplace_back(".");
  entries.insert(entries.end(), rules.entries.begin(), rules.entries.end());

  // A match found relative to the current directory is only remembered, so
  // that a later absolute match can be told apart from it.
  std::optional<FileIdentity> remembered;
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    std::optional<std::string> match = match_in(entry, tool, rules, view);
    if (!match) continue;

    const bool relative = !is_absolute(rules.style, entry);
    if (!remembered) {
      if (!relative) return match;
      remembered = view.identity(*match);
      if (!remembered) return std::nullopt;
      continue;
    }
    const std::optional<FileIdentity> identity = view.identity(*match);
    if (!identity || *identity != *remembered) return std::nullopt;
    if (!relative) return match;
  }
  return std::nullopt;
}

std::optional<std::string> search_executables(const std::vector<std::string_view>& tools,
                                              const SearchRules& rules, const FileView& view) {
  for (const std::string_view tool : tools) {
    if (std::optional<std::string> found = search_executable(tool, rules, view)) return found;
  }
  return std::nullopt;
}

}  // namespace grindlewick
