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

// A non-zero exit code wins whatever became of the feeding; exit code 0 with
// a feeding that failed for another reason than the child closing its end is
// status 2; an ending without an exit code is status 2.
Outcome settle_launch(const ChildEnding& ending, const Feeding& feeding);

// Start failure: status 2 with the platform's description.
Outcome start_failure(std::string_view interpreter, std::string_view reason);

// Two lowercase hexadecimal digits per byte, high digit first.
std::string lower_hex(const std::uint8_t* bytes, std::size_t size);

}  // namespace grindlewick
