# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts where, and the packages that CPack makes of it
# (`cmake --workflow --preset package` and `--preset package-windows`).
#
#   bin/grindlewick-verify[.exe]            the launcher
#   bin/grindlewick-make-bundle[.py]        the producer, tools/make_bundle.py
#   share/grindlewick/verify_bundle.py      the standalone verifier, the exact bytes the launcher pins
#   share/man/man1/*.1.gz                   the manual pages (not on Windows)
#   share/doc/grindlewick/                  the user's README (packaging/README.user.md), the
#                                           licence, the example bundle and its trusted key with a
#                                           README of its own, and the copyright file and changelog
#                                           (the Debian package keeps the licence in its copyright
#                                           file only, as Debian does)
#
# The producer finds the verifier's rules at ../share/grindlewick/ from its
# own directory, so those two destinations are fixed, not GNUInstallDirs'.

include(GNUInstallDirs)

set(GRINDLEWICK_PACKAGING_DIR "${CMAKE_CURRENT_SOURCE_DIR}/packaging")

install(TARGETS grindlewick-verify RUNTIME DESTINATION bin)
if(WIN32)
  set(_grindlewick_producer grindlewick-make-bundle.py)
else()
  set(_grindlewick_producer grindlewick-make-bundle)
endif()
install(PROGRAMS tools/make_bundle.py DESTINATION bin RENAME "${_grindlewick_producer}")
install(PROGRAMS "${GRINDLEWICK_VERIFIER_SCRIPT}" DESTINATION share/grindlewick)

# The example's README in the checkout speaks of the checkout; the installed
# one speaks of the installed paths.
install(DIRECTORY examples/ DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples"
        PATTERN ".gitattributes" EXCLUDE PATTERN "README.md" EXCLUDE)
install(FILES "${GRINDLEWICK_PACKAGING_DIR}/examples-README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples"
        RENAME README.md)
# The JSON Schemas of the --json lines, which the manual pages name.
install(FILES docs/verdict.schema.json docs/make_bundle.schema.json DESTINATION "${CMAKE_INSTALL_DOCDIR}")

if(WIN32)
  # The Windows archive's own README (packaging/windows/), its manual pages as
  # HTML and the licence: cmake/WindowsPackage.cmake.
  include(WindowsPackage)
