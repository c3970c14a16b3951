// SPDX-License-Identifier: Apache-2.0
#include "windows/api.h"

namespace grindlewick::native {

// Turns a Windows error code into one line of text. The system allocates the wide message, which
// is converted, freed and trimmed; the number goes into both forms of the result, so a code
// without a description still gives a message.
std::string system_message(DWORD error, std::string_view subject) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, length));
  if (buffer != nullptr) LocalFree(buffer);

  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  // FORMAT_MESSAGE_IGNORE_INSERTS left the placeholder in the text. Only the first one is filled,
  // and after the clean-up, so the subject goes in unaltered.
  const std::size_t insert = text.find("%1");
  if (insert != std::string::npos) text.replace(insert, 2, subject);
  if (text.empty()) return "system error " + std::to_string(error);
  return text + " (error " + std::to_string(error) + ")";
}

}  // namespace grindlewick::native
