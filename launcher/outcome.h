// SPDX-License-Identifier: Apache-2.0
// What the launcher's steps hand back to `main`: an exit status and, on
// failure, one line of explanation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace grindlewick {

// A failure's message: one line, lower case, no final full stop.
struct Error {
  std::string message;
};

// The result of `run` and of the launch. The status is 32 bits wide because
// Windows passes every bit of a child's exit code through.
struct Outcome {
  std::uint32_t status = 0;
  std::optional<Error> error;
};

// The result of `dependency`: a trusted tool path, or an error; `missing`
// when the error is that the tool cannot be located at all.
struct Resolved {
  std::optional<std::string> path;
  std::optional<Error> error;
  bool missing = false;
};

}  // namespace grindlewick
