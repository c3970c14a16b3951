#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Measure what --explain costs: a failed bundle explained against a successful verification of its size.

  python3 bench/explain_cost.py --launcher build/grindlewick-verify [--mib 64] [--rounds 5] [--runs 3]

Without --launcher the script itself runs (python3 scripts/verify_bundle.py). The bundle holds four random
attachments of MIB/4 MiB each and is measured as a directory and as a .tar.gz. Each failed bundle has the
same size as the good one and is verified with --explain:

  changed-last  the last attachment in path order changed, its size kept: every file is read by the
                verification and the explanation reuses what it found
  extra-file    an extra file of one byte: the verification stops at the inventory, and the explanation
                checks every listed file

The commands take turns in each round; each ratio compares medians of wall-clock times against the
target of 1.2 (a failed bundle with --explain at most 1.2 times a successful verification).
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
VERIFIER = REPO / "scripts" / "verify_bundle.py"
PRODUCER = REPO / "tools" / "make_bundle.py"
TARGET = 1.2
ATTACHMENTS = 4
REPORT = (b'{"contract_sha256":"' + b"1" * 64 + b'","evidence":{"root_sha256":"' + b"2" * 64 + b'"}}')


def _run(argv, **options):
    """Run a setup command; stop with its error output when it fails."""
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, **options)
    if done.returncode != 0:
        sys.exit("explain_cost: {} failed: {}".format(argv[0], done.stderr.decode("utf-8", "replace").strip()))
    return done.stdout


def _make(work, python, openssl, mib):
    """Make the good bundle, its two failed twins and their .tar.gz forms; return {label: path}."""
    key, public = work / "signer.key", work / "signer.pub"
    _run([openssl, "genpkey", "-algorithm", "ed25519", "-out", str(key)])
    _run([openssl, "pkey", "-in", str(key), "-pubout", "-out", str(public)])
    (work / "report.json").write_bytes(REPORT)
    sources = []
    for index in range(ATTACHMENTS):
        source = work / "part{}.bin".format(index)
        with open(source, "wb") as handle:
            for _ in range(mib * 1024 // ATTACHMENTS // 1024):
                handle.write(os.urandom(1024 * 1024))
        sources.append(source)
    good = work / "good"
    argv = [python, "-B", str(PRODUCER), "--private-key", str(key), "--report", str(work / "report.json")]
    for source in sources:
        argv += ["--attach", "{}={}".format(source.name, source)]
    _run(argv + [str(good)], env=dict(os.environ, GRINDLEWICK_OPENSSL=openssl))
    changed = work / "changed-last"
    shutil.copytree(good, changed)
    last = changed / "attachments" / sources[-1].name
    with open(last, "r+b") as handle:
        handle.seek(os.path.getsize(last) // 2)
        handle.write(b"\0changed\0")
    extra = work / "extra-file"
    shutil.copytree(good, extra)
    (extra / "attachments" / "extra.txt").write_bytes(b"x")
    bundles = {"good": good, "changed-last": changed, "extra-file": extra}
    for label, directory in list(bundles.items()):
        archive = work / (label + ".tar.gz")
        _run(["tar", "-C", str(work), "-czf", str(archive), directory.name])
        bundles[label + ".tar.gz"] = archive
    return public, bundles


def _time(command):
    """Wall-clock seconds of one run, and its exit status."""
    started = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.perf_counter() - started, done.returncode


def main(argv=None):
    """Build the bundles, time the verifications and print each ratio against the target."""
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--launcher", help="the built grindlewick-verify (default: the script by itself)")
    parser.add_argument("--mib", type=int, default=64, help="the bundle's attachments together, in MiB (default 64)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds in which the commands take turns (default 5)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each command per round (default 3)")
    arguments = parser.parse_args(argv)
    python = os.environ.get("GRINDLEWICK_PYTHON") or os.path.realpath(sys.executable)
    openssl = os.path.realpath(shutil.which("openssl") or sys.exit("explain_cost: openssl not found"))
    program = [arguments.launcher] if arguments.launcher else [python, "-B", str(VERIFIER)]
    with tempfile.TemporaryDirectory(prefix="grindlewick-explain-bench-") as name:
        work = pathlib.Path(name)
        public, bundles = _make(work, python, openssl, arguments.mib)
        commands = {}
        for label, path in bundles.items():
            explain = [] if label.startswith("good") else ["--explain"]
            commands[label] = program + [str(path), "--public-key", str(public)] + explain
        times = {label: [] for label in commands}
        for _ in range(arguments.rounds):
            for label, command in commands.items():
                for _ in range(arguments.runs):
                    seconds, status = _time(command)
                    if status != (0 if label.startswith("good") else 1):
                        sys.exit("explain_cost: {} ended with status {}".format(label, status))
                    times[label].append(seconds)
        medians = {label: statistics.median(values) for label, values in times.items()}
        print("{} MiB of attachments, {} rounds of {} runs".format(arguments.mib, arguments.rounds, arguments.runs))
        worst = 0.0
        for form, suffix in (("directory", ""), ("tar.gz", ".tar.gz")):
            base = medians["good" + suffix]
            print("  {:<9} good bundle verified      {:8.3f} s".format(form, base))
            for label in ("changed-last", "extra-file"):
                ratio = medians[label + suffix] / base
                worst = max(worst, ratio)
                print("  {:<9} {:<12} --explain  {:8.3f} s  {:5.2f}x  (target <= {})".format(
                    form, label, medians[label + suffix], ratio, TARGET))
        print("worst ratio {:.2f}x: {}".format(worst, "within the target" if worst <= TARGET else "OVER THE TARGET"))
        return 0 if worst <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
