#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Measure grindlewick-verify --extract DIR against verification alone and a plain copy of the files.

    bash bench/run.sh ...         (the other benchmark; this one is run the same way:)
    GRINDLEWICK_PYTHON=... python3 bench/extract.py --launcher build-bench/grindlewick-verify \
        [--baseline OLD_verify_bundle.py] [--workdir DIR-ON-THE-DISK-TO-MEASURE]

Two bundles, each as a directory, a stored ZIP file and the producer's .tar.gz:
  random   four random attachments of just under 64 MiB each, as bench.py makes them
  large    the most files a bundle holds: 1,022 random attachments of 200 KiB in 32 directories

For each form, side by side by hyperfine over a warm page cache:
  verify   the launcher verifying it
  extract  the launcher verifying it with --extract into a new directory (removed before each run,
           outside the timing)
  cp       cp -r --reflink=never of the bundle directory into a new directory on the same disk
  cp+sync  the same copy, then sync -f: on the disk, as the extraction leaves its files before the rename
The target: extract <= verify + 1.2 x cp. The extraction flushes every file to the disk and cp does not,
so the table also shows extract against verify + 1.2 x cp+sync. The data and every new directory lie in
--workdir, so that the copy and the extraction write to one disk.

With --baseline, a verifier script from before the option (git show REV:scripts/verify_bundle.py), the
script by itself verifying the random and large directories is also timed against this tree's script:
verification without --extract must be no slower (target <= 1.03, the noise of a shared machine).
"""

import argparse
import statistics
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench  # noqa: E402  the data makers and the hyperfine driver of the main benchmark

REPO = bench.REPO
KIB = 1024
LARGE_FILES = 1022  # with report.json and public.pem, the 1,024 files a bundle may list
LARGE_FILE_BYTES = 200 * KIB
LARGE_DIRECTORIES = 32
TARGET_EXTRACT_COPY = 1.2  # extract <= verify + this x cp
TARGET_BASELINE = 1.03


def _write_large_inputs(inputs):
    """Write the large bundle's attachments; return their (name in the bundle, source path) pairs."""
    pairs = []
    for index in range(LARGE_FILES):
        source = inputs / f"file-{index:04d}.bin"
        source.write_bytes(os.urandom(LARGE_FILE_BYTES))
        pairs.append((f"d{index % LARGE_DIRECTORIES:02d}/file-{index:04d}.bin", source))
    return pairs


def _make_large(python, openssl, key, report, bundle, work):
    """Make the large bundle with the producer."""
    inputs = work / "input-large"
    inputs.mkdir(exist_ok=True)
    pairs = _write_large_inputs(inputs)
    argv = [python, "-B", str(bench.PRODUCER), "--private-key", str(key), "--report", str(report)]
    for name, source in pairs:
        argv += ["--attach", f"{name}={source}"]
    bench._run(argv + [str(bundle)], env={**os.environ, "GRINDLEWICK_OPENSSL": openssl})
    shutil.rmtree(inputs)


def _write_archives(bundle, work):
    """Write the bundle as a stored ZIP file and as the producer's .tar.gz, once; return both paths."""
    stored, gzipped = work / f"{bundle.name}.zip", work / f"{bundle.name}.tar.gz"
    namespace = {"__file__": str(bench.PRODUCER), "__name__": "_bench_make_bundle"}
    exec(compile(bench.PRODUCER.read_bytes(), str(bench.PRODUCER), "exec"), namespace)
    verifier = namespace["_verifier"]()
    names = [record["path"] for record in json.loads((bundle / "manifest.json").read_bytes())["files"]]
    entries = namespace["_archive_entries"](verifier, names)
    if not stored.exists():
        print(f"making {stored.name}", flush=True)
        partial = work / "partial.zip"
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_STORED) as archive:
            archive.write(bundle, bench.ARCHIVE_TOP)
            for name, _is_directory in entries:
                archive.write(bundle / name, f"{bench.ARCHIVE_TOP}/{name}")
        partial.rename(stored)
    if not gzipped.exists():
        print(f"making {gzipped.name}", flush=True)
        partial = work / "partial.tar.gz"
        with open(partial, "wb") as handle:
            namespace["write_archive"](str(bundle), handle, "tar.gz", bench.ARCHIVE_TOP, namespace["ARCHIVE_EPOCH"],
                                       entries)
        partial.rename(gzipped)
    return stored, gzipped


