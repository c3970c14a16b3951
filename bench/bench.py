#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Measure grindlewick-verify against the reference tools and print each ratio against its target.

Run it through bench/run.sh, which installs the tools, builds the launcher and names the real
interpreter. Everything is measured side by side by hyperfine, over a warm page cache, the
commands taking turns in a few rounds:

  dgst       openssl dgst -sha256 over the four attachments of the random bundle
  signify    signify-openbsd -C on a signed SHA-256 list of the same four files
  random     the launcher verifying a bundle of four random attachments (just under 64 MiB each)
  crafted    the same with crafted attachments: runs of up to 4096 "-----BEGIN " in a row, each
             followed by a run of 16 to 256 KiB of spaces and capitals; no "PRIVATE KEY-----"
  crafted-tail  the same, with "PRIVATE KEY-----" after every run; the run ends in a capital,
             never a space, so no private key begin line forms: the bundle verifies and the
             whole scan is timed, where a real begin line would stop at the first such file
  near-miss  the same with attachments of nothing but "-----BEGIN  PRIVATE KEY-----" lines (a space too
             many: no begin line), a begin word and a key line end every 29 bytes
  deep       the launcher verifying a bundle of 1,024 small files, each 15 directories deep in a chain of
             its own (attachments/d0000/d/.../f0000.txt)
  flat       the same 1,024 small files side by side in attachments/
  zip        the launcher verifying the random bundle as a stored ZIP file (written here with zipfile)
  targz      the launcher verifying the random bundle as the producer's .tar.gz
  gunzip     gzip -dc of that .tar.gz, its output discarded: what reading the archive at all costs
  minimal    the launcher verifying a bundle without attachments
  floor      the minimal bundle's floor: the interpreter started as the launcher starts it
             (-I -B -c) importing the verifier's imports, plus the four openssl runs of a
             verification (version probe, trusted key, signature, bundle key)

