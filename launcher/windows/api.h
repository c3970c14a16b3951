// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the launcher's Windows files: text at the seam is 8-bit
// (wtf8.h), the Windows API takes UTF-16; the system's error messages; a
// handle that closes itself; and writes of any length in pieces.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "wtf8.h"

namespace grindlewick::native {

inline std::wstring wide(std::string_view text) {
  const std::u16string units = utf16_from_wtf8(text);
  return std::wstring(units.begin(), units.end());
}

inline std::string narrow(std::wstring_view text) {
  return wtf8_from_utf16(std::u16string(text.begin(), text.end()));
}

// The system's description of an error code as one line: line ends and a
// final full stop dropped, "%1" filled with `subject`.
std::string system_message(DWORD error, std::string_view subject = {});

// A handle that names something: the API reports "none" as a null handle or
// as INVALID_HANDLE_VALUE, depending on the call.
inline bool usable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// A handle of this process that is closed when it goes out of scope.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  bool valid() const { return usable(handle_); }
  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset() {
    if (usable(handle_)) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The most that one write hands the system. A console and a pipe both take
// large writes badly, so longer text goes in pieces.
inline constexpr std::size_t kMostPerWrite = 1u << 20;

// Writes all of `units` by calls of `write_piece(data, count, &written)`
// (WriteFile, WriteConsoleW), each of at most kMostPerWrite units. False when
// a call fails, with GetLastError() telling why; a call that succeeds but
// writes nothing counts as a failure with ERROR_WRITE_FAULT, so that the loop
// always ends.
template <typename Unit, typename WritePiece>
bool write_in_pieces(std::basic_string_view<Unit> units, WritePiece write_piece) {
  std::size_t done = 0;
  while (done < units.size()) {
    DWORD written = 0;
    const auto piece = static_cast<DWORD>(std::min(units.size() - done, kMostPerWrite));
    if (!write_piece(units.data() + done, piece, &written)) return false;
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    done += written;
  }
  return true;
}

}  // namespace grindlewick::native
