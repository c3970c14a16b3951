#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Show that the private key scan stays linear on crafted and dense content, under one interpreter.

Run it with each interpreter the verifier supports (any CPython 3.8 or newer, PyPy):

    for py in /usr/bin/python3 /usr/bin/pypy3 ...; do "$py" -B bench/scan_scaling.py; done

For each kind of content it streams the scan over a small and a four times larger amount, in the
pieces a verification uses, and takes the CPU time of the fastest of a few rounds. Two ratios:

  growth    the large amount's cost per byte over the small one's: about 1 for a linear scan, about
            4 for one that is quadratic in a run, a piece or the stream; target at most 1.5
  vs sha    the scan's cost over that of SHA-256 over the same bytes, which every verification
            pays as well; printed for reference, the whole-verification target is bench/run.sh's

It prints one line per kind and exits with 1 when a growth target fails. Not part of the tests.
"""

import argparse
import hashlib
import pathlib
import platform
import random
import sys
import time
import types

REPO = pathlib.Path(__file__).resolve().parents[1]
VERIFIER = REPO / "scripts" / "verify_bundle.py"

MIB = 1024 * 1024
SMALL_BYTES = 8 * MIB
GROWTH = 4
TARGET_GROWTH = 1.5
SEED = 20261215
BEGIN = b"-----BEGIN "
ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZ     "


def _verifier():
    """The verifier script, compiled into a module of its own."""
    module = types.ModuleType("_scan_scaling_verifier")
    exec(compile(VERIFIER.read_bytes(), str(VERIFIER), "exec"), module.__dict__)
    return module


def _crafted(rng, tail):
    """Runs of begin words, each followed by a long run of spaces and capitals (and the label's end)."""
    blocks = []
    for _ in range(24):
        run = bytearray(bytes(rng.choice(ALPHABET) for _ in range(256)) * rng.randrange(64, 1024))
        run[-1] = ord("Q")  # no space before the tail: never a key line
        blocks.append(BEGIN * rng.randrange(1, 4097) + bytes(run) + tail + b"\n")
    return b"".join(blocks)


def _kinds(rng):
    """Name and repeated unit of each kind of content."""
    return [
        ("random", rng.getrandbits(8 * MIB).to_bytes(MIB, "little")),
        ("crafted", _crafted(rng, b"")),
        ("crafted-tail", _crafted(rng, b"PRIVATE KEY-----")),
        ("key-line-ends", b" PRIVATE KEY-----"),
        ("glued-qualifiers", b"-----BEGIN APRIVATE KEY-----"),
        ("space-too-many", b"-----BEGIN  PRIVATE KEY-----"),
        ("begin-words", BEGIN),
        ("one-long-run", BEGIN + b"PRIVATE KEY " * (64 * MIB // 12)),
        ("runs-and-ends", b"-----BEGIN " + b"AB " * 40 + b"CPRIVATE KEY-----"),
    ]


def _content(unit, size):
    """size bytes of unit repeated."""
    return (unit * (size // len(unit) + 1))[:size]


def _scan_seconds(verifier, data, rounds):
    """CPU time of the fastest streamed scan of data, in the pieces of a verification."""
    best = None
    buffer = bytearray(verifier.READ_PIECE_BYTES)
    for _ in range(rounds):
        scan = verifier._PrivateKeyScan()
        start = time.process_time()
        for offset in range(0, len(data), len(buffer)):
            piece = data[offset:offset + len(buffer)]
            buffer[:len(piece)] = piece
            scan.feed(buffer, len(piece))
        elapsed = time.process_time() - start
        if scan.found:
            raise SystemExit("scan_scaling: the content holds a key line; fix the benchmark")
        best = elapsed if best is None else min(best, elapsed)
    return best


def _sha_seconds(data, rounds):
    """CPU time of the fastest SHA-256 over data."""
    best = None
    for _ in range(rounds):
        start = time.process_time()
        hashlib.sha256(data).digest()
        elapsed = time.process_time() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    """Measure each kind of content and print its ratios."""
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3, help="rounds per measurement (default 3)")
    arguments = parser.parse_args()
    verifier = _verifier()
    print(f"interpreter: {platform.python_implementation()} {platform.python_version()} ({sys.executable})")
    failed = 0
    for name, unit in _kinds(random.Random(SEED)):
        small = _content(unit, SMALL_BYTES)
        large = _content(unit, SMALL_BYTES * GROWTH)
        small_seconds = _scan_seconds(verifier, small, arguments.rounds)
        large_seconds = _scan_seconds(verifier, large, arguments.rounds)
        growth = large_seconds / GROWTH / max(small_seconds, 1e-6)
        sha = _sha_seconds(large, arguments.rounds)
        verdict = "PASS" if growth <= TARGET_GROWTH else "FAIL"
        failed += verdict == "FAIL"
        print(f"{name:17} {large_seconds * 1000 / (len(large) / MIB):8.3f} ms/MiB  "
              f"growth {growth:5.2f} (at most {TARGET_GROWTH}) {verdict}  vs sha {large_seconds / sha:5.2f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