Ratios compare medians, which other work on a shared machine skews less than means; on a busy
machine the ratio of CPU times, printed beside each, is the better guide to an idle one. Peak
memory is the largest resident set of the launcher's process tree (GNU time) while it
verifies each big bundle, less the size of the bundle's report.json; and, as it is, while it verifies
the deep bundle as the producer's ZIP file and the random bundle as a deflated ZIP file (zipfile).
"""

import argparse
import ast
import base64
import hashlib
import json
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import zipfile

REPO = pathlib.Path(__file__).resolve().parents[1]
VERIFIER = REPO / "scripts" / "verify_bundle.py"
BOOTSTRAP = REPO / "scripts" / "bootstrap.py"
PRODUCER = REPO / "tools" / "make_bundle.py"

MIB = 1024 * 1024
ATTACHMENTS = 4
# Four attachments together with report.json and public.pem stay within the 256 MiB a bundle may declare.
ATTACHMENT_BYTES = 64 * MIB - 4096
WRITE_PIECE = MIB
CRAFTED_SEED = 20261215
RUN_MIN_BYTES = 16 * 1024
RUN_MAX_BYTES = 256 * 1024
BEGIN_RUN_MAX = 4096  # begin words in a row before a run
RUN_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZ     "
BEGIN = b"-----BEGIN "
PRIVATE_KEY_TAIL = b"PRIVATE KEY-----"
NEAR_MISS_LINE = b"-----BEGIN  PRIVATE KEY-----\n"
SMALL_FILES = 1022  # with report.json and public.pem, the 1,024 files a bundle may list
DEEP_DIRECTORIES = 13  # below attachments/ and each file's own first directory: 15 directories deep
SUCCESS_PREFIX = b"VERIFIED: "

TARGET_DGST = 1.6
TARGET_DGST_PYPY = 2.5  # PyPy's hashing copies what it is handed
TARGET_SIGNIFY = 0.75
TARGET_CRAFTED = 1.3
TARGET_MEMORY_MIB = 40.0
TARGET_FLOOR = 1.2
TARGET_ZIP = 1.2  # a stored ZIP against the same bundle as a directory
TARGET_TARGZ = 1.0  # a .tar.gz against gzip -dc of it plus the bundle as a directory
TARGET_NEAR_MISS = 1.5  # the scan's worst case against random content
TARGET_DEEP = 2.0  # 1,024 files 15 directories deep against the same side by side
TARGET_ARCHIVE_MEMORY_MIB = 24.0  # the deep bundle as a ZIP file; the random one as a deflated ZIP file
ARCHIVE_TOP = "bundle"

REPORT = {
    "contract_sha256": hashlib.sha256(b"grindlewick benchmark contract").hexdigest(),
    "evidence": {"root_sha256": hashlib.sha256(b"grindlewick benchmark evidence").hexdigest()},
}


def _fail(message):
    """Stop the benchmark with one line on standard error."""
    print(f"bench: {message}", file=sys.stderr)
    sys.exit(2)


def _run(argv, **options):
    """Run a setup command, stopping the benchmark with its error output when it fails."""
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False, **options)
    if result.returncode != 0:
        detail = result.stderr.decode("utf-8", "replace").strip() or result.stdout.decode("utf-8", "replace")
        _fail(f"{argv[0]} failed ({result.returncode}): {detail}")
    return result.stdout


def _tool(name):
    """The absolute, resolved path of a tool on PATH."""
    found = shutil.which(name)
    if not found:
        _fail(f"{name} not found; run bench/run.sh, which installs it")
    return os.path.realpath(found)


def _module_imports(path):
    """Top-level modules that a script imports, in the order it imports them."""
    names = []
    for node in ast.parse(path.read_bytes()).body:
        if isinstance(node, ast.Import):
            names.extend(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.append(node.module)
    return list(dict.fromkeys(names))


def _constant(path, name):
    """The value of a module-level constant of a script, read without running it."""
    for node in ast.parse(path.read_bytes()).body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == name for t in node.targets):
            return ast.literal_eval(node.value)
    _fail(f"{name} not found in {path}")


def _write_random(path):
    """Write an attachment of random bytes."""
    with open(path, "wb") as handle:
        for start in range(0, ATTACHMENT_BYTES, WRITE_PIECE):
            handle.write(os.urandom(min(WRITE_PIECE, ATTACHMENT_BYTES - start)))


def _crafted_pattern(rng, with_tail):
    """A few MiB of runs of begin words, each followed by a long run of spaces and capitals."""
    blocks = []
    for _ in range(48):
        unit = bytes(rng.choice(RUN_ALPHABET) for _ in range(256))
        run = bytearray(unit * (rng.randrange(RUN_MIN_BYTES, RUN_MAX_BYTES) // len(unit)))
        # A capital last: with the tail after it the qualifier lacks its closing space.
        run[-1] = rng.choice(RUN_ALPHABET[:26])
        blocks.append(BEGIN * rng.randrange(1, BEGIN_RUN_MAX + 1) + bytes(run))
        if with_tail:
            blocks.append(PRIVATE_KEY_TAIL)
        blocks.append(b"\n")
    return b"".join(blocks)


def _write_crafted(path, rng, with_tail):
    """Write a crafted attachment by repeating a crafted pattern."""
    pattern = _crafted_pattern(rng, with_tail)
    with open(path, "wb") as handle:
        left = ATTACHMENT_BYTES
        while left:
            piece = pattern[:left]
            handle.write(piece)
            left -= len(piece)


def _write_near_misses(path):
    """Write an attachment of near-miss begin lines only."""
    pattern = NEAR_MISS_LINE * (WRITE_PIECE // len(NEAR_MISS_LINE))
    with open(path, "wb") as handle:
        left = ATTACHMENT_BYTES
        while left:
            piece = pattern[:left]
            handle.write(piece)
            left -= len(piece)


def _small_sources(inputs, deep):
    """Write the small files of the deep or flat bundle; return their (name in attachments/, path) pairs."""
    inputs.mkdir(exist_ok=True)
    sources = []
    for index in range(SMALL_FILES):
        source = inputs / f"f{index:04d}.txt"
        source.write_bytes(b"small file %d\n" % index)
        name = f"d{index:04d}/" + "d/" * DEEP_DIRECTORIES + source.name if deep else source.name
        sources.append((name, source))
    return sources


def _make_bundle(python, openssl, key, report, sources, output):
    """Make a signed bundle with the project's producer; sources are paths or (name, path) pairs."""
    argv = [python, "-B", str(PRODUCER), "--private-key", str(key), "--report", str(report)]
    for source in sources:
        name, source = source if isinstance(source, tuple) else (source.name, source)
        argv += ["--attach", f"{name}={source}"]
    _run(argv + [str(output)], env={**os.environ, "GRINDLEWICK_OPENSSL": openssl})


