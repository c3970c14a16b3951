// SPDX-License-Identifier: Apache-2.0
#include "launch.h"

namespace grindlewick {

std::vector<std::string> interpreter_arguments(const std::string& interpreter,
                                               std::string_view bootstrap,
                                               const std::string& openssl,
                                               const std::vector<std::string>& user_arguments) {
  // What follows the text after "-c" goes to the bootstrap as its arguments, so a user argument
  // that looks like an option is not taken by the interpreter.
  std::vector<std::string> arguments{interpreter, "-I", "-B", "-c", std::string(bootstrap), openssl};
  arguments.insert(arguments.end(), user_arguments.begin(), user_arguments.end());
  return arguments;
}

Outcome settle_launch(const ChildEnding& ending, const Feeding& feeding, std::string_view interpreter) {
  // This test comes first because the lines below dereference `exit_code`.
  if (!ending.exit_code) return Outcome{2, Error{ending.failure}};
  if (*ending.exit_code == 0) return Outcome{2, Error{no_verdict_message(interpreter)}};
  // Passing other codes through before looking at the feeding keeps the child's own answer: 1 with
  // a failed feeding stays 1, while 213 with a failed feeding becomes 2.
  if (*ending.exit_code != kPositiveAnswer) return Outcome{*ending.exit_code, std::nullopt};
  if (feeding.result == Feeding::Result::failed) return Outcome{2, Error{feeding.failure}};
  return Outcome{0, std::nullopt};
}

std::string no_verdict_message(std::string_view interpreter) {
  return "interpreter ended without a verdict: " + std::string(interpreter);
}

Outcome start_failure(std::string_view interpreter, std::string_view reason) {
  return Outcome{2, Error{"cannot start " + std::string(interpreter) + ": " + std::string(reason)}};
}

std::string lower_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high digit is written even when it is zero, so 0x0b gives "0b" and the text is exactly
    // twice `size` long.
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace grindlewick
