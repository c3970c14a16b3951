// SPDX-License-Identifier: Apache-2.0
// The Windows entry: wmain receives the arguments in UTF-16, parsed by the C
// runtime with the standard rules; they cross the seam as lossless 8-bit text
// (wtf8.h), unpaired surrogates included.
#include <string>
#include <vector>

#include "launcher.h"
#include "windows/api.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) arguments.push_back(grindlewick::native::narrow(argv[i]));
  grindlewick::main(arguments);
}
