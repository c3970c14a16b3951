# SPDX-License-Identifier: Apache-2.0
# Run by CPack for each package, after it has installed the project into its
# staging directory and before it archives it (CPACK_PRE_BUILD_SCRIPTS).
#
# Fixed modes whatever the umask of the build: directories and programs 0755,
# every other file 0644. The lintian override belongs to the Debian package only;
# the Debian package names the licence in its copyright file, which points at
# the system's copy, instead of carrying the text again.

set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  file(REMOVE_RECURSE "${stage}/share/lintian")
else()
  file(REMOVE "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/grindlewick/LICENSE")
endif()

file(GLOB_RECURSE entries LIST_DIRECTORIES true "${stage}/*")
foreach(entry IN LISTS entries)
  if(IS_SYMLINK "${entry}")
    continue()
  endif()
  if(IS_DIRECTORY "${entry}")
    set(executable TRUE)
  else()
    # file(GLOB) cannot ask for the execute bit; the installed programs are known by place.
    string(REGEX MATCH "/bin/[^/]+$|/share/grindlewick/verify_bundle\\.py$" executable "${entry}")
  endif()
  if(executable)
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
