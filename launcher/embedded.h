// SPDX-License-Identifier: Apache-2.0
// The two scripts that the launcher carries, and the verifier's pin.
//
// The build generates their definitions from scripts/ (cmake/EmbedScripts.cmake).
#pragma once

#include <string_view>

namespace grindlewick::embedded {

// The bootstrap's text, handed to the interpreter whole as one argument.
extern const std::string_view bootstrap_script;

// The verifier's exact bytes, hashed for the pin test and written to the
// interpreter's standard input.
extern const std::string_view verifier_script;

// Lowercase hex SHA-256 of the verifier's bytes, fixed when the launcher was built.
extern const std::string_view verifier_pin;

}  // namespace grindlewick::embedded