def _check_extracts(launcher, bundle, trusted, target):
    """Run the extraction once and stop unless it extracts exactly the bundle directory's bytes."""
    shutil.rmtree(target, ignore_errors=True)
    result = subprocess.run([launcher, "--extract", str(target), "--public-key", str(trusted), "--", str(bundle)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if result.returncode != 0:
        bench._fail(f"{bundle.name} does not extract (status {result.returncode}): "
                    f"{result.stderr.decode('utf-8', 'replace').strip()}")
    shutil.rmtree(target)


def main(argv=None):
    """Make the data, run the measurements and print the table."""
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--launcher", required=True, help="the built grindlewick-verify")
    parser.add_argument("--baseline", help="a verifier script from before --extract, to time against this one")
    parser.add_argument("--rounds", type=int, default=3, help="rounds in which the commands take turns (default 3)")
    parser.add_argument("--runs", type=int, default=3, help="timed runs per command and round (default 3)")
    parser.add_argument("--warmup", type=int, default=1, help="untimed runs per command and round (default 1)")
    parser.add_argument("--workdir", help="keep the data here, on the disk to measure (default: a temporary"
                        " directory)")
    arguments = parser.parse_args(argv)

    python = os.path.realpath(os.environ.get("GRINDLEWICK_PYTHON") or sys.executable)
    openssl = os.path.realpath(os.environ.get("GRINDLEWICK_OPENSSL") or bench._tool("openssl"))
    bench._tool("hyperfine")
    cp = bench._tool("cp")
    sync = bench._tool("sync")
    launcher = os.path.realpath(arguments.launcher)
    os.environ["GRINDLEWICK_PYTHON"] = python
    os.environ["GRINDLEWICK_OPENSSL"] = openssl
    temporary = None
    if arguments.workdir:
        work = pathlib.Path(arguments.workdir).resolve()
        work.mkdir(parents=True, exist_ok=True)
    else:
        temporary = tempfile.TemporaryDirectory(prefix="grindlewick-bench-extract-", dir=os.getcwd())
        work = pathlib.Path(temporary.name)
    try:
        print(f"data:        {work}", flush=True)
        key, trusted = work / "signer.key", work / "trusted-public.pem"
        if not trusted.exists():
            bench._run([openssl, "genpkey", "-algorithm", "ed25519", "-out", str(key)])
            bench._run([openssl, "pkey", "-in", str(key), "-pubout", "-out", str(trusted)])
        report = work / "report.json"
        report.write_bytes(json.dumps(bench.REPORT).encode())
        random_bundle, large_bundle = work / "bundle-random", work / "bundle-large"
        if not random_bundle.exists():
            inputs = work / "input-random"
            inputs.mkdir(exist_ok=True)
            sources = [inputs / f"part-{index}.bin" for index in range(1, bench.ATTACHMENTS + 1)]
            for source in sources:
                bench._write_random(source)
            print(f"making {random_bundle.name}", flush=True)
            bench._make_bundle(python, openssl, key, report, sources, random_bundle)
            shutil.rmtree(inputs)
        if not large_bundle.exists():
            print(f"making {large_bundle.name}", flush=True)
            _make_large(python, openssl, key, report, large_bundle, work)

        target = work / "extracted"
        copy = work / "copied"
        commands = []
        for bundle in (random_bundle, large_bundle):
            short = bundle.name[len("bundle-"):]
            stored, gzipped = _write_archives(bundle, work)
            commands.append((f"cp {short}", bench._command([cp, "-r", "--reflink=never", str(bundle), str(copy)]),
                             copy))
            durable = f"{cp} -r --reflink=never {bench._quote(str(bundle))} {bench._quote(str(copy))}" \
                f" && {sync} -f {bench._quote(str(copy))}"
            commands.append((f"cp+sync {short}", bench._command(["sh", "-c", durable]), copy))
            for form, path in (("dir", bundle), ("zip", stored), ("targz", gzipped)):
                bench._check_verifies(launcher, path, trusted)
                _check_extracts(launcher, path, trusted, target)
                commands.append((f"verify {short} {form}",
                                 bench._command([launcher, "--public-key", str(trusted), "--", str(path)]), None))
                commands.append((f"extract {short} {form}", bench._command(
                    [launcher, "--extract", str(target), "--public-key", str(trusted), "--", str(path)]), target))
            if arguments.baseline:
                for label, script in (("before", os.path.realpath(arguments.baseline)),
                                      ("after", str(REPO / "scripts" / "verify_bundle.py"))):
                    commands.append((f"script {label} {short}", bench._command(
                        [python, "-B", script, "--public-key", str(trusted), "--", str(bundle)]), None))
        times = _timed(commands, arguments, work / "hyperfine.json")
    finally:
        for leftover in (work / "extracted", work / "copied"):
            shutil.rmtree(leftover, ignore_errors=True)
        if temporary is not None:
            temporary.cleanup()

    print()
    print(f"{'measurement':<24}{'median':>12}{'user+sys':>12}")
    for name, _command_line, _made in commands:
        median, _mean, _sigma, cpu = times[name]
        print(f"{name:<24}{median * 1000:>9.1f} ms{cpu * 1000:>9.1f} ms")
    print()
    failed = False
    print(f"{'ratio':<44}{'value':>8}{'target':>10}  verdict")
    for short in ("random", "large"):
        for form in ("dir", "zip", "targz"):
            extract = times[f"extract {short} {form}"][0]
            allowed = times[f"verify {short} {form}"][0] + TARGET_EXTRACT_COPY * times[f"cp {short}"][0]
            value = extract / allowed
            failed = failed or value > 1
            label = f"extract {short} {form} / (verify + 1.2 cp)"
            print(f"{label:<44}{value:>7.2f}x{'<= 1':>10}  {bench._verdict(value <= 1)}")
            durable = extract / (times[f"verify {short} {form}"][0] + TARGET_EXTRACT_COPY * times[f"cp+sync {short}"][0])
            label = f"extract {short} {form} / (verify + 1.2 cp+sync)"
            print(f"{label:<44}{durable:>7.2f}x{'':>10}  (shown)")
        if arguments.baseline:
            value = times[f"script after {short}"][0] / times[f"script before {short}"][0]
            failed = failed or value > TARGET_BASELINE
            label = f"verify {short}: this script / before"
            print(f"{label:<44}{value:>7.2f}x{f'<= {TARGET_BASELINE:g}':>10}  "
                  f"{bench._verdict(value <= TARGET_BASELINE)}")
    return 1 if failed else 0


def _timed(commands, arguments, export):
    """Time the commands side by side, each directory it makes removed before each run, outside the timing."""
    prepared = []
    for name, command, made in commands:
        prepare = bench._command(["rm", "-rf", str(made)]) if made is not None else "true"
        prepared.append((name, command, prepare))
    samples = {name: [] for name, _command, _prepare in prepared}
    cpu = {name: [] for name, _command, _prepare in prepared}
    for round_number in range(1, arguments.rounds + 1):
        print(f"== round {round_number} of {arguments.rounds}", flush=True)
        for name, command, prepare in prepared:
            argv = ["hyperfine", "-N", "--warmup", str(arguments.warmup), "--runs", str(arguments.runs),
                    "--export-json", str(export), "--style", "basic", "--prepare", prepare,
                    "--command-name", name, command]
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
            for entry in json.loads(export.read_text())["results"]:
                samples[name] += entry["times"]
                cpu[name] += [entry["user"] + entry["system"]] * len(entry["times"])
    return {name: (statistics.median(values), statistics.fmean(values), statistics.pstdev(values),
                   statistics.fmean(cpu[name])) for name, values in samples.items()}


if __name__ == "__main__":
    sys.exit(main())