else()
  # For users: what the tool does, the two commands, the manual pages, the example; and the licence
  # (the Windows archive has its own copy, LICENSE.txt).
  install(FILES "${GRINDLEWICK_PACKAGING_DIR}/README.user.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}"
          RENAME README.md)
  install(FILES LICENSE DESTINATION "${CMAKE_INSTALL_DOCDIR}")

  # Manual pages and the changelog compressed as Debian wants them: gzip -9,
  # without the name and time of the uncompressed file (-n).
  find_program(GRINDLEWICK_GZIP gzip REQUIRED)
  set(_grindlewick_compressed)
  # The changelog's date is the source date (string(TIMESTAMP) reads it from
  # the environment only).
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    string(TIMESTAMP GRINDLEWICK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  else()
    set(ENV{SOURCE_DATE_EPOCH} "${GRINDLEWICK_SOURCE_DATE_EPOCH}")
    string(TIMESTAMP GRINDLEWICK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  configure_file("${GRINDLEWICK_PACKAGING_DIR}/changelog.in" "${CMAKE_CURRENT_BINARY_DIR}/package/changelog" @ONLY)
  foreach(source IN ITEMS
          "${CMAKE_CURRENT_SOURCE_DIR}/man/grindlewick-verify.1"
          "${CMAKE_CURRENT_SOURCE_DIR}/man/grindlewick-make-bundle.1"
          "${CMAKE_CURRENT_BINARY_DIR}/package/changelog")
    get_filename_component(name "${source}" NAME)
    set(copy "${CMAKE_CURRENT_BINARY_DIR}/package/gz/${name}")
    add_custom_command(
      OUTPUT "${copy}.gz"
      COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${copy}"
      COMMAND "${GRINDLEWICK_GZIP}" -9nf "${copy}"
      DEPENDS "${source}"
      COMMENT "Compressing ${name}"
      VERBATIM)
    list(APPEND _grindlewick_compressed "${copy}.gz")
  endforeach()
  add_custom_target(grindlewick_compressed_docs ALL DEPENDS ${_grindlewick_compressed})
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/package/gz/grindlewick-verify.1.gz"
                "${CMAKE_CURRENT_BINARY_DIR}/package/gz/grindlewick-make-bundle.1.gz"
          DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  install(FILES "${GRINDLEWICK_PACKAGING_DIR}/copyright"
                "${CMAKE_CURRENT_BINARY_DIR}/package/gz/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  # For the package build's static program; only the Debian package keeps it
  # (cmake/CPackStaging.cmake removes it from the others).
  if(GRINDLEWICK_PACKAGE_BUILD)
    install(FILES "${GRINDLEWICK_PACKAGING_DIR}/lintian-overrides"
            DESTINATION share/lintian/overrides RENAME grindlewick)
  endif()
endif()

# The packages.
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" _grindlewick_platform)
set(CPACK_PACKAGE_NAME grindlewick)
set(CPACK_PACKAGE_VENDOR "Grindlewick contributors")
set(CPACK_PACKAGE_CONTACT "Grindlewick contributors <maintainers@grindlewick.dev>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "offline verifier for signed evidence bundles")
set(CPACK_PACKAGE_DESCRIPTION "\
grindlewick-verify decides, offline, whether a signed evidence bundle is
exactly what its signer produced: the Ed25519 signature over its manifest,
the exact inventory of the bundle directory, every file's size and SHA-256
digest, no private key material in any file, the bundle's key equal to a key
that the recipient trusts from elsewhere, and the report's anchors bound to
the signed manifest. It prints one verdict and ends with one exit status.
.
The package also holds grindlewick-make-bundle, which makes such bundles
from a report, attachments and the signer's key, and the verifier script
that runs by itself under Python.")
set(CPACK_PACKAGE_FILE_NAME "grindlewick-${PROJECT_VERSION}-${_grindlewick_platform}")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/;/build[^/]*/")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB TGZ)
endif()

# Debian: the launcher is linked statically, so the tools it runs are the
# whole of what it needs, and both are needed by every run: Depends, with the
# oldest versions it accepts (Python 3.8, OpenSSL 3). Nothing else makes it
# work better, so there is no Recommends; jq reads the --json verdicts in the
# manual page's examples, a Suggests.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://grindlewick.dev")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.8), openssl (>= 3.0.0)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "jq")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# A cross-built package is for the target's architecture, not the build host's.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()

# Reproducible packages: CPack's DEB generator takes its times from
# SOURCE_DATE_EPOCH, which the per-generator file below sets for the cpack
# run; the staging script gives every packaged file a fixed mode, and the
# .tar.gz and .zip are rewritten afterwards with sorted members, fixed owners
# and that time, since CPack's archive generators keep what the disk says.
set(CPACK_GRINDLEWICK_SOURCE_DATE_EPOCH "${GRINDLEWICK_SOURCE_DATE_EPOCH}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_BINARY_DIR}/package/CPackProjectConfig.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}"
     "set(ENV{SOURCE_DATE_EPOCH} \"\${CPACK_GRINDLEWICK_SOURCE_DATE_EPOCH}\")\n")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/cmake/CPackStaging.cmake")
if(GRINDLEWICK_PACKAGE_BUILD)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(CPACK_GRINDLEWICK_PYTHON "${Python3_EXECUTABLE}")
  set(CPACK_GRINDLEWICK_REPACK "${GRINDLEWICK_PACKAGING_DIR}/repack_archive.py")
  set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/cmake/CPackRepack.cmake")
endif()

include(CPack)
