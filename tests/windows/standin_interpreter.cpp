// SPDX-License-Identifier: Apache-2.0
// A stand-in for the Python interpreter, for the Windows tests under wine.
//
// It reports on standard output, one item a line, what the launcher handed
// it: every argument and the working directory as hex of their UTF-8 bytes,
// the byte count and SHA-256 of its standard input, a chosen variable, and
// whether a chosen handle value is open in it. It writes one line on standard
// error, then ends with the exit code it is told, or crashes. Its environment
// steers it, because the launcher passes the environment on unchanged:
//
//   GW_STANDIN_EXIT    exit code, decimal or 0x-hex; "crash" dereferences null;
//                      default 213, the bootstrap's positive answer
//   GW_STANDIN_READ    "all" (default) reads standard input to its end,
//                      "none" reads nothing, "some" reads one small block,
//                      a decimal number reads that many bytes (or to the end)
//   GW_STANDIN_SHOW    name of a variable to report, set, empty or unset
//   GW_STANDIN_HANDLE  decimal value of the probe pipe's read end, reported
//                      open when it is open in this process
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "suite_text.h"

namespace {

void write(DWORD which, const std::string& text) {
  const HANDLE handle = GetStdHandle(which);
  DWORD written = 0;
  std::size_t done = 0;
  while (done < text.size() &&
         WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                   nullptr) &&
         written > 0) {
    done += written;
  }
}

std::optional<std::wstring> variable(const wchar_t* name) {
  SetLastError(ERROR_SUCCESS);
  const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(needed, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, value.data(), needed);
  value.resize(got);
  return value;
}

// Reads standard input as told and returns "<bytes> <sha256>".
std::string consume_input(const std::wstring& mode) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  std::uint64_t total = 0;
  const bool counted = !mode.empty() && mode.find_first_not_of(L"0123456789") == std::wstring::npos;
  const std::uint64_t limit = counted ? std::wcstoull(mode.c_str(), nullptr, 10) : UINT64_MAX;
  if (mode != L"none") {
    std::vector<unsigned char> block(mode == L"some" ? 16 : 65536);
    DWORD got = 0;
    while (total < limit &&
           ReadFile(input, block.data(),
                    static_cast<DWORD>(std::min<std::uint64_t>(block.size(), limit - total)), &got, nullptr) &&
           got > 0) {
      BCryptHashData(hash, block.data(), got, 0);
      total += got;
      if (mode == L"some") break;
    }
  }
  unsigned char digest[32] = {};
  BCryptFinishHash(hash, digest, sizeof digest, 0);
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return std::to_string(total) + " " +
         suite::hex(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string report;
  for (int i = 0; i < argc; ++i) report += "arg " + suite::hex(argv[i]) + "\n";

  std::wstring cwd(MAX_PATH * 4, L'\0');
  cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  report += "cwd " + suite::hex(cwd) + "\n";

  if (const auto name = variable(L"GW_STANDIN_SHOW")) {
    const auto value = variable(name->c_str());
    report += "env " + (value ? "set " + suite::hex(*value) : std::string("unset")) + "\n";
  }
  if (const auto handle_text = variable(L"GW_STANDIN_HANDLE")) {
    const auto handle =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(handle_text->c_str(), nullptr, 10)));
    // Open only when it is the probe pipe and still holds the probe's bytes.
    char bytes[sizeof suite::kProbeBytes] = {};
    DWORD got = 0;
    const bool open = PeekNamedPipe(handle, bytes, sizeof bytes - 1, &got, nullptr, nullptr) &&
                      got == sizeof bytes - 1 && std::string(bytes) == suite::kProbeBytes;
    report += std::string("handle ") + (open ? "open" : "closed") + "\n";
  }

  report += "stdin " + consume_input(variable(L"GW_STANDIN_READ").value_or(L"all")) + "\n";
  write(STD_OUTPUT_HANDLE, report);
  write(STD_ERROR_HANDLE, "stand-in on standard error\n");

  const std::wstring exit_text = variable(L"GW_STANDIN_EXIT").value_or(L"213");
  if (exit_text == L"crash") {
    // An address the compiler cannot see is null, so that this is a real
    // access violation and not a trap instruction.
    static volatile std::uintptr_t nowhere = 0;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
  }
  ExitProcess(static_cast<UINT>(std::wcstoul(exit_text.c_str(), nullptr, 0)));
}