def _producer():
    """The producer's namespace, for its archive writer."""
    namespace = {"__file__": str(PRODUCER), "__name__": "_bench_make_bundle"}
    exec(compile(PRODUCER.read_bytes(), str(PRODUCER), "exec"), namespace)
    return namespace


def _entries(namespace, bundle):
    """The bundle's archive members below the top directory, in the producer's order."""
    names = [record["path"] for record in json.loads((bundle / "manifest.json").read_bytes())["files"]]
    return namespace["_archive_entries"](namespace["_verifier"](), names)


def _write_zipfile(bundle, entries, output, method):
    """Write the bundle as a ZIP file with zipfile, every member stored or deflated."""
    if output.exists():
        return
    print(f"making {output.name}", flush=True)
    partial = output.with_name("partial.zip")
    with zipfile.ZipFile(partial, "w", method, compresslevel=1 if method == zipfile.ZIP_DEFLATED else None) as archive:
        archive.write(bundle, ARCHIVE_TOP)
        for name, _is_directory in entries:
            archive.write(bundle / name, f"{ARCHIVE_TOP}/{name}")
    partial.rename(output)


def _write_producer_archive(namespace, bundle, entries, output, kind):
    """Write the bundle as the producer writes an archive of that kind."""
    if output.exists():
        return
    print(f"making {output.name}", flush=True)
    partial = output.with_name("partial." + kind)
    with open(partial, "wb") as handle:
        namespace["write_archive"](str(bundle), handle, kind, ARCHIVE_TOP, namespace["ARCHIVE_EPOCH"], entries)
    partial.rename(output)


def _write_archives(bundle, deep, work):
    """Write, once, the random bundle as a stored and as a deflated ZIP file and as the producer's .tar.gz,
    and the deep bundle as the producer's ZIP file; return their paths."""
    namespace = _producer()
    entries = _entries(namespace, bundle)
    stored, deflated = work / "bundle-random.zip", work / "bundle-random-deflated.zip"
    gzipped, deep_zip = work / "bundle-random.tar.gz", work / "bundle-deep.zip"
    _write_zipfile(bundle, entries, stored, zipfile.ZIP_STORED)
    _write_zipfile(bundle, entries, deflated, zipfile.ZIP_DEFLATED)
    _write_producer_archive(namespace, bundle, entries, gzipped, "tar.gz")
    _write_producer_archive(namespace, deep, _entries(namespace, deep), deep_zip, "zip")
    return stored, deflated, gzipped, deep_zip


def _signify_list(signify, work, files):
    """Write a signed SHA-256 list of files (absolute paths) with a fresh signify key pair."""
    public, secret = work / "signify.pub", work / "signify.sec"
    for stale in (public, secret, work / "SHA256.sig"):  # left by an earlier run in the same workdir
        stale.unlink(missing_ok=True)
    _run([signify, "-G", "-n", "-p", str(public), "-s", str(secret)])
    listing = work / "SHA256"
    with open(listing, "w", encoding="ascii") as handle:
        for path in files:
            digest = hashlib.sha256()
            with open(path, "rb") as source:
                while piece := source.read(WRITE_PIECE):
                    digest.update(piece)
            handle.write(f"SHA256 ({path}) = {digest.hexdigest()}\n")
    signed = work / "SHA256.sig"
    _run([signify, "-S", "-e", "-s", str(secret), "-m", str(listing), "-x", str(signed)])
    return public, signed


