// SPDX-License-Identifier: Apache-2.0
// The POSIX entry: the argument list as the system hands it over.
#include <string>
#include <vector>

#include "launcher.h"

int main(int argc, char** argv) {
  grindlewick::main(std::vector<std::string>(argv, argv + argc));
}
