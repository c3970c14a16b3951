// SPDX-License-Identifier: Apache-2.0
// The platform-free parts of starting the interpreter child: its argument
// vector and how its ending and the feeding of its input decide the outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outcome.h"

namespace grindlewick {

// [interpreter, "-I", "-B", "-c", bootstrap, openssl, user arguments...].
std::vector<std::string> interpreter_arguments(const std::string& interpreter,
                                               std::string_view bootstrap,
                                               const std::string& openssl,
                                               const std::vector<std::string>& user_arguments);

// How the child ended: with an exit code, or without one (killed by a
// signal, or waiting failed), described in `failure`.
struct ChildEnding {
  std::optional<std::uint32_t> exit_code;
  std::string failure;
};

// How the feeding task ended. A child that closed its end of the pipe early
// is no failure.
struct Feeding {
  enum class Result { delivered, closed_by_child, failed };
  Result result = Result::delivered;
  std::string failure;
};

// The bootstrap's exit code for a positive answer (the verifier returned 0 or
// showed its help), which the launcher turns into status 0. No ordinary
// program ends with it: a program in the interpreter's place that ignores
// its input and ends with 0 is thus told from one that verified the bundle.
inline constexpr std::uint32_t kPositiveAnswer = 213;

// The positive answer is status 0, unless the feeding failed for another
// reason than the child closing its end: status 2. Exit code 0 is no answer
// at all: status 2, naming the interpreter. Every other exit code passes
// through whatever became of the feeding; an ending without an exit code is
// status 2.
Outcome settle_launch(const ChildEnding& ending, const Feeding& feeding, std::string_view interpreter);

// "interpreter ended without a verdict: PATH".
std::string no_verdict_message(std::string_view interpreter);

// Start failure: status 2 with the platform's description.
Outcome start_failure(std::string_view interpreter, std::string_view reason);

// Two lowercase hexadecimal digits per byte, high digit first.
std::string lower_hex(const std::uint8_t* bytes, std::size_t size);

}  // namespace grindlewick
