// SPDX-License-Identifier: Apache-2.0
// The launcher's story: `main` calls `run`, which answers the version
// request, refuses to run with privileges its caller lacks, tests the carried
// verifier against its pin, resolves the trusted interpreter and OpenSSL tool
// with `dependency`, and runs the interpreter child, in the launcher's
// environment with only the absolute search path entries, whose outcome
// becomes the launcher's.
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

// The launcher's own failure messages about a trusted tool.
std::string cannot_locate_message(std::string_view tool, std::string_view variable);
std::string not_absolute_message(std::string_view variable);
std::string unavailable_message(std::string_view tool, std::string_view candidate);

// Runs once and ends the process; `arguments` starts with the launcher's name.
[[noreturn]] void main(const std::vector<std::string>& arguments);

Outcome run(const std::vector<std::string>& arguments);

// The trusted path of `tool`: the variable's value when it is not empty,
// else the executable search's result (for python, python3 when no python
// is found); either must be absolute and name a
// regular file, links followed. The path is returned as obtained.
Resolved dependency(std::string_view tool, const std::string& variable);

}  // namespace grindlewick
