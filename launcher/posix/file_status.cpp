// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "native.h"

namespace grindlewick::native {

namespace {

class PosixView final : public FileView {
 public:
  // A regular file, links followed, that this process may execute (judged,
  // as the system judges a program's start, by the effective user).
  bool matches(const std::string& candidate) const override {
    return is_regular_file(candidate) &&
           ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0;
  }

  std::optional<FileIdentity> identity(const std::string& candidate) const override {
    struct stat status {};
    if (::lstat(candidate.c_str(), &status) != 0) return std::nullopt;
    FileIdentity identity;
    identity.volume = static_cast<std::uint64_t>(status.st_dev);
    identity.index_low = static_cast<std::uint64_t>(status.st_ino);
    return identity;
  }
};

}  // namespace

bool is_regular_file(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

const FileView& search_view() {
  static const PosixView view;
  return view;
}

}  // namespace grindlewick::native
