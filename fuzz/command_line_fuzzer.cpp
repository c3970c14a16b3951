// SPDX-License-Identifier: Apache-2.0
// Fuzzes Windows command-line quoting by round trip: an argument vector,
// composed into one command line and read back by the C runtime's rules,
// must come back unchanged. The launcher's own reader is checked against a
// second reader written here from those rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "command_line.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The C runtime's reading of a command line, character by character: the
// program name with quotes grouping and no escapes, then arguments where 2n
// backslashes and a quote give n backslashes and toggle quoting, 2n+1 give n
// and a literal quote, and a doubled quote inside quotes gives a literal one.
std::vector<std::string> reference_parse(std::string_view line) {
  std::vector<std::string> arguments;
  std::size_t i = 0;
  std::string program;
  bool quoted = false;
  while (i < line.size() && (quoted || !is_blank(line[i]))) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else {
      program += line[i];
    }
    ++i;
  }
  arguments.push_back(program);
  for (;;) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;
    std::string argument;
    quoted = false;
    for (;;) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      bool copy = true;
      if (i < line.size() && line[i] == '"') {
        if (backslashes % 2 == 0) {
          if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
            ++i;
          } else {
            copy = false;
            quoted = !quoted;
          }
        }
        backslashes /= 2;
      }
      argument.append(backslashes, '\\');
      if (i == line.size() || (!quoted && is_blank(line[i]))) break;
      if (copy) argument += line[i];
      ++i;
    }
    arguments.push_back(argument);
  }
  return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The input as an argument vector, split at NUL bytes; a program name
  // cannot hold a double quote, so quotes are taken out of the first one.
  std::vector<std::string> vector(1);
  for (const char c : input) {
    if (c == '\0') {
      vector.emplace_back();
    } else if (vector.size() > 1 || c != '"') {
      vector.back() += c;
    }
  }
  const std::string line = grindlewick::compose_windows_command_line(vector);
  FUZZ_CHECK(grindlewick::parse_windows_command_line(line) == vector);
  FUZZ_CHECK(reference_parse(line) == vector);

  for (std::size_t i = 1; i < vector.size(); ++i) {
    const std::string quoted = grindlewick::quote_windows_argument(vector[i]);
    const std::vector<std::string> alone = reference_parse("p " + quoted);
    FUZZ_CHECK(alone.size() == 2 && alone[1] == vector[i]);
  }

  // Any line at all (NUL excluded, which no command line holds): both
  // readers agree.
  std::string raw(input);
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  FUZZ_CHECK(grindlewick::parse_windows_command_line(raw) == reference_parse(raw));
  return 0;
}
