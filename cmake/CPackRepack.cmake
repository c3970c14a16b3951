# SPDX-License-Identifier: Apache-2.0
# Run by CPack after it has made the packages (CPACK_POST_BUILD_SCRIPTS): the
# .tar.gz and .zip get a fixed form (packaging/repack_archive.py); the .deb
# has one already, its times from SOURCE_DATE_EPOCH.
set(archives)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.(tar\\.gz|zip)$")
    list(APPEND archives "${package}")
  endif()
endforeach()
if(archives)
  execute_process(
    COMMAND "${CPACK_GRINDLEWICK_PYTHON}" -B "${CPACK_GRINDLEWICK_REPACK}"
            "${CPACK_GRINDLEWICK_SOURCE_DATE_EPOCH}" ${archives}
    COMMAND_ERROR_IS_FATAL ANY)
endif()
