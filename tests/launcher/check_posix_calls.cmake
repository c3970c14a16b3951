# SPDX-License-Identifier: Apache-2.0
# Fails when PROGRAM takes a Linux-only call from a shared library: the
# undefined dynamic symbols that `NM -D --undefined-only` lists, without
# their version suffixes, may name none of the calls below.
#
#   cmake -D NM=nm -D PROGRAM=grindlewick-verify -P check_posix_calls.cmake
cmake_minimum_required(VERSION 3.20)

set(linux_only pipe2 sigtimedwait close_range getauxval syscall posix_spawn_file_actions_addclosefrom_np)

execute_process(COMMAND "${NM}" -D --undefined-only "${PROGRAM}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} -D --undefined-only ${PROGRAM} failed (${status})")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  # "                 U pipe2@GLIBC_2.9": the name without its version.
  if(line MATCHES "^ *[A-Za-z] +([^ @]+)")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
# A listing without posix_spawn is no listing of this program.
if(NOT "posix_spawn" IN_LIST names)
  message(FATAL_ERROR "no posix_spawn among the undefined symbols of ${PROGRAM}: not a dynamically linked launcher?")
endif()
set(found "")
foreach(call IN LISTS linux_only)
  if(call IN_LIST names)
    list(APPEND found "${call}")
  endif()
endforeach()
if(found)
  list(JOIN found ", " found)
  message(FATAL_ERROR "${PROGRAM} takes Linux-only calls: ${found}")
endif()
list(LENGTH names count)
message(STATUS "${PROGRAM}: ${count} undefined symbols, no Linux-only call")
