// SPDX-License-Identifier: Apache-2.0
// Environment variables on Windows, names matched in any letter case. An
// empty value is told apart from an unset variable: the system reports the
// latter with ERROR_ENVVAR_NOT_FOUND.
#include <cwchar>

#include "child_environment.h"
#include "native.h"
#include "paths.h"
#include "windows/api.h"

namespace grindlewick::native {

std::optional<std::string> environment_variable(const std::string& name) {
  const std::wstring wide_name = wide(name);
  std::wstring value(256, L'\0');
  while (true) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return narrow(value);
    }
    value.resize(length);  // the size needed, terminating null included
  }
}

std::string tool_path_from_variable(const std::string& value) {
  return std::string(without_enclosing_quotes(value));
}

std::string_view install_guide() { return "README.txt"; }

std::vector<std::string> child_environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block != nullptr) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      entries.push_back(narrow(entry));
    }
    FreeEnvironmentStringsW(block);
  }
  return child_environment_windows(entries);
}

}  // namespace grindlewick::native
