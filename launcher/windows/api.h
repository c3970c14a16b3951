// Helpers shared by the launcher's Windows files: text at the seam is 8-bit
// (wtf8.h), the Windows API takes UTF-16.
#pragma once

#include <windows.h>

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

}  // namespace grindlewick::native
