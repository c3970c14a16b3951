// SPDX-License-Identifier: Apache-2.0
#include <unistd.h>

#include <cstdlib>

#include "child_environment.h"
#include "native.h"

extern char** environ;

namespace grindlewick::native {

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string tool_path_from_variable(const std::string& value) { return value; }

std::string_view install_guide() { return {}; }

std::vector<std::string> child_environment() {
  std::vector<std::string> entries;
  // environ itself can be null, after clearenv for one, so the pointer is tested before the entry
  // it leads to.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  // The system's default search path, where the standard utilities are.
  std::string system_default = "/bin:/usr/bin";
  // Without a buffer confstr only returns the size it needs, terminating null included: 14 for
  // "/bin:/usr/bin". A size of 0 or 1 means no value or an empty one, and the literal above stays.
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size > 1) {
    std::string value(size, '\0');
    ::confstr(_CS_PATH, value.data(), value.size());
    // Drops the terminating null that confstr wrote, which would otherwise count as the string's
    // last character.
    value.resize(size - 1);
    system_default = child_search_path_posix(value, system_default);
  }
  return child_environment_posix(entries, system_default);
}

}  // namespace grindlewick::native
