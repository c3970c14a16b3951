// SPDX-License-Identifier: Apache-2.0
#include "child_environment.h"

#include "paths.h"

namespace grindlewick {

namespace {

// Only a to z change, whatever the locale, so the bytes of a non-ASCII name compare as they stand.
std::string upper_ascii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

// The name of a "NAME=value" entry. Windows keeps per-drive directories in
// entries such as "=C:=C:\x", whose name begins with the "=".
std::string_view entry_name(std::string_view entry) {
  // The search starts at 1, so "=C:=C:\x" splits into "=C:" and "C:\x". An entry with no further
  // "=" is all name.
  const std::size_t equals = entry.find('=', 1);
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

std::string_view entry_value(std::string_view entry) {
  // This must be the same search as in entry_name, or name and value would overlap or lose
  // characters.
  const std::size_t equals = entry.find('=', 1);
  return equals == std::string_view::npos ? std::string_view() : entry.substr(equals + 1);
}

}  // namespace

std::string child_search_path_posix(const std::optional<std::string>& value,
                                    std::string_view system_default) {
  std::string kept;
  if (value) {
    for (const std::string& entry : split_search_path_posix(*value)) {
      if (!is_absolute_posix(entry)) continue;
      // A kept entry begins with "/", so an empty `kept` can only mean that none has been added
      // yet: ":/usr/bin:bin:/bin" gives "/usr/bin:/bin".
      if (!kept.empty()) kept += ':';
      kept += entry;
    }
  }
  return kept.empty() ? std::string(system_default) : kept;
}

std::string child_search_path_windows(std::string_view value) {
  std::string kept;
  bool first = true;
  for (const std::string& entry : split_search_path_windows(value)) {
    if (!is_absolute_windows(entry)) continue;
    if (!first) kept += ';';
    first = false;
    // The split has removed the quotes, so a bare C:\a;b would be read back as two entries, the
    // second of them relative.
    kept += entry.find(';') == std::string::npos ? entry : "\"" + entry + "\"";
  }
  return kept;
}

std::vector<std::string> child_environment_posix(const std::vector<std::string>& entries,
                                                 std::string_view system_default) {
  std::vector<std::string> result;
  bool has_path = false;
  for (const std::string& entry : entries) {
    // The match is case-sensitive and takes in the "=", so PATHEXT is left alone; substr(5) skips
    // "PATH=". If PATH occurs twice, both entries are filtered.
    if (entry.rfind("PATH=", 0) == 0) {
      has_path = true;
      result.push_back("PATH=" + child_search_path_posix(entry.substr(5), system_default));
    } else {
      result.push_back(entry);
    }
  }
  if (!has_path) result.push_back("PATH=" + child_search_path_posix(std::nullopt, system_default));
  return result;
}

std::vector<std::string> child_environment_windows(const std::vector<std::string>& entries) {
  const std::string no_current = upper_ascii(kNoCurrentDirectoryVariable);
  std::vector<std::string> result;
  bool has_no_current = false;
  for (const std::string& entry : entries) {
    const std::string name = upper_ascii(entry_name(entry));
    if (name == no_current) has_no_current = true;
    if (name == "PATH") {
      // The name keeps the spelling it came with, such as "Path".
      result.push_back(std::string(entry_name(entry)) + "=" + child_search_path_windows(entry_value(entry)));
    } else {
      result.push_back(entry);
    }
  }
  if (!has_no_current) {
    // The new entry goes before the first name that does not sort below it in capitals. This keeps
    // the order only if `entries` arrived sorted that way; "=C:" stays in front, as "=" sorts
    // before "N".
    auto at = result.begin();
    while (at != result.end() && upper_ascii(entry_name(*at)) < no_current) ++at;
    result.insert(at, std::string(kNoCurrentDirectoryVariable) + "=1");
  }
  return result;
}

}  // namespace grindlewick