def _floor_program(openssl, trusted, bundle, work):
    """The floor's program text: the verifier's imports, then a verification's four openssl runs."""
    imports = _module_imports(BOOTSTRAP) + _module_imports(VERIFIER)
    imports = [name for name in dict.fromkeys(imports) if name != "subprocess"] + ["subprocess"]
    message = work / "floor-message"
    message.write_bytes(_constant(VERIFIER, "SIGNING_DOMAIN") + (bundle / "manifest.json").read_bytes())
    signature = work / "floor-signature"
    signature.write_bytes(base64.b64decode((bundle / "signature.base64").read_bytes()))
    runs = [
        [openssl, "version"],
        [openssl, "pkey", "-pubin", "-in", str(trusted), "-pubout", "-outform", "DER"],
        [openssl, "pkeyutl", "-rawin", "-inkey", str(trusted), "-in", str(message), "-verify", "-pubin",
         "-sigfile", str(signature)],
        [openssl, "pkey", "-pubin", "-in", str(bundle / "public.pem"), "-pubout", "-outform", "DER"],
    ]
    return (
        f"import {', '.join(imports)}\n"
        f"for argv in {runs!r}:\n"
        "    if subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=15).returncode:\n"
        "        raise SystemExit(1)\n"
    )


def _check_verifies(launcher, bundle, trusted):
    """Run the launcher once and stop unless the bundle verifies."""
    result = subprocess.run([launcher, str(bundle), "--public-key", str(trusted)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if result.returncode != 0 or not result.stdout.startswith(SUCCESS_PREFIX):
        detail = result.stderr.decode("utf-8", "replace").strip()
        _fail(f"{bundle.name} does not verify (status {result.returncode}): {detail}")


def _peak_rss_bytes(gnu_time, launcher, bundle, trusted, output):
    """Largest resident set of the launcher and its children while verifying bundle.

    GNU time starts the launcher from its own small process: a child forked or spawned
    from this script would carry this script's resident set as its own until it runs
    the launcher, and the kernel would report that as its peak.
    """
    _run([gnu_time, "-f", "%M", "-o", str(output), launcher, str(bundle), "--public-key", str(trusted)])
    return int(output.read_text().split()[-1]) * 1024  # kilobytes


def _hyperfine(commands, rounds, runs, warmup, export):
    """Time the named commands side by side; return median, mean, deviation and CPU time in seconds.

    The commands take turns over several rounds of hyperfine, so that a burst of other work on
    the machine falls on all of them alike instead of on whichever ran at that moment.
    """
    samples = {name: [] for name, _command in commands}
    cpu = {name: [] for name, _command in commands}
    for round_number in range(1, rounds + 1):
        print(f"== round {round_number} of {rounds}", flush=True)
        argv = ["hyperfine", "-N", "--warmup", str(warmup), "--export-json", str(export), "--style", "basic"]
        argv += ["--runs", str(runs)] if runs else ["--min-runs", "5"]
        for name, command in commands:
            argv += ["--command-name", name, command]
        subprocess.run(argv, check=True)
        for entry in json.loads(export.read_text())["results"]:
            samples[entry["command"]] += entry["times"]
            cpu[entry["command"]] += [entry["user"] + entry["system"]] * len(entry["times"])
    return {name: (statistics.median(values), statistics.fmean(values), statistics.pstdev(values),
                   statistics.fmean(cpu[name]))
            for name, values in samples.items()}


def _quote(argument):
    """Quote one argument for hyperfine's own command-line splitting."""
    if argument and all(c.isalnum() or c in "/._-=+:" for c in argument):
        return argument
    return "'" + argument.replace("'", "'\\''") + "'"


def _command(argv):
    """One command line for hyperfine."""
    return " ".join(_quote(argument) for argument in argv)


def _verdict(ok):
    """PASS or FAIL."""
    return "PASS" if ok else "FAIL"


def main(argv=None):
    """Make the data, run the measurements and print the table."""
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--launcher", required=True, help="the built grindlewick-verify")
    parser.add_argument("--rounds", type=int, default=5,
                        help="rounds in which the commands take turns (default 5)")
    parser.add_argument("--runs", type=int, help="timed runs per command and round (default: at least 5, and"
                        " at least 3 seconds of runs, so the short commands run more often)")
    parser.add_argument("--warmup", type=int, default=1, help="untimed runs per command and round (default 1)")
    parser.add_argument("--workdir", help="keep the generated data here (default: a temporary directory)")
    arguments = parser.parse_args(argv)

    python = os.path.realpath(os.environ.get("GRINDLEWICK_PYTHON") or sys.executable)
    openssl = os.path.realpath(os.environ.get("GRINDLEWICK_OPENSSL") or _tool("openssl"))
    signify = _tool("signify-openbsd")
    _tool("hyperfine")
    gnu_time = _tool("time")  # GNU time, package time
    gzip = _tool("gzip")
    launcher = os.path.realpath(arguments.launcher)
    os.environ["GRINDLEWICK_PYTHON"] = python
    os.environ["GRINDLEWICK_OPENSSL"] = openssl
    interpreter = _run([python, "-I", "-B", "-c", "import sys; print(sys.version.split()[0])"]).decode().strip()
    pypy = _run([python, "-I", "-B", "-c", "import sys; print(sys.implementation.name)"]).decode().strip() == "pypy"
    print(f"interpreter: {python} (Python {interpreter}); GRINDLEWICK_PYTHON set to it")
    print(f"openssl:     {openssl} ({_run([openssl, 'version']).decode().strip()})")
    print(f"launcher:    {launcher}")

    temporary = None
    if arguments.workdir:
        work = pathlib.Path(arguments.workdir).resolve()
        work.mkdir(parents=True, exist_ok=True)
    else:
        temporary = tempfile.TemporaryDirectory(prefix="grindlewick-bench-")
        work = pathlib.Path(temporary.name)
    try:
        print(f"data:        {work}", flush=True)
        key, trusted = work / "signer.key", work / "trusted-public.pem"
        if not trusted.exists():
            _run([openssl, "genpkey", "-algorithm", "ed25519", "-out", str(key)])
            _run([openssl, "pkey", "-in", str(key), "-pubout", "-out", str(trusted)])
        report = work / "report.json"
        report.write_bytes(json.dumps(REPORT).encode())

        rng = random.Random(CRAFTED_SEED)
        writers = {
            "random": _write_random,
            "crafted": lambda path: _write_crafted(path, rng, False),
            "crafted-tail": lambda path: _write_crafted(path, rng, True),
            "near-miss": _write_near_misses,
        }
        bundles = {}
        for name, write in [("minimal", None), *writers.items(), ("deep", True), ("flat", False)]:
            bundle = work / f"bundle-{name}"
            sources = []
            inputs = work / f"input-{name}"
            if isinstance(write, bool):
                if not bundle.exists():
                    sources = _small_sources(inputs, write)
            elif write is not None:
                inputs.mkdir(exist_ok=True)
                sources = [inputs / f"part-{index}.bin" for index in range(1, ATTACHMENTS + 1)]
            if not bundle.exists():
                if callable(write):
                    for source in sources:
                        write(source)
                print(f"making {bundle.name}", flush=True)
                _make_bundle(python, openssl, key, report, sources, bundle)
                for source in sources:
                    (source[1] if isinstance(source, tuple) else source).unlink()
            _check_verifies(launcher, bundle, trusted)
            bundles[name] = bundle

        stored_zip, deflated_zip, tar_gz, deep_zip = _write_archives(bundles["random"], bundles["deep"], work)
        for archive in (stored_zip, deflated_zip, tar_gz, deep_zip):
            _check_verifies(launcher, archive, trusted)
        files = sorted((bundles["random"] / "attachments").iterdir())
        signify_public, signify_list = _signify_list(signify, work, files)
        floor = _floor_program(openssl, trusted, bundles["minimal"], work)

        def verify(name):
            return _command([launcher, str(bundles[name]), "--public-key", str(trusted)])

        commands = [
            ("dgst", _command([openssl, "dgst", "-sha256", *map(str, files)])),
            ("signify", _command([signify, "-C", "-p", str(signify_public), "-x", str(signify_list)])),
            ("random", verify("random")),
            ("zip", _command([launcher, str(stored_zip), "--public-key", str(trusted)])),
            ("targz", _command([launcher, str(tar_gz), "--public-key", str(trusted)])),
            ("gunzip", _command([gzip, "-dc", str(tar_gz)])),
            ("crafted", verify("crafted")),
            ("crafted-tail", verify("crafted-tail")),
            ("near-miss", verify("near-miss")),
            ("deep", verify("deep")),
            ("flat", verify("flat")),
            ("minimal", verify("minimal")),
            ("floor", _command([python, "-I", "-B", "-c", floor])),
        ]
        times = _hyperfine(commands, arguments.rounds, arguments.runs, arguments.warmup,
                           work / "hyperfine.json")

        peaks = {name: _peak_rss_bytes(gnu_time, launcher, bundles[name], trusted, work / "peak.txt")
                 for name in ("random", "crafted", "crafted-tail", "near-miss")}
        archive_peaks = {name: _peak_rss_bytes(gnu_time, launcher, path, trusted, work / "peak.txt")
                         for name, path in (("deep.zip", deep_zip), ("deflated.zip", deflated_zip))}
        report_bytes = (bundles["random"] / "report.json").stat().st_size
    finally:
        if temporary is not None:
            temporary.cleanup()

    print()
    print(f"{'measurement':<20}{'median':>12}{'mean':>12}{'sigma':>10}{'user+sys':>12}")
    for name, _command_line in commands:
        median, average, sigma, cpu = times[name]
        print(f"{name:<20}{median * 1000:>9.1f} ms{average * 1000:>9.1f} ms{sigma * 1000:>7.1f} ms"
              f"{cpu * 1000:>9.1f} ms")
    for name, peak in [*peaks.items(), *archive_peaks.items()]:
        print(f"{'peak ' + name:<20}{peak / MIB:>9.1f} MiB (maximum resident set)")
    print()

    def ratio(first, second):
        """Median wall times divided, and CPU times divided (the second hints at an idle machine)."""
        return times[first][0] / times[second][0], times[first][3] / times[second][3]

    def beside_gunzip(name):
        """The archive's times against gzip -dc of it plus the directory form, wall and CPU."""
        return (times[name][0] / (times["gunzip"][0] + times["random"][0]),
                times[name][3] / (times["gunzip"][3] + times["random"][3]))

    peak_beyond_report = (max(peaks.values()) - report_bytes) / MIB
    rows = [
        ("random / dgst", *ratio("random", "dgst"), TARGET_DGST_PYPY if pypy else TARGET_DGST, "x"),
        ("random / signify", *ratio("random", "signify"), TARGET_SIGNIFY, "x"),
        ("crafted / random", *ratio("crafted", "random"), TARGET_CRAFTED, "x"),
        ("crafted-tail / random", *ratio("crafted-tail", "random"), TARGET_CRAFTED, "x"),
        ("near-miss / random", *ratio("near-miss", "random"), TARGET_NEAR_MISS, "x"),
        ("deep / flat", *ratio("deep", "flat"), TARGET_DEEP, "x"),
        ("zip / random", *ratio("zip", "random"), TARGET_ZIP, "x"),
        ("targz / (gunzip+random)", *beside_gunzip("targz"), TARGET_TARGZ, "x"),
        ("peak - report.json", peak_beyond_report, None, TARGET_MEMORY_MIB, " MiB"),
        ("peak deep.zip", archive_peaks["deep.zip"] / MIB, None, TARGET_ARCHIVE_MEMORY_MIB, " MiB"),
        ("peak deflated.zip", archive_peaks["deflated.zip"] / MIB, None, TARGET_ARCHIVE_MEMORY_MIB, " MiB"),
        ("minimal / floor", *ratio("minimal", "floor"), TARGET_FLOOR, "x"),
    ]
    failed = False
    print(f"{'ratio':<24}{'value':>12}{'target':>14}  verdict{'(cpu time)':>14}")
    for label, value, cpu_value, target, unit in rows:
        ok = value <= target
        failed = failed or not ok
        cpu_text = "" if cpu_value is None else f"{cpu_value:.2f}{unit}"
        print(f"{label:<24}{f'{value:.2f}{unit}':>12}{f'<= {target:g}{unit}':>14}  {_verdict(ok):<7}{cpu_text:>14}")
    print(f"\ninterpreter used: {python} (Python {interpreter})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
