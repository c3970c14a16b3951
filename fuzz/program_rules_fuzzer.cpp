// SPDX-License-Identifier: Apache-2.0
// Fuzzes the launcher's batch-file refusal: Windows runs a .bat or .cmd
// program through the command interpreter, which would read the verifier's
// arguments as commands, so the refusal must see through every spelling of
// the same file name: letter case, trailing dots and blanks, a stream suffix
// and the directories in front, and the "." and ".." segments that the
// system resolves away when it opens the path.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "program_rules.h"

namespace {

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const bool batch = grindlewick::windows::is_batch_file(name);

  FUZZ_CHECK(grindlewick::windows::is_batch_file(upper(name)) == batch);
  for (const char* suffix : {".", " ", ". .", "::$DATA", ":$DATA", ":stream"}) {
    // A suffix after a stream separator is part of the stream, not the name.
    const std::string spelled = std::string(name) + suffix;
    FUZZ_CHECK(grindlewick::windows::is_batch_file(spelled) == batch);
  }
  if (name.find(':') == std::string_view::npos) {
    for (const char* directory : {"C:\\Python\\", "\\\\server\\share\\", "dir/", "C:"}) {
      FUZZ_CHECK(grindlewick::windows::is_batch_file(std::string(directory) + std::string(name)) == batch);
    }
  }
  // Segments that the system resolves away when it opens the path never
  // change the answer either.
  if (name.find_first_of(":\\/") == std::string_view::npos && name.find_first_not_of(". ") != std::string_view::npos) {
    for (const char* directory : {"C:\\Python\\", "\\\\server\\share\\"}) {
      for (const char* resolved : {"\\.", "\\x\\..", "/./", "\\. ", "\\y\\z\\..\\.."}) {
        const std::string spelled = std::string(directory) + std::string(name) + resolved;
        FUZZ_CHECK(grindlewick::windows::is_batch_program(spelled) == batch);
      }
    }
  }
  // The resolved form has no "/", and no "." or ".." segment left. (A share
  // or device path is left out: its server and share names are its root.)
  const std::string full = grindlewick::windows::full_path_form(name);
  if (full.rfind("\\\\", 0) != 0) {
    FUZZ_CHECK(full.find('/') == std::string::npos);
    std::size_t at = 0;
    while (at <= full.size()) {
      std::size_t end = full.find('\\', at);
      if (end == std::string::npos) end = full.size();
      const std::string_view segment = std::string_view(full).substr(at, end - at);
      FUZZ_CHECK(segment != "." && segment != "..");
      at = end + 1;
    }
  }
  // The names Windows runs through the command interpreter are always refused.
  for (const char* extension : {".bat", ".cmd", ".BAT", ".Cmd"}) {
    if (name.find_first_of(":\\/") == std::string_view::npos) {
      FUZZ_CHECK(grindlewick::windows::is_batch_file(std::string(name) + extension));
    }
  }
  return 0;
}
