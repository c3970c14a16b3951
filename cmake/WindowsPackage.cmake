# SPDX-License-Identifier: Apache-2.0
# What the Windows archive holds besides the programs and the example: at its
# top README.txt, written for a Windows recipient (packaging/windows/), and
# LICENSE.txt; in doc\ both manual pages as HTML pages, made with
# `mandoc -T html` at build time. The texts get Windows line ends so that
# every Windows editor shows their lines.

set(_grindlewick_windows_dir "${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows")

# Copies a text file with every line ending in CR LF; with CONFIGURE, its
# @VARIABLE@ references replaced (the version in the README's paths).
function(_grindlewick_crlf_copy source destination)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  file(READ "${source}" text)
  if(ARGV2 STREQUAL "CONFIGURE")
    string(CONFIGURE "${text}" text @ONLY)
  endif()
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${destination}" "${text}")
endfunction()

_grindlewick_crlf_copy("${_grindlewick_windows_dir}/README.txt" "${CMAKE_CURRENT_BINARY_DIR}/package/README.txt" CONFIGURE)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/package/README.txt" DESTINATION .)
_grindlewick_crlf_copy("${CMAKE_CURRENT_SOURCE_DIR}/LICENSE" "${CMAKE_CURRENT_BINARY_DIR}/package/LICENSE.txt")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/package/LICENSE.txt" DESTINATION .)

# The manual pages as HTML. The archive needs them; a build for the tests
# alone goes on without them when mandoc is missing.
find_program(GRINDLEWICK_MANDOC mandoc)
if(NOT GRINDLEWICK_MANDOC)
  if(GRINDLEWICK_PACKAGE_BUILD)
    message(FATAL_ERROR "mandoc is needed to make the manual pages of the Windows archive as HTML "
                        "(Debian: apt-get install mandoc, or bash .ci/setup)")
  endif()
  message(STATUS "mandoc not found: the Windows archive gets no HTML manual pages")
  return()
endif()
set(_grindlewick_html_pages)
foreach(page IN ITEMS grindlewick-verify grindlewick-make-bundle)
  set(html "${CMAKE_CURRENT_BINARY_DIR}/package/doc/${page}.html")
  add_custom_command(
    OUTPUT "${html}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/package/doc"
    COMMAND "${GRINDLEWICK_MANDOC}" -T html "${CMAKE_CURRENT_SOURCE_DIR}/man/${page}.1" > "${html}"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/man/${page}.1"
    COMMENT "Making ${page}.html"
    VERBATIM)
  list(APPEND _grindlewick_html_pages "${html}")
endforeach()
add_custom_target(grindlewick_html_pages ALL DEPENDS ${_grindlewick_html_pages})
install(FILES ${_grindlewick_html_pages} DESTINATION doc)
