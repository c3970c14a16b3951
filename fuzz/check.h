// SPDX-License-Identifier: Apache-2.0
// A failed property ends the fuzzer run with a message; libFuzzer then saves
// the input that caused it as a crash file, so the case can be replayed.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                          \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (false)
