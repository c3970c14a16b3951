// SPDX-License-Identifier: Apache-2.0
// Standard output and error on Windows. A console gets UTF-16 through
// WriteConsoleW, so that names outside ASCII show as they are; a file or a
// pipe gets the 8-bit text unchanged.
#include "native.h"
#include "windows/api.h"

namespace grindlewick::native {

namespace {

void write_to(DWORD which, std::string_view text) {
  const HANDLE handle = GetStdHandle(which);
  if (!usable(handle)) return;

  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    const std::wstring units = wide(text);
    write_in_pieces(std::wstring_view(units), [handle](const wchar_t* data, DWORD count, DWORD* written) {
      return WriteConsoleW(handle, data, count, written, nullptr);
    });
    return;
  }
  write_in_pieces(text, [handle](const char* data, DWORD count, DWORD* written) {
    return WriteFile(handle, data, count, written, nullptr);
  });
}

}  // namespace

void write_stdout(std::string_view text) { write_to(STD_OUTPUT_HANDLE, text); }

void write_stderr(std::string_view text) { write_to(STD_ERROR_HANDLE, text); }

void exit_process(std::uint32_t status) { ExitProcess(status); }

}  // namespace grindlewick::native
