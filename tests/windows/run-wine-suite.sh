#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the Windows suite of the cross-built launcher under wine, headless, in
# a wine prefix of its own that is removed afterwards.
#
# Usage: tests/windows/run-wine-suite.sh [BUILD_DIR]   (default: build-windows)
set -euo pipefail

build_dir=$(cd "${1:-build-windows}" && pwd)
launcher="$build_dir/grindlewick-verify.exe"
suite="$build_dir/tests/windows/grindlewick-wine-suite.exe"
for program in "$launcher" "$suite"; do
  if [[ ! -f $program ]]; then
    echo "missing $program: build the windows preset first" >&2
    exit 2
  fi
done

prefix=$(mktemp -d "${TMPDIR:-/tmp}/grindlewick-wine.XXXXXX")
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# Without a UTF-8 locale wine garbles arguments outside ASCII.
export LC_ALL=C.UTF-8
# No crash debugger (it would print into the program's output), and no
# prompts for the .NET and HTML engines while the prefix is made.
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
export WINEARCH=win64
unset DISPLAY

cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT

# A persistent server first, so that wineboot and every case share it.
wineserver -p
wineboot -i >/dev/null 2>&1

# A link to the stand-in that the driver copies into bin\, made from this
# side because Windows programs cannot make links under wine.
scratch='C:\grindlewick-suite'
mkdir -p "$prefix/drive_c/grindlewick-suite/linked"
ln -s ../bin/python.exe "$prefix/drive_c/grindlewick-suite/linked/python.exe"

wine "$suite" "$(winepath -w "$launcher")" "$scratch"
