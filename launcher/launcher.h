// SPDX-License-Identifier: Apache-2.0
// The launcher's story: `main` calls `run`, which answers the version
// request, refuses to run with privileges its caller lacks, tests the carried
// verifier against its pin, resolves the trusted interpreter and OpenSSL tool
// with `dependency` (when neither can be located, one line names both), and
// runs the interpreter child, in the launcher's environment with only the
// absolute search path entries, whose outcome becomes the launcher's: the
// bootstrap's positive answer is status 0 (launch.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outcome.h"
#include "version.h"

namespace grindlewick {

// From project()'s version (version.h.in).
inline constexpr std::string_view kVersionLine = GRINDLEWICK_VERSION_LINE;
inline constexpr std::string_view kRightsLine =
    "Copyright (c) 2026 Grindlewick contributors. Licensed under the Apache License 2.0.";
inline constexpr std::string_view kPinMismatch = "embedded recipient verifier digest mismatch";
inline constexpr std::string_view kBorrowedPrivileges =
    "refusing to run with set-user-ID or set-group-ID privileges";

// A trusted tool by its name and the variable that may name its file.
struct ToolName {
  std::string_view tool;
  std::string_view variable;
};

// The launcher's own failure messages about a trusted tool. The tools that
// cannot be located are named in one line, each with what is needed, so that
// a new user installs them in one go: "cannot locate python; set
// GRINDLEWICK_PYTHON to its trusted absolute file path (Python 3.8 or newer,
// on Windows 3.13 or newer, is needed)". A `guide` that is not empty is
// named in the parentheses: "; see README.txt".
std::string cannot_locate_message(const std::vector<ToolName>& missing, std::string_view guide);
std::string not_absolute_message(std::string_view variable);
std::string unavailable_message(std::string_view tool, std::string_view candidate);

// Runs once and ends the process; `arguments` starts with the launcher's name.
[[noreturn]] void main(const std::vector<std::string>& arguments);

Outcome run(const std::vector<std::string>& arguments);

// The trusted path of `tool`: the variable's value when it is not empty (on
// Windows without one pair of enclosing double quotes), else the executable
// search's result (for python, python3 when no python is found); either must
// be absolute and name a regular file, links followed. The path is returned
// as obtained. `missing` tells that the search found nothing.
Resolved dependency(std::string_view tool, const std::string& variable);

}  // namespace grindlewick
