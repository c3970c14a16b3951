// SPDX-License-Identifier: Apache-2.0
// The executable search, written once over an injected view of the file
// system, so that both platforms run the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paths.h"

namespace grindlewick {

// What makes two names the very same file: device or volume, and the file's
// number on it (128 bits wide on Windows).
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index_high = 0;
  std::uint64_t index_low = 0;

  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
  }
  friend bool operator!=(const FileIdentity& a, const FileIdentity& b) { return !(a == b); }
};

class FileView {
 public:
  virtual ~FileView() = default;

  // Whether `candidate` is a program the search accepts. POSIX: a regular
  // file, links followed, that may be executed. Windows: a name that exists
  // and is not a directory.
  virtual bool matches(const std::string& candidate) const = 0;

  // The file's identity with links not followed; nothing when its status
  // cannot be taken.
  virtual std::optional<FileIdentity> identity(const std::string& candidate) const = 0;
};

struct SearchRules {
  PathStyle style = PathStyle::posix;
  // The search path's entries in order (empty ones are skipped).
  std::vector<std::string> entries;
  // Appended to the tool's name in order; {""} where names carry none.
  std::vector<std::string> extensions{""};
  // Windows tries the current directory before the entries unless told not to.
  bool current_directory_first = false;
};

// Looks for `tool` as the rules say and returns the path through the first
// absolute entry that holds a match. A match in the current directory or
// through a relative entry is never returned: the first such match is only
// remembered, and every later match must then be that very file, or the
// search fails; the first absolute match that is that file is the result.
// The search also fails when the entries run out.
std::optional<std::string> search_executable(std::string_view tool, const SearchRules& rules,
                                             const FileView& view);

// Searches each of `tools` in turn by the same rules and returns the first
// one found: a later name is only tried when the search for every earlier
// one failed, for whatever reason.
std::optional<std::string> search_executables(const std::vector<std::string_view>& tools,
                                              const SearchRules& rules, const FileView& view);

}  // namespace grindlewick
