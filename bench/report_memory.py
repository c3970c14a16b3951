#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Measure the peak memory of verifying signed reports of several shapes at the largest report size.

    python3 -B bench/report_memory.py                       # /usr/bin/python3 and pypy3, 16 MiB reports
    python3 -B bench/report_memory.py --python python3.8 --size-mib 4 --shapes nested-lists

report.json is read only after the signature has verified, so only a signer can send a heavy one, but
what it costs depends on its shape: the reader builds one object per value, and a report of tiny values
holds millions of them. For each shape this writes a report of just under the size (by default 16 MiB,
the most a bundle may declare), makes a bundle of it with tools/make_bundle.py, then has each interpreter
run scripts/verify_bundle.py by itself on the bundle and takes the run's peak resident set (the verifier
and the openssl runs it waits for, from wait4). It prints one Markdown table: the peak in MiB per shape
and interpreter, with its multiple of the report's size. Not part of the tests.
"""

import argparse
import hashlib
import os
import pathlib
import platform
import shutil
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
VERIFIER = REPO / "scripts" / "verify_bundle.py"
PRODUCER = REPO / "tools" / "make_bundle.py"

MIB = 1024 * 1024
DEFAULT_SIZE_MIB = 16
DEFAULT_PYTHONS = ("/usr/bin/python3", "pypy3")
NESTING = 509  # with the report object and its list, 511 levels: within the verifier's 512
CONTRACT_SHA256 = hashlib.sha256(b"report memory contract").hexdigest()
ROOT_SHA256 = hashlib.sha256(b"report memory evidence root").hexdigest()
SUCCESS = b"VERIFIED: "

# Each shape: its name, what it holds, and either a unit repeated in one list or None for one string.
SHAPES = [
    ("one-string", "one string of the whole size", None),
    ("small-strings", 'one-character strings: ["a","a",...]', b'"a"'),
    ("integers", "integers above the cached ones: [1000,1000,...]", b"1000"),
    ("floats", "floats: [0.5,0.5,...]", b"0.5"),
    ("empty-objects", "empty objects: [{},{},...]", b"{}"),
    ("small-objects", 'objects of one member: [{"a":1},...]', b'{"a":1}'),
    ("empty-lists", "empty lists: [[],[],...]", b"[]"),
    ("nested-lists", "one-element lists nested %d deep, the innermost empty" % NESTING,
     b"[" * NESTING + b"]" * NESTING),
]


def _report(unit, size):
    """A report object of at most size bytes carrying the anchors and, under "data", the shape."""
    head = ('{"contract_sha256":"%s","evidence":{"root_sha256":"%s"},"data":' % (CONTRACT_SHA256, ROOT_SHA256)).encode()
    tail = b"}"
    room = size - len(head) - len(tail)
    if unit is None:
        return head + b'"' + b"x" * (room - 2) + b'"' + tail
    count = (room - 2 + 1) // (len(unit) + 1)
    return head + b"[" + b",".join([unit] * count) + b"]" + tail


def _make_bundle(workdir, name, report, key):
    """Write the report and make a bundle of it with the producer, run by this interpreter."""
    report_path = workdir / (name + ".json")
    report_path.write_bytes(report)
    bundle = workdir / name
    subprocess.run([sys.executable, "-B", str(PRODUCER), "--private-key", str(key), "--report", str(report_path),
                    str(bundle)], check=True, stdout=subprocess.DEVNULL)
    report_path.unlink()
    return bundle


# Started from a small process of its own: a child's peak resident set starts from that of the process
# that forked it, and this one has held whole reports.
_MEASURE = """
import os, sys
out, err = sys.argv[1], sys.argv[2]
pid = os.fork()
if pid == 0:
    os.dup2(os.open(out, os.O_WRONLY), 1)
    os.dup2(os.open(err, os.O_WRONLY), 2)
    os.execv(sys.argv[3], sys.argv[3:])
_, status, usage = os.wait4(pid, 0)
print(status, usage.ru_maxrss)
"""


def _peak_mib(python, bundle, public):
    """Verify bundle with python running the script by itself; return the run's peak resident set in MiB."""
    with tempfile.NamedTemporaryFile() as out, tempfile.NamedTemporaryFile() as err:
        python = shutil.which(python) or python
        answer = subprocess.run(
            [sys.executable, "-c", _MEASURE, out.name, err.name,
             python, "-B", str(VERIFIER), str(bundle), "--public-key", str(public)],
            check=True, capture_output=True, text=True).stdout.split()
        status, peak = int(answer[0]), int(answer[1])
        if status != 0 or not out.read().startswith(SUCCESS):
            raise RuntimeError("%s did not verify %s: %s" % (python, bundle.name, err.read().decode(errors="replace")))
    return peak / 1024  # kilobytes on Linux


def _describe(python):
    """The interpreter's implementation and version, as it reports them."""
    return subprocess.run(
        [python, "-c", "import platform; print(platform.python_implementation(), platform.python_version())"],
        check=True, capture_output=True, text=True).stdout.strip()


def main():
    """Make the bundles, measure each interpreter on each, and print the table."""
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", action="append", help="an interpreter to measure (repeatable); "
                        "default: " + " and ".join(DEFAULT_PYTHONS))
    parser.add_argument("--size-mib", type=float, default=DEFAULT_SIZE_MIB, help="report size (default 16)")
    parser.add_argument("--shapes", nargs="+", choices=[name for name, _, _ in SHAPES],
                        default=[name for name, _, _ in SHAPES])
    parser.add_argument("--workdir", help="keep the bundles in this directory instead of a temporary one")
    arguments = parser.parse_args()
    if platform.system() != "Linux":
        parser.error("the peak is read from wait4's maximum resident set in kilobytes, as Linux reports it")
    pythons = [shutil.which(python) or python for python in (arguments.python or DEFAULT_PYTHONS)]
    size = int(arguments.size_mib * MIB)
    workdir = pathlib.Path(arguments.workdir or tempfile.mkdtemp(prefix="grindlewick-report-memory-"))
    workdir.mkdir(parents=True, exist_ok=True)
    try:
        key = workdir / "signer.key"
        public = workdir / "signer-public.pem"
        if not key.exists():
            subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(key)], check=True)
            subprocess.run(["openssl", "pkey", "-in", str(key), "-pubout", "-out", str(public)], check=True)
        names = [_describe(python) for python in pythons]
        print("| shape | report bytes | " + " | ".join("%s peak MiB (x size)" % name for name in names) + " |")
        print("| --- | ---: |" + " ---: |" * len(names))
        for name, description, unit in SHAPES:
            if name not in arguments.shapes:
                continue
            report = _report(unit, size)
            bundle = workdir / name
            if not bundle.exists():
                bundle = _make_bundle(workdir, name, report, key)
            cells = []
            for python in pythons:
                peak = _peak_mib(python, bundle, public)
                cells.append("%.0f (%.0f)" % (peak, peak * MIB / len(report)))
            print("| %s: %s | %d | %s |" % (name, description, len(report), " | ".join(cells)), flush=True)
    finally:
        if not arguments.workdir:
            shutil.rmtree(workdir)


if __name__ == "__main__":
    main()
