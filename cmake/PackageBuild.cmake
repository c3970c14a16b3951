# SPDX-License-Identifier: Apache-2.0
# The build of the release packages (GRINDLEWICK_PACKAGE_BUILD=ON, the
# `package` and `package-windows` presets): the same sources, scripts and
# pin, made so that two builds of one commit agree bit for bit wherever the
# checkout lies, and on Linux linked fully static so that the one program
# runs on any x86-64 Linux, old glibc and musl systems included.

option(GRINDLEWICK_PACKAGE_BUILD
       "Build the programs of the release packages: reproducible, and fully static on Linux" OFF)

# The time that every packaged file and the changelog carry: SOURCE_DATE_EPOCH
# when it is set, else the time of the commit that is built. Without either
# it falls back to a fixed time, so that a build is still repeatable.
set(GRINDLEWICK_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(GRINDLEWICK_SOURCE_DATE_EPOCH STREQUAL "")
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
      WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
      OUTPUT_VARIABLE GRINDLEWICK_SOURCE_DATE_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  endif()
endif()
if(NOT GRINDLEWICK_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  set(GRINDLEWICK_SOURCE_DATE_EPOCH 1767225600)  # 2026-01-01 00:00:00 UTC
endif()

if(NOT GRINDLEWICK_PACKAGE_BUILD)
  return()
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  # No path of the checkout or of the build directory in the objects, the
  # debugging information included: either prefix maps to a fixed name.
  add_compile_options("-ffile-prefix-map=${CMAKE_BINARY_DIR}=/build"
                      "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=/source")
endif()
if(NOT WIN32)
  # Objects for a static position-independent executable (launcher/).
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
if(MINGW)
  # A PE header otherwise carries the time of linking.
  add_link_options(-Wl,--no-insert-timestamp)
endif()
