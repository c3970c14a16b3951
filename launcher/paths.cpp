// SPDX-License-Identifier: Apache-2.0
#include "paths.h"

#include <cstddef>

#include "wtf8.h"

namespace grindlewick {

namespace {

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

// Length in bytes of one character of 8-bit text that Windows holds as one
// UTF-16 unit (code points below U+10000), or 0 when the text does not begin
// with one.
std::size_t single_unit_character_length(std::string_view text) {
  if (text.empty()) return 0;
  const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(text[0]));
  if (length == 0 || length == 4 || text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_utf8_continuation(static_cast<unsigned char>(text[i]))) return 0;
  }
  return length;
}

}  // namespace

bool is_absolute_posix(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool is_absolute_windows(std::string_view path) {
  // A share or device path: \\server\share, \\?\..., \\.\...
  if (path.size() >= 2 && is_windows_separator(path[0]) && is_windows_separator(path[1])) {
    return true;
  }
  // The object manager's prefix: \??\ then a volume and a separator.
  if (path.size() >= 4 && path.substr(0, 3) == "\\??" && is_windows_separator(path[3])) {
    const std::string_view rest = path.substr(4);
    std::size_t volume = 0;
    while (volume < rest.size() && !is_windows_separator(rest[volume])) ++volume;
    return volume > 0 && volume < rest.size();
  }
  // A drive designation followed by a separator: C:\ or C:/. A separator is
  // no drive: "\:\x" starts with a single separator, a rooted path.
  const std::size_t drive = single_unit_character_length(path);
  return drive > 0 && !is_windows_separator(path[0]) && path.size() >= drive + 2 &&
         path[drive] == ':' && is_windows_separator(path[drive + 1]);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_absolute(PathStyle style, std::string_view path) {
  return style == PathStyle::windows ? is_absolute_windows(path) : is_absolute_posix(path);
}

std::string join_path(PathStyle style, std::string_view directory, std::string_view name) {
  std::string joined(directory);
  const bool ends_with_separator =
      !joined.empty() && (style == PathStyle::windows ? is_windows_separator(joined.back())
                                                      : joined.back() == '/');
  if (!joined.empty() && !ends_with_separator) joined += style == PathStyle::windows ? '\\' : '/';
  joined += name;
  return joined;
}

std::vector<std::string> split_search_path_posix(std::string_view value) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = value.find(':', start);
    entries.emplace_back(value.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return entries;
}

std::vector<std::string> split_search_path_windows(std::string_view value) {
  std::vector<std::string> entries;
  std::string entry;
  bool quoted = false;
  for (const char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.push_back(std::move(entry));
      entry.clear();
    } else {
      entry += c;
    }
  }
  entries.push_back(std::move(entry));
  return entries;
}

std::string_view without_enclosing_quotes(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

std::vector<std::string> program_extensions(const std::optional<std::string>& pathext) {
  if (!pathext || pathext->empty()) return {".com", ".exe", ".bat", ".cmd"};
  std::vector<std::string> extensions;
  std::string entry;
  auto finish = [&]() {
    if (entry.empty()) return;
    if (entry[0] != '.') entry.insert(entry.begin(), '.');
    extensions.push_back(std::move(entry));
    entry.clear();
  };
  for (const char c : *pathext) {
    if (c == ';') {
      finish();
    } else {
      entry += ascii_lower(c);
    }
  }
  finish();
  return extensions;
}

}  // namespace grindlewick
