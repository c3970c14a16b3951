// SPDX-License-Identifier: Apache-2.0
// Windows command lines: composing one from an argument vector so that the
// child's standard parsing gives back exactly those strings, and that parsing
// itself, so that the composition can be tested on any host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace grindlewick {

// One argument after the program name, quoted when it is empty or holds a
// blank, tab, line feed, vertical tab or double quote; backslashes are
// doubled only where they precede a double quote or the closing quote.
std::string quote_windows_argument(std::string_view argument);

// The whole command line: the program name in double quotes (Windows file
// names cannot hold one), then each argument quoted as above, separated by
// one blank.
std::string compose_windows_command_line(const std::vector<std::string>& arguments);

// The C runtime's reading of a command line: the program name up to the
// first blank or tab, or between double quotes with no escapes; then the
// arguments, with 2n backslashes before a quote giving n and a quote that
// toggles quoting, 2n+1 giving n and a literal quote, and "" inside quotes
// giving a literal quote.
std::vector<std::string> parse_windows_command_line(std::string_view line);

}  // namespace grindlewick
