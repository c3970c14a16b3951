// SPDX-License-Identifier: Apache-2.0
#include "program_rules.h"

#include <algorithm>

#include "paths.h"
#include "wtf8.h"

namespace grindlewick::windows {

namespace {

// The last name of a path with any stream suffix cut off, as the file system
// reads it for opening.
std::string_view file_name(std::string_view path) {
  const std::size_t separator = path.find_last_of("\\/");
  std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  // Only a path without separators can still carry its drive here: "C:python.bat" gives
  // "python.bat".
  if (separator == std::string_view::npos && name.size() >= 2 && name[1] == ':') {
    name.remove_prefix(2);  // a drive designation
  }
  // Cut at the first colon, so "python.bat::$DATA" gives "python.bat".
  const std::size_t stream = name.find(':');
  if (stream != std::string_view::npos) name = name.substr(0, stream);
  return name;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Bit 29 of a reparse tag marks a name surrogate: a link to another name.
bool is_name_surrogate(std::uint32_t tag) { return (tag & 0x20000000u) != 0; }

}  // namespace

SearchRules search_rules(const std::optional<std::string>& path,
                         const std::optional<std::string>& pathext,
                         bool no_default_current_directory) {
  SearchRules rules;
  rules.style = PathStyle::windows;
  if (path) rules.entries = split_search_path_windows(*path);
  rules.extensions = program_extensions(pathext);
  rules.current_directory_first = !no_default_current_directory;
  return rules;
}

bool counts_as_regular(const FollowedStatus& status) {
  if (!status.opened || !status.disk_file) return false;
  if ((status.attributes & kAttributeDirectory) != 0) return false;
  // Without the reparse attribute the tag is not consulted.
  if ((status.attributes & kAttributeReparsePoint) == 0) return true;
  switch (status.reparse_tag) {
    case kTagAppExecLink:
    case kTagAfUnix:
    case kTagLxFifo:
    case kTagLxCharacterDevice:
    case kTagLxBlockDevice:
      return false;
    default:
      // kTagSymlink (0xA000000C) has bit 29 set and is refused; kTagDedup (0x80000013) has it
      // clear and counts as regular.
      return !is_name_surrogate(status.reparse_tag);
  }
}

std::optional<std::string> program_to_start(
    std::string_view path, const std::vector<std::string>& extensions,
    const std::function<bool(const std::string&)>& exists_not_directory) {
  // Any dot in the last name counts, even a trailing one, and the path is then returned without
  // asking whether it exists. Dots in directories do not count: "tools.d\python" still goes
  // through the extensions.
  if (file_name(path).find('.') != std::string_view::npos) return std::string(path);
  for (const std::string& extension : extensions) {
    std::string candidate = std::string(path) + extension;
    if (exists_not_directory(candidate)) return candidate;
  }
  return std::nullopt;
}

bool is_batch_file(std::string_view path) {
  std::string_view name = file_name(path);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  // Four characters are enough, so a file named just ".bat" counts as a batch file.
  if (name.size() < 4) return false;
  const std::string_view extension = name.substr(name.size() - 4);
  return equals_ignoring_case(extension, ".bat") || equals_ignoring_case(extension, ".cmd");
}

std::string full_path_form(std::string_view path) {
  // Tested before the slashes are changed, so "//?/C:/x" does not return here but is resolved
  // below with a root of 4.
  if (path.substr(0, 4) == "\\\\?\\") return std::string(path);
  std::string text(path);
  for (char& c : text) {
    if (c == '/') c = '\\';
  }

  // The root, which ".." never takes: \\.\ or \\?\ (the device's name is a
  // segment), \\server\share\, a drive with or without its separator, or a
  // single separator.
  std::size_t root = 0;
  if (text.rfind("\\\\", 0) == 0) {
    if (text.size() >= 3 && (text[2] == '.' || text[2] == '?') && (text.size() == 3 || text[3] == '\\')) {
      root = std::min<std::size_t>(4, text.size());
    } else {
      const std::size_t server_end = text.find('\\', 2);
      const std::size_t share_end =
          server_end == std::string::npos ? std::string::npos : text.find('\\', server_end + 1);
      // In "\\server\share\x" the separator after the share is at 14, so the root is 15
      // characters. With no separator after the share, the whole text is root.
      root = share_end == std::string::npos ? text.size() : share_end + 1;
    }
  } else if (text.size() >= 2 && text[1] == ':') {
    // "C:\x" has root 3. "C:x" has root 2 and stays relative to the drive's current directory.
    root = text.size() >= 3 && text[2] == '\\' ? 3 : 2;
  } else if (!text.empty() && text[0] == '\\') {
    root = 1;
  }

  std::vector<std::string> segments;
  std::size_t at = root;
  while (at < text.size()) {
    std::size_t end = text.find('\\', at);
    if (end == std::string::npos) end = text.size();
    std::string segment = text.substr(at, end - at);
    const bool last = end == text.size();
    at = end + 1;
    if (segment.empty()) continue;
    // Blanks go before the dot tests, so that a final ".. " still acts as "..". Dots must wait
    // until after them, or ".." would be trimmed to nothing and its parent kept.
    if (last) {
      while (!segment.empty() && segment.back() == ' ') segment.pop_back();
    }
    if (segment == ".") continue;
    if (segment == "..") {
      // With no segment left, ".." does nothing, which keeps the root whole.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    if (last) {
      while (!segment.empty() && (segment.back() == '.' || segment.back() == ' ')) segment.pop_back();
      // A last segment of dots alone, such as "...", ends up empty and is dropped.
      if (segment.empty()) continue;
    }
    segments.push_back(std::move(segment));
  }

  // The root brings its own separator where it has one, so separators are added only between
  // segments. For example, "C:/a//b/../c." becomes "C:\a\c".
  std::string full = text.substr(0, root);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) full += '\\';
    full += segments[i];
  }
  return full;
}

bool is_batch_program(std::string_view path) {
  // For "python.bat\." the first test sees only the name ".", which trims to nothing; the resolved
  // form ends in "python.bat" and matches.
  return is_batch_file(path) || is_batch_file(full_path_form(path));
}

bool command_line_fits(std::string_view command_line) {
  // Counted in UTF-16 units, not bytes. The strict comparison leaves room for the terminating
  // null: 32,766 units fit, 32,767 do not.
  return utf16_from_wtf8(command_line).size() < kMaxCommandLineUnits;
}

bool child_closed_pipe(std::uint32_t error) {
  return error == kErrorBrokenPipe || error == kErrorNoData;
}

}  // namespace grindlewick::windows
