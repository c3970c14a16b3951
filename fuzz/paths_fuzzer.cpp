// SPDX-License-Identifier: Apache-2.0
// Fuzzes the launcher's path rules: the absolute-path tests of both
// platforms, joining, search path splitting, the program extension list and
// the search path handed to the interpreter child.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "child_environment.h"
#include "paths.h"

namespace {

using grindlewick::PathStyle;

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void check_absolute_posix(std::string_view path) {
  const bool absolute = grindlewick::is_absolute_posix(path);
  FUZZ_CHECK(absolute == (!path.empty() && path[0] == '/'));
  FUZZ_CHECK(grindlewick::is_absolute(PathStyle::posix, path) == absolute);
}

void check_absolute_windows(std::string_view path) {
  const bool absolute = grindlewick::is_absolute_windows(path);
  FUZZ_CHECK(grindlewick::is_absolute(PathStyle::windows, path) == absolute);

  // Share and device paths, and a drive letter with a separator, are absolute.
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) FUZZ_CHECK(absolute);
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2])) {
    FUZZ_CHECK(absolute);
  }
  // Drive-relative paths (C:x, C:), rooted paths (\x) and paths that begin
  // with a name, "." or ".." are not.
  if (path.empty()) FUZZ_CHECK(!absolute);
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':' &&
      (path.size() == 2 || !is_separator(path[2]))) {
    FUZZ_CHECK(!absolute);
  }
  if (!path.empty() && is_separator(path[0]) && (path.size() == 1 || (!is_separator(path[1]) && path[1] != '?'))) {
    FUZZ_CHECK(!absolute);
  }
  if (!path.empty() && (is_ascii_letter(path[0]) || path[0] == '.') &&
      (path.size() < 2 || path[1] != ':')) {
    FUZZ_CHECK(!absolute);
  }

  // Being absolute is decided by a prefix: whatever follows cannot undo it.
  for (std::size_t length = 0; length < std::min<std::size_t>(path.size(), 48); ++length) {
    if (grindlewick::is_absolute_windows(path.substr(0, length))) FUZZ_CHECK(absolute);
  }

  // Outside the "\??" prefix, "\" and "/" are interchangeable.
  if (path.find('?') == std::string_view::npos) {
    std::string swapped(path);
    for (char& c : swapped) {
      if (c == '\\') {
        c = '/';
      } else if (c == '/') {
        c = '\\';
      }
    }
    FUZZ_CHECK(grindlewick::is_absolute_windows(swapped) == absolute);
  }
}

void check_join(std::string_view directory, std::string_view name) {
  for (const PathStyle style : {PathStyle::posix, PathStyle::windows}) {
    const std::string joined = grindlewick::join_path(style, directory, name);
    FUZZ_CHECK(joined.size() >= directory.size() + name.size());
    FUZZ_CHECK(joined.size() <= directory.size() + name.size() + 1);
    FUZZ_CHECK(joined.compare(0, directory.size(), directory) == 0);
    FUZZ_CHECK(joined.compare(joined.size() - name.size(), name.size(), name) == 0);
    if (!directory.empty()) {
      // Exactly one separator where the directory ends and the name begins.
      const char last = joined[joined.size() - name.size() - 1];
      FUZZ_CHECK(style == PathStyle::windows ? is_separator(last) : last == '/');
    }
  }
}

void check_search_path_posix(std::string_view value) {
  const std::vector<std::string> entries = grindlewick::split_search_path_posix(value);
  // Every entry kept, empty ones included: joining gives the value back.
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    FUZZ_CHECK(entries[i].find(':') == std::string::npos);
    if (i > 0) joined += ':';
    joined += entries[i];
  }
  FUZZ_CHECK(joined == value);
  FUZZ_CHECK(entries.size() == static_cast<std::size_t>(std::count(value.begin(), value.end(), ':')) + 1);
}

// The Windows reading, written independently: ";" splits outside quotes, the
// quotes themselves vanish.
std::vector<std::string> reference_split_windows(std::string_view value) {
  std::vector<std::string> entries(1);
  bool quoted = false;
  for (const char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.emplace_back();
    } else {
      entries.back() += c;
    }
  }
  return entries;
}

std::vector<std::string> without_empty(std::vector<std::string> entries) {
  entries.erase(std::remove(entries.begin(), entries.end(), std::string()), entries.end());
  return entries;
}

void check_search_path_windows(std::string_view value) {
  const std::vector<std::string> entries = grindlewick::split_search_path_windows(value);
  for (const std::string& entry : entries) FUZZ_CHECK(entry.find('"') == std::string::npos);
  // Empty entries are skipped by the search, so only the others must agree.
  FUZZ_CHECK(without_empty(entries) == without_empty(reference_split_windows(value)));
}

std::vector<std::string> absolute_only(const std::vector<std::string>& entries, PathStyle style) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    if (grindlewick::is_absolute(style, entry)) kept.push_back(entry);
  }
  return kept;
}

// The child's search path, read back as the search reads it, is exactly the
// absolute entries of the launcher's, in their order.
void check_child_search_path(std::string_view value) {
  const std::string fallback = "/usr/bin:/bin";
  const std::string posix = grindlewick::child_search_path_posix(std::string(value), fallback);
  const std::vector<std::string> kept = absolute_only(grindlewick::split_search_path_posix(value), PathStyle::posix);
  FUZZ_CHECK(grindlewick::split_search_path_posix(posix) ==
             (kept.empty() ? grindlewick::split_search_path_posix(fallback) : kept));

  const std::string windows = grindlewick::child_search_path_windows(value);
  FUZZ_CHECK(without_empty(grindlewick::split_search_path_windows(windows)) ==
             absolute_only(grindlewick::split_search_path_windows(value), PathStyle::windows));
}

void check_extensions(std::string_view value) {
  const std::vector<std::string> defaults{".com", ".exe", ".bat", ".cmd"};
  FUZZ_CHECK(grindlewick::program_extensions(std::nullopt) == defaults);
  const std::vector<std::string> extensions = grindlewick::program_extensions(std::string(value));
  if (value.empty()) {
    FUZZ_CHECK(extensions == defaults);
    return;
  }
  std::size_t pieces = 0;
  std::size_t piece_length = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == ';') {
      if (piece_length > 0) ++pieces;
      piece_length = 0;
    } else {
      ++piece_length;
    }
  }
  FUZZ_CHECK(extensions.size() == pieces);
  for (const std::string& extension : extensions) {
    FUZZ_CHECK(!extension.empty() && extension[0] == '.');
    FUZZ_CHECK(extension.find(';') == std::string::npos);
    FUZZ_CHECK(std::none_of(extension.begin(), extension.end(),
                            [](char c) { return c >= 'A' && c <= 'Z'; }));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_absolute_posix(input);
  check_absolute_windows(input);
  check_search_path_posix(input);
  check_search_path_windows(input);
  check_extensions(input);
  check_child_search_path(input);
  // The first NUL, if any, splits the input into a directory and a name.
  const std::size_t split = input.find('\0');
  if (split != std::string_view::npos) check_join(input.substr(0, split), input.substr(split + 1));
  return 0;
}
