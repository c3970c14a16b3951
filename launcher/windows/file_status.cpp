// SPDX-License-Identifier: Apache-2.0
// File status on Windows. The regular-file test opens the file with links
// followed and asks the handle; identity for the search is taken from the
// name itself, links not followed.
#include "native.h"
#include "program_rules.h"
#include "windows/api.h"

namespace grindlewick::native {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_for_status(const std::string& path, DWORD flags) {
  return CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

windows::FollowedStatus followed_status(const std::string& path) {
  windows::FollowedStatus status;
  const OwnedHandle file(open_for_status(path, 0));
  if (!file.valid()) return status;
  status.opened = true;
  status.disk_file = GetFileType(file.get()) == FILE_TYPE_DISK;
  FILE_ATTRIBUTE_TAG_INFO tag_info{};
  if (GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag_info, sizeof tag_info)) {
    status.attributes = tag_info.FileAttributes;
    status.reparse_tag = tag_info.ReparseTag;
    return status;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) {
    status.opened = false;
    return status;
  }
  status.attributes = info.dwFileAttributes;
  return status;
}

class WindowsView final : public FileView {
 public:
  // A name that exists and is not a directory.
  bool matches(const std::string& candidate) const override {
    const DWORD attributes = GetFileAttributesW(wide(candidate).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }

  // Volume and 128-bit file number of the name itself, where the file system
  // reports them, else the volume serial and 64-bit index.
  std::optional<FileIdentity> identity(const std::string& candidate) const override {
    const OwnedHandle file(open_for_status(candidate, FILE_FLAG_OPEN_REPARSE_POINT));
    if (!file.valid()) return std::nullopt;
    FileIdentity identity;
    FILE_ID_INFO id_info{};
    if (GetFileInformationByHandleEx(file.get(), FileIdInfo, &id_info, sizeof id_info)) {
      identity.volume = id_info.VolumeSerialNumber;
      for (int i = 0; i < 8; ++i) {
        identity.index_low |= std::uint64_t{id_info.FileId.Identifier[i]} << (8 * i);
        identity.index_high |= std::uint64_t{id_info.FileId.Identifier[i + 8]} << (8 * i);
      }
      return identity;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    identity.volume = info.dwVolumeSerialNumber;
    identity.index_low = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return identity;
  }
};

}  // namespace

bool is_regular_file(const std::string& path) {
  return windows::counts_as_regular(followed_status(path));
}

const FileView& search_view() {
  static const WindowsView view;
  return view;
}

}  // namespace grindlewick::native
