// SPDX-License-Identifier: Apache-2.0
// The launcher's seam to the operating system.
//
// Each concern below has one file per platform: `posix/<concern>.cpp` and
// `windows/<concern>.cpp`, chosen by launcher/CMakeLists.txt. Everything that
// crosses this seam is UTF-8 text in std::string; the Windows files convert
// to and from UTF-16 here, losslessly (wtf8.h), so that unpaired surrogates in
// names and arguments survive the round trip.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outcome.h"
#include "search.h"

namespace grindlewick::native {

// --- {posix,windows}/environment.cpp ----------------------------------------

// The variable's value, or nothing when it is unset. An empty value is
// returned as an empty string. Windows matches the name in any letter case.
std::optional<std::string> environment_variable(const std::string& name);

// A tool variable's value as the path it names: on Windows one pair of
// enclosing double quotes removed (without_enclosing_quotes in paths.h),
// elsewhere the value unchanged.
std::string tool_path_from_variable(const std::string& value);

// What a message about a tool that cannot be located points the user at for
// installing it: "README.txt" on Windows, beside the launcher in its archive;
// nothing elsewhere, where the packages install the tools.
std::string_view install_guide();

// The environment for the interpreter child: the launcher's own "NAME=value"
// entries with the search path cut to its absolute entries
// (child_environment.h).
std::vector<std::string> child_environment();

// --- {posix,windows}/search.cpp ---------------------------------------------

// Whether `path` is absolute by this platform's rules (paths.h).
bool is_absolute_path(std::string_view path);

// The platform's executable search along the search path of the current
// environment for each bare name of `tools` in turn (search.h); the first
// one found wins. Nothing when every search fails. Never returns a program
// found relative to the current directory.
std::optional<std::string> find_executable(const std::vector<std::string_view>& tools);

// --- {posix,windows}/file_status.cpp ----------------------------------------

// Whether `path`, symbolic links followed, names an existing regular file.
// Any failure to take the status counts as "no".
bool is_regular_file(const std::string& path);

// The file system as the executable search sees it on this platform: what
// counts as a match, and file identity taken without following links.
const FileView& search_view();

// --- {posix,windows}/sha256.cpp ---------------------------------------------

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `bytes` from the platform's library; nothing when it fails.
std::optional<Sha256Digest> sha256(std::string_view bytes);

// --- {posix,windows}/process.cpp --------------------------------------------

// Starts the program `arguments[0]` itself (no search, no shell) with the
// argument vector `arguments` and the "NAME=value" entries of `environment`;
// feeds `input` to its standard input from a concurrent task; hands it the
// launcher's own standard output, standard error and working directory and
// no other handle; waits for it and turns its ending into the outcome
// (settle_launch in launch.h).
Outcome run_child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                  std::string_view input);

// --- {posix,windows}/privileges.cpp -----------------------------------------

// Whether this process has privileges that whoever started it lacks: it runs
// set-user-ID or set-group-ID, or the system marks its start as secure
// (file capabilities, for one). Never so on Windows.
bool runs_with_privileges_of_another();

// --- {posix,windows}/console.cpp --------------------------------------------

// Write the text as it is to standard output or standard error. Failures,
// a closed pipe included, are ignored and never end the process.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Ends the process with `status`: on Windows all 32 bits, on POSIX systems
// the low 8 bits, which is all the platform passes on.
[[noreturn]] void exit_process(std::uint32_t status);

}  // namespace grindlewick::native
