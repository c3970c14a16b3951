# SPDX-License-Identifier: Apache-2.0
# The launcher's version line, made from project()'s version, which is the
# one place the version is written. The launcher gets it through a generated
# header (launcher/version.h.in).
#
# The verifier script states the same line as a constant of its own: its
# bytes are pinned and carried as they are, so the build cannot write it.
# grindlewick_check_version_line stops the configuration when that copy
# differs, so that the two never ship apart.
set(GRINDLEWICK_VERSION_LINE "Grindlewick recipient verifier preview for v${PROJECT_VERSION}")

function(grindlewick_check_version_line script)
  set(expected "VERSION_LINE = \"${GRINDLEWICK_VERSION_LINE}\"")
  file(STRINGS "${script}" stated REGEX "^VERSION_LINE = ")
  if(NOT stated STREQUAL expected)
    if(stated STREQUAL "")
      set(stated "no VERSION_LINE")
    endif()
    message(FATAL_ERROR
      "the version line of ${script} differs from project()'s version ${PROJECT_VERSION}:\n"
      "  it has:    ${stated}\n"
      "  expected:  ${expected}\n"
      "Change both together: project() in CMakeLists.txt and VERSION_LINE in the script.")
  endif()
endfunction()
