// Standard output and error on Windows. A console gets UTF-16 through
// WriteConsoleW, so that names outside ASCII show as they are; a file or a
// pipe gets the 8-bit text unchanged.
#include <algorithm>

#include "native.h"
#include "windows/api.h"

namespace grindlewick::native {

namespace {

constexpr std::size_t kMostPerWrite = 1u << 20;

void write_to(DWORD which, std::string_view text) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;

  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    const std::wstring units = wide(text);
    std::size_t done = 0;
    while (done < units.size()) {
      DWORD written = 0;
      const auto chunk = static_cast<DWORD>(std::min(units.size() - done, kMostPerWrite));
      if (!WriteConsoleW(handle, units.data() + done, chunk, &written, nullptr) || written == 0) {
        return;
      }
      done += written;
    }
    return;
  }

  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min(text.size() - done, kMostPerWrite));
    if (!WriteFile(handle, text.data() + done, chunk, &written, nullptr) || written == 0) return;
    done += written;
  }
}

}  // namespace

void write_stdout(std::string_view text) { write_to(STD_OUTPUT_HANDLE, text); }

void write_stderr(std::string_view text) { write_to(STD_ERROR_HANDLE, text); }

void exit_process(std::uint32_t status) { ExitProcess(status); }

}  // namespace grindlewick::native
