#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Performance benchmark: installs its tools from Debian's packages when missing, builds the
# launcher and runs bench/bench.py with the real interpreter. Not part of the tests.
#
#   bash bench/run.sh [--runs N] [--warmup N] [--workdir DIR]
#
# GRINDLEWICK_BENCH_BUILD_DIR picks the build directory (default build-bench/);
# GRINDLEWICK_PYTHON picks the interpreter (default: python3's real executable, shims resolved).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(hyperfine signify-openbsd time gzip openssl python3 cmake g++ make libssl-dev)
bash .ci/install-missing "${packages[@]}"

build_dir=${GRINDLEWICK_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DGRINDLEWICK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target grindlewick-verify -j2 >/dev/null

# A version manager's shim costs a few hundred milliseconds per start: ask the interpreter
# (GRINDLEWICK_PYTHON, else python3) for its real executable once, and measure that.
GRINDLEWICK_PYTHON=$("${GRINDLEWICK_PYTHON:-python3}" -c 'import os, sys; print(os.path.realpath(sys.executable))')
export GRINDLEWICK_PYTHON
exec "$GRINDLEWICK_PYTHON" -B bench/bench.py --launcher "$build_dir/grindlewick-verify" "$@"
