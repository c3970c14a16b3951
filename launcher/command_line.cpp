// SPDX-License-Identifier: Apache-2.0
#include "command_line.h"

#include <cstddef>

namespace grindlewick {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string quote_windows_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  // The run of backslashes is held back until the next character shows whether it must be doubled.
  // For a\"b, one backslash is pending at the quote, so 1 * 2 + 1 = 3 are written before it.
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote escaped.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Backslashes before the closing quote are doubled too.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string compose_windows_command_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i == 0) {
      // The program name is read without escapes, so its backslashes must not be doubled, even
      // before the closing quote.
      line += '"' + arguments[0] + '"';
    } else {
      line += ' ';
      line += quote_windows_argument(arguments[i]);
    }
  }
  return line;
}

std::vector<std::string> parse_windows_command_line(std::string_view line) {
  std::vector<std::string> arguments;
  std::size_t i = 0;

  // The program name: no escapes, quotes only group.
  std::string program;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (is_blank(c) && !quoted) {
      break;
    } else {
      program += c;
    }
  }
  // The name is added even when the line is empty, so the result has at least one element.
  arguments.push_back(std::move(program));

  while (true) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) break;

    std::string argument;
    quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t backslashes = 0;
        while (i < line.size() && line[i] == '\\') {
          ++backslashes;
          ++i;
        }
        // An even run leaves the quote at `i`, and the next pass toggles quoting with it. An odd
        // run uses the quote up here: three backslashes and a quote give one backslash and a
        // literal quote.
        if (i < line.size() && line[i] == '"') {
          argument.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            argument += '"';
            ++i;
          }
        } else {
          argument.append(backslashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Quoting stays on after the pair, so "a""b" gives a"b. Outside quotes the same pair opens
        // and closes, adding nothing.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          argument += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      if (is_blank(c) && !quoted) break;
      argument += c;
      ++i;
    }
    // An argument written as "" is empty here and is still added.
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

}  // namespace grindlewick
