#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The manual pages as a reader gets them: `mandoc -T lint` finds nothing to
# warn about, and man renders each page at 80 and at 60 columns without a
# single troff warning (a line it cannot break or adjust, a macro misused).
#
# Usage: tests/man/check-pages.sh PAGE.1...   Ends with 77 (skipped) where
# man or mandoc is missing, with 1 when a page draws a warning.
set -euo pipefail

for tool in man mandoc; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed" >&2; exit 77; }
done

failures=0
for page in "$@"; do
  if ! lint=$(mandoc -T lint -W warning "$page" 2>&1) || [[ -n $lint ]]; then
    printf 'FAILED: mandoc -T lint %s\n%s\n' "$page" "$lint" >&2
    failures=$((failures + 1))
  fi
  for width in 80 60; do
    # Only the warnings: the rendered page goes nowhere.
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=$width man --warnings -l "$page" 2>&1 >/dev/null) || true
    if [[ -n $warnings ]]; then
      printf 'FAILED: MANWIDTH=%s man -l %s\n%s\n' "$width" "$page" "$warnings" >&2
      failures=$((failures + 1))
    fi
  done
done
if ((failures)); then
  exit 1
fi
echo "manual pages: $# checked at 80 and 60 columns, no warning"
