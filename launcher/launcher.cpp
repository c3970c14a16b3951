// SPDX-License-Identifier: Apache-2.0
#include "launcher.h"

#include <optional>
#include <string>

#include "embedded.h"
#include "launch.h"
#include "native.h"

namespace grindlewick {

namespace {

constexpr std::uint32_t kLauncherFailure = 2;
constexpr ToolName kPython{"python", "GRINDLEWICK_PYTHON"};
constexpr ToolName kOpenssl{"openssl", "GRINDLEWICK_OPENSSL"};

Outcome failure(std::string message) { return Outcome{kLauncherFailure, Error{std::move(message)}}; }

// The names that the search tries for a tool, in order. Many systems
// install Python 3 as python3 alone; python still wins where it exists.
std::vector<std::string_view> search_names(std::string_view tool) {
  if (tool == "python") return {"python", "python3"};
  return {tool};
}

bool is_version_request(const std::vector<std::string>& arguments) {
  return arguments.size() == 2 && arguments[1] == "--version";
}

// The carried verifier must hash to the pin it was built with.
bool verifier_matches_pin() {
  const std::optional<native::Sha256Digest> digest = native::sha256(embedded::verifier_script);
  return digest && lower_hex(digest->data(), digest->size()) == embedded::verifier_pin;
}

// What a tool must be, as the bootstrap tests it.
std::string_view what_is_needed(std::string_view tool) {
  if (tool == kPython.tool) return "Python 3.8 or newer, on Windows 3.13 or newer,";
  if (tool == kOpenssl.tool) return "OpenSSL 3 or newer";
  return tool;
}

}  // namespace

std::string cannot_locate_message(const std::vector<ToolName>& missing, std::string_view guide) {
  std::string tools;
  std::string variables;
  std::string needed;
  for (const ToolName& name : missing) {
    const std::string_view separator = tools.empty() ? "" : " and ";
    tools.append(separator).append(name.tool);
    variables.append(separator).append(name.variable);
    needed.append(separator).append(what_is_needed(name.tool));
  }
  const bool one = missing.size() == 1;
  std::string message = "cannot locate " + tools + "; set " + variables +
                        (one ? " to its trusted absolute file path (" : " to their trusted absolute file paths (") +
                        needed + (one ? " is needed" : " are needed");
  if (!guide.empty()) message.append("; see ").append(guide);
  return message + ")";
}

std::string not_absolute_message(std::string_view variable) {
  return std::string(variable) + " must identify an absolute executable path";
}

std::string unavailable_message(std::string_view tool, std::string_view candidate) {
  return std::string(tool) + " is unavailable: " + std::string(candidate);
}

Resolved dependency(std::string_view tool, const std::string& variable) {
  std::optional<std::string> candidate = native::environment_variable(variable);
  if (candidate) candidate = native::tool_path_from_variable(*candidate);
  if (!candidate || candidate->empty()) {
    candidate = native::find_executable(search_names(tool));
    if (!candidate) {
      return Resolved{std::nullopt, Error{cannot_locate_message({{tool, variable}}, native::install_guide())}, true};
    }
  }
  if (!native::is_absolute_path(*candidate)) {
    return Resolved{std::nullopt, Error{not_absolute_message(variable)}};
  }
  if (!native::is_regular_file(*candidate)) {
    return Resolved{std::nullopt, Error{unavailable_message(tool, *candidate)}};
  }
  return Resolved{std::move(candidate), std::nullopt};
}

Outcome run(const std::vector<std::string>& arguments) {
  if (is_version_request(arguments)) {
    native::write_stdout(std::string(kVersionLine) + "\n");
    native::write_stdout(std::string(kRightsLine) + "\n");
    return Outcome{0, std::nullopt};
  }

  // The tools come from the caller's environment: never run them with
  // privileges that the caller does not have.
  if (native::runs_with_privileges_of_another()) return failure(std::string(kBorrowedPrivileges));
  if (!verifier_matches_pin()) return failure(std::string(kPinMismatch));

  // An interpreter that cannot be located is told together with an OpenSSL
  // tool that cannot be located either; any other refusal of the interpreter
  // ends the run before OpenSSL is looked for.
  Resolved python = dependency(kPython.tool, std::string(kPython.variable));
  if (python.error && !python.missing) return failure(std::move(python.error->message));
  Resolved openssl = dependency(kOpenssl.tool, std::string(kOpenssl.variable));
  if (python.error && openssl.missing) {
    return failure(cannot_locate_message({kPython, kOpenssl}, native::install_guide()));
  }
  if (python.error) return failure(std::move(python.error->message));
  if (openssl.error) return failure(std::move(openssl.error->message));

  const std::vector<std::string> user_arguments(
      arguments.empty() ? arguments.end() : arguments.begin() + 1, arguments.end());
  return native::run_child(
      interpreter_arguments(*python.path, embedded::bootstrap_script, *openssl.path, user_arguments),
      native::child_environment(), embedded::verifier_script);
}

void main(const std::vector<std::string>& arguments) {
  const Outcome outcome = run(arguments);
  if (outcome.error) native::write_stderr(outcome.error->message + "\n");
  native::exit_process(outcome.status);
}

}  // namespace grindlewick
