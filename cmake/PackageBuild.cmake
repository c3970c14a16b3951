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
# it falls back to a fixed time, so that a build is still repeatable; a
# package build then says so, since its bytes differ from those of the same
# commit built from a clone.
set(GRINDLEWICK_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
set(_grindlewick_no_date_reason "")
if(GRINDLEWICK_SOURCE_DATE_EPOCH STREQUAL "")
  find_package(Git QUIET)
  if(Git_FOUND)
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
      WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
      OUTPUT_VARIABLE GRINDLEWICK_SOURCE_DATE_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    set(_grindlewick_no_date_reason "SOURCE_DATE_EPOCH is unset and the source tree is no git checkout")
  else()
    set(_grindlewick_no_date_reason "SOURCE_DATE_EPOCH is unset and git is not installed")
  endif()
else()
  set(_grindlewick_no_date_reason "SOURCE_DATE_EPOCH is not a whole number of seconds")
endif()
if(NOT GRINDLEWICK_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  set(GRINDLEWICK_SOURCE_DATE_EPOCH 1767225600)
  if(GRINDLEWICK_PACKAGE_BUILD)
    message(WARNING
      "No commit date (${_grindlewick_no_date_reason}): the packages "
      "carry the fixed date 2026-01-01 00:00:00 UTC (SOURCE_DATE_EPOCH=1767225600). They are repeatable, "
      "but differ from the same commit built from a git clone; set SOURCE_DATE_EPOCH to the commit's time "
      "(git log -1 --format=%ct) to match those.")
  endif()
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
