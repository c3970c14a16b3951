# SPDX-License-Identifier: Apache-2.0
"""Whole verifications against hostile file systems: crowded directories, files that change while read,
pipes and devices under expected names, links swapped in mid-run, unreadable files, many runs at once,
and terminating signals in the middle of a key operation."""

import os
import pathlib
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import bundles

try:
    import tracemalloc
except ImportError:  # PyPy has no allocation tracing; the walk's stop is still checked there
    tracemalloc = None

verifier = bundles.verifier()

POSIX = os.name == "posix"
PYTHON = os.environ.get("GRINDLEWICK_PYTHON") or os.path.realpath(sys.executable)
SUCCESS = ("VERIFIED: Ed25519 signature, exact inventory, file hashes and report anchors.\n"
           "Report assertion/dependency semantics and execution truth are not established by this standalone verifier.\n")
# A million extra entries take some seconds to make and remove; GRINDLEWICK_HOSTILE_CROWD sets another count.
CROWD = int(os.environ.get("GRINDLEWICK_HOSTILE_CROWD") or 1_000_000)
NOBODY = 65534
RUN_SECONDS = 120


def _become_nobody():
    """In the child before it starts: drop every group and become the unprivileged user (any 3.8 or newer)."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def launcher():
    """The built launcher named by the test environment, or None."""
    path = os.environ.get("GRINDLEWICK_LAUNCHER")
    return path if path and os.path.isfile(path) else None


def command(runner, bundle, key, verifier_path=bundles.VERIFIER_PATH):
    """The command line of one verification, by the script itself or through the launcher."""
    if runner == "launcher":
        return [launcher(), str(bundle), "--public-key", str(key)]
    return [PYTHON, "-B", str(verifier_path), str(bundle), "--public-key", str(key)]


def environment(temporary):
    """The environment of one verification: the test's tools, and TMPDIR set to temporary."""
    openssl = bundles.openssl()
    return dict(os.environ, TMPDIR=str(temporary), GRINDLEWICK_PYTHON=PYTHON, GRINDLEWICK_OPENSSL=openssl,
                PATH=os.path.dirname(openssl) + os.pathsep + os.environ.get("PATH", ""))


def runners():
    """The ways a verification runs here: always the script, the launcher when it is built."""
    return ["script", "launcher"] if launcher() else ["script"]


class HostileTest(unittest.TestCase):
    def setUp(self):
        # A memory file system when there is one: the crowded directory is made faster there.
        shared = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="hostile-", dir=shared)).resolve()
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.private, self.public = bundles.make_key(self.tmp)
        self.temporary = self.tmp / "tmp"
        self.temporary.mkdir()

    def bundle(self, name="bundle", attachments=None):
        """A sound bundle with nested attachments."""
        if attachments is None:
            attachments = {"logs/run.txt": b"run ok\n", "deep/a/b/data.bin": bytes(range(256)) * 4}
        return bundles.make_bundle(self.tmp, key=self.private, attachments=attachments, name=name)

    def verdicts(self, bundle, key=None):
        """Run one verification by every runner; return {runner: (status, stdout, stderr)}."""
        results = {}
        for runner in runners():
            finished = subprocess.run(command(runner, bundle, key or self.public), stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, env=environment(self.temporary),
                                      timeout=RUN_SECONDS)
            results[runner] = (finished.returncode, finished.stdout, finished.stderr)
        return results

    def assertVerdict(self, message, bundle, key=None):
        """Every runner ends with status 1 and the one line FAILED: message, leaving no temporary file."""
        for runner, result in self.verdicts(bundle, key).items():
            with self.subTest(runner=runner):
                self.assertEqual(result, (1, "", "FAILED: " + message + "\n"))
        self.assertEqual(os.listdir(self.temporary), [])

    def assertRefused(self, message, bundle):
        """In process: verify_bundle returns exactly the one message."""
        self.assertEqual(verifier.verify_bundle(bundle, self.public), [message])


@unittest.skipUnless(POSIX, "hard links and a memory file system as POSIX offers them")
class CrowdedBundleTest(HostileTest):
    """A bundle root holding a crowd of extra entries is refused at the first one, in bounded memory."""

    def crowd(self, root, count):
        """Add count extra names to root, all hard links to one empty file outside the bundle."""
        seed = self.tmp / "seed"
        seed.write_bytes(b"")
        descriptor = os.open(root, os.O_RDONLY)
        try:
            for index in range(count):
                os.link(seed, f"x{index:07d}", dst_dir_fd=descriptor)
        finally:
            os.close(descriptor)

    def test_crowded_root(self):
        clean = self.bundle("clean")
        crowded = self.bundle("crowded")
        self.crowd(crowded, CROWD)

        real_scandir = os.scandir
        examined = []

        class Listing:
            """os.scandir that counts the entries the walk takes from it."""

            def __init__(self, path):
                self._inner = real_scandir(path)

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                self._inner.close()

            def __iter__(self):
                for entry in self._inner:
                    examined.append(entry.name)
                    yield entry

        def peak(bundle):
            """Peak memory the interpreter allocated while verifying bundle (0 untraced), and the verdict."""
            if tracemalloc is None:
                with mock.patch.object(verifier.os, "scandir", Listing):
                    return 0, verifier.verify_bundle(bundle, self.public)
            tracemalloc.start()
            try:
                with mock.patch.object(verifier.os, "scandir", Listing):
                    verdict = verifier.verify_bundle(bundle, self.public)
                return tracemalloc.get_traced_memory()[1], verdict
            finally:
                tracemalloc.stop()

        clean_peak, clean_verdict = peak(clean)
        self.assertEqual(clean_verdict, [])
        examined.clear()
        crowded_peak, crowded_verdict = peak(crowded)
        (message,) = crowded_verdict
        self.assertRegex(message, r"\Amissing or extra bundle files: extra x[0-9]+\Z")
        # The walk reads no more of a crowded listing than a bundle directory can hold...
        self.assertLessEqual(sum(name.startswith("x") for name in examined), verifier.MAX_LISTED_ENTRIES + 1)
        # ...and never holds the listing: a list of the names alone would take tens of megabytes.
        self.assertLess(crowded_peak - clean_peak, 1024 * 1024)

        self.assertVerdict(message, crowded)


class ChangingFileTest(HostileTest):
    """A listed file that grows or shrinks after its status was taken is caught, on every path of the read."""

    def test_changes_after_status(self):
        big = b"0123456789abcdef" * (3 * 65536)  # 3 MiB: read in several pieces
        bundle = self.bundle(attachments={"big.bin": big, "small.txt": b"small\n"})
        cases = [
            ("attachment grows by a byte", "attachments/big.bin", lambda raw: raw + b"!",
             "bundle file size or hash mismatch: attachments/big.bin"),
            ("attachment doubles", "attachments/big.bin", lambda raw: raw + raw,
             "bundle file size or hash mismatch: attachments/big.bin"),
            ("attachment shrinks", "attachments/big.bin", lambda raw: raw[:-1],
             "bundle file size or hash mismatch: attachments/big.bin"),
            ("attachment emptied", "attachments/small.txt", lambda raw: b"",
             "bundle file size or hash mismatch: attachments/small.txt"),
            ("attachment rewritten, same length", "attachments/big.bin", lambda raw: raw[::-1],
             "bundle file size or hash mismatch: attachments/big.bin"),
            ("report grows", "report.json", lambda raw: raw + b" ", "bundle file size or hash mismatch: report.json"),
            ("report shrinks", "report.json", lambda raw: raw[:-1], "bundle file size or hash mismatch: report.json"),
        ]
        real_fstat = os.fstat
        for label, name, change, message in cases:
            with self.subTest(label):
                path = bundle / name
                original = path.read_bytes()
                target = path.stat().st_ino

                def fstat_then_change(descriptor, path=path, change=change, original=original, target=target):
                    status = real_fstat(descriptor)
                    if status.st_ino == target:
                        path.write_bytes(change(original))
                    return status

                with mock.patch.object(verifier.os, "fstat", fstat_then_change):
                    self.assertRefused(message, bundle)
                path.write_bytes(original)
                self.assertEqual(verifier.verify_bundle(bundle, self.public), [])

    def test_rewritten_while_runs_read_it(self):
        signed = b"signed bytes\n" * 200_000
        bundle = self.bundle(attachments={"moving.bin": signed})
        path = bundle / "attachments/moving.bin"
        stop = threading.Event()

        def rewrite():
            """Rewrite the file in place, over and over: the signed bytes, longer ones, shorter ones."""
            while not stop.is_set():
                for content in (signed, signed + b"more", signed[:1000]):
                    with open(path, "r+b") as handle:
                        handle.truncate(0)
                        handle.write(content)

        writer = threading.Thread(target=rewrite, daemon=True)
        writer.start()
        try:
            results = [self.verdicts(bundle) for _ in range(5)]
        finally:
            stop.set()
            writer.join()
        # Whatever the interleaving, each run gives one verdict, and success only for the signed bytes.
        allowed = {(0, SUCCESS, ""), (1, "", "FAILED: bundle file size or hash mismatch: attachments/moving.bin\n")}
        for result in results:
            for runner, outcome in result.items():
                with self.subTest(runner=runner):
                    self.assertIn(outcome, allowed)
        self.assertEqual(os.listdir(self.temporary), [])


@unittest.skipUnless(POSIX, "named pipes and devices as POSIX makes them")
class SpecialFileTest(HostileTest):
    """Named pipes and devices under expected names end the run at once with a verdict."""

    def test_special_files(self):
        def pipe(path):
            os.mkfifo(path)

        def device(path):
            # Like /dev/zero: reading it would never end.
            os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 5))

        def listening_socket(path):
            server = socket.socket(socket.AF_UNIX)
            self.addCleanup(server.close)
            server.bind(str(path))

        cases = [
            ("manifest as a pipe", "manifest.json", pipe, "expected a regular file"),
            ("manifest as a socket", "manifest.json", listening_socket, "expected a regular file"),
            ("report as a socket", "report.json", listening_socket, "non-regular bundle file: report.json"),
            ("signature as a pipe", "signature.base64", pipe, "non-regular bundle file: signature.base64"),
            ("attachment as a pipe", "attachments/logs/run.txt", pipe, "non-regular bundle file: attachments/logs/run.txt"),
            ("manifest as a device", "manifest.json", device, "expected a regular file"),
            ("report as a device", "report.json", device, "non-regular bundle file: report.json"),
        ]
        for label, name, make, message in cases:
            with self.subTest(label):
                bundle = self.bundle(name=label.replace(" ", "-"))
                (bundle / name).unlink()
                try:
                    make(bundle / name)
                except PermissionError:
                    self.skipTest("this system does not let the tests make devices")
                self.assertVerdict(message, bundle)

    def test_trusted_key_as_a_pipe(self):
        bundle = self.bundle()
        key = self.tmp / "trusted.pem"
        os.mkfifo(key)
        self.assertVerdict("expected a regular file", bundle, key)


@unittest.skipUnless(POSIX, "symbolic links as POSIX makes them")
class SwappedDirectoryTest(HostileTest):
    """A directory replaced by a link to its own copy after the walk is refused when its files are read."""

    def test_link_swapped_in_after_the_walk(self):
        cases = [
            ("attachment directory", "attachments/logs"),
            ("top attachments directory", "attachments"),
            ("bundle root", ""),
        ]
        real_inventory = verifier._inventory
        for label, name in cases:
            with self.subTest(label):
                bundle = self.bundle(name=label.replace(" ", "-"))
                directory = bundle / name if name else bundle

                def inventory_then_swap(root, names, *descriptor, directory=directory):
                    real_inventory(root, names, *descriptor)
                    moved = directory.with_name(directory.name + "-moved")
                    directory.rename(moved)
                    directory.symlink_to(moved, target_is_directory=True)

                with mock.patch.object(verifier, "_inventory", inventory_then_swap):
                    self.assertRefused("symlinks are not accepted", bundle)


@unittest.skipUnless(POSIX and verifier._DESCRIPTORS, "directory descriptors as POSIX offers them")
class ExchangeInTheWindowTest(HostileTest):
    """A directory exchanged for a link right after its check, through a hook, can only make the run fail:
    the directory below is reached through its parent's descriptor, which never follows the link."""

    def exchange(self, directory, stand_in):
        """Put a link to stand_in where directory was; return a function that puts directory back."""
        aside = directory.with_name(directory.name + "-aside")
        directory.rename(aside)
        directory.symlink_to(stand_in, target_is_directory=True)

        def put_back():
            directory.unlink()
            aside.rename(directory)

        return put_back

    def test_read_through_an_exchanged_directory(self):
        # The bundle holds changed bytes; a copy of its directory beside it holds the signed ones.
        bundle = self.bundle()
        logs = bundle / "attachments" / "logs"
        signed = self.tmp / "signed-logs"
        shutil.copytree(logs, signed)
        (logs / "run.txt").write_bytes(b"run KO\n")
        target = logs / "run.txt"
        real_check = verifier._no_symlink_components
        put_back = []

        def check_then_exchange(path):
            real_check(path)
            if pathlib.Path(path) == target and not put_back:
                put_back.append(self.exchange(logs, signed))

        with mock.patch.object(verifier, "_no_symlink_components", check_then_exchange):
            verdict = verifier.verify_bundle(bundle, self.public)
        self.assertEqual(len(put_back), 1, "the hook never ran")
        put_back[0]()
        self.assertOpenRefused(verdict, logs)

    def test_listing_through_an_exchanged_directory(self):
        # The bundle holds an unlisted file; a copy of its directory without it is shown while it is listed.
        bundle = self.bundle()
        logs = bundle / "attachments" / "logs"
        clean = self.tmp / "clean-logs"
        shutil.copytree(logs, clean)
        (logs / "unlisted.txt").write_bytes(b"slipped in\n")
        real_check = verifier._no_symlink_components
        real_inventory = verifier._inventory
        put_back = []

        def check_then_exchange(path):
            real_check(path)
            if pathlib.Path(path) == logs and not put_back:
                put_back.append(self.exchange(logs, clean))

        def inventory_then_put_back(*arguments):
            try:
                return real_inventory(*arguments)
            finally:
                if put_back:
                    put_back.pop()()

        with mock.patch.object(verifier, "_no_symlink_components", check_then_exchange), \
                mock.patch.object(verifier, "_inventory", inventory_then_put_back):
            verdict = verifier.verify_bundle(bundle, self.public)
        self.assertTrue(logs.is_dir() and not logs.is_symlink())
        self.assertOpenRefused(verdict, logs)

    def assertOpenRefused(self, verdict, directory):
        """The one failure is the system's refusal to open a link as a directory, naming its absolute path."""
        self.assertEqual(len(verdict), 1)
        self.assertRegex(verdict[0], r"^\[Errno [0-9]+\] .*: " + re.escape(repr(str(directory))) + "$")


@unittest.skipUnless(POSIX, "signals as POSIX delivers them")
class SignalDuringKeyOperationTest(HostileTest):
    """A terminating signal while openssl runs removes the key operation's files and ends the run by it."""

    def stalling_openssl(self, command_name):
        """A stand-in openssl that, at command_name, says where it is and then waits; otherwise the real one."""
        tools = self.tmp / "tools"
        tools.mkdir(exist_ok=True)
        stall = tools / "stalled"
        script = tools / "openssl"
        script.write_text(
            "#!/bin/sh\n"
            f'if [ "$1" = {shlex.quote(command_name)} ]; then\n'
            f'  echo "$$ $PPID" > {shlex.quote(str(stall))}.new\n'
            f"  mv {shlex.quote(str(stall))}.new {shlex.quote(str(stall))}\n"
            "  exec sleep 600\n"
            "fi\n"
            f'exec {shlex.quote(bundles.openssl())} "$@"\n')
        script.chmod(0o755)
        return script, stall

    def wait_for(self, stall, process):
        """The (stand-in, interpreter) process ids once the stand-in waits."""
        deadline = time.monotonic() + RUN_SECONDS
        while not stall.exists():
            self.assertIsNone(process.poll(), "the run ended before the stand-in was reached")
            self.assertLess(time.monotonic(), deadline, "the stand-in was never reached")
            time.sleep(0.05)
        tool, interpreter = (int(field) for field in stall.read_text().split())
        self.addCleanup(bundles.end_process, tool)
        return tool, interpreter

    def test_signals(self):
        bundle = self.bundle()
        cases = [
            (signal.SIGTERM, "pkey"),
            (signal.SIGHUP, "pkeyutl"),
            (signal.SIGINT, "pkey"),
            (signal.SIGINT, "pkeyutl"),
        ]
        for number, command_name in cases:
            for runner in runners():
                with self.subTest(signal=number.name, at=command_name, runner=runner):
                    script, stall = self.stalling_openssl(command_name)
                    env = dict(environment(self.temporary), GRINDLEWICK_OPENSSL=str(script),
                               PATH=str(script.parent) + os.pathsep + os.environ.get("PATH", ""))
                    process = subprocess.Popen(command(runner, bundle, self.public), stdin=subprocess.DEVNULL,
                                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                    try:
                        tool, interpreter = self.wait_for(stall, process)
                        # The key operation's directory exists while the tool runs.
                        self.assertEqual(len(os.listdir(self.temporary)), 1)
                        os.kill(interpreter, number)
                        out, err = process.communicate(timeout=RUN_SECONDS)
                    finally:
                        if process.poll() is None:
                            process.kill()
                            process.communicate()
                    self.assertEqual(out, "")
                    if runner == "script":
                        self.assertEqual((process.returncode, err), (-number, ""))
                    else:
                        # The launcher says that its interpreter ended by the signal, and nothing else speaks.
                        self.assertNotIn("Traceback", err)
                        self.assertTrue(process.returncode == -number or f"signal {int(number)}" in err,
                                        (process.returncode, err))
                    self.assertEqual(os.listdir(self.temporary), [])
                    with self.assertRaises(ProcessLookupError, msg="the stand-in openssl still runs"):
                        os.kill(tool, 0)
                    stall.unlink()


@unittest.skipUnless(POSIX, "permission bits as POSIX has them")
class UnreadableFileTest(HostileTest):
    """A file or directory the user may not read ends the run with the system's own text, path included."""

    def setUp(self):
        super().setUp()
        self.as_nobody = os.geteuid() == 0
        if self.as_nobody:
            # Root reads everything: the run goes to an unprivileged user, who must reach every input.
            self.tmp.chmod(0o755)
            self.temporary.chmod(0o777)
            self.script = self.tmp / "verify_bundle.py"
            shutil.copyfile(bundles.VERIFIER_PATH, self.script)
            self.script.chmod(0o644)
            # The test's interpreter may sit below root's home, out of that user's reach.
            self.python = next((python for python in (PYTHON, "/usr/bin/python3") if self.runs_as_nobody(python)),
                               None)
            if self.python is None:
                self.skipTest("no interpreter can be run by an unprivileged user")
        else:
            self.script = bundles.VERIFIER_PATH
            self.python = PYTHON

    @staticmethod
    def runs_as_nobody(python):
        """Whether the unprivileged user can start this interpreter."""
        try:
            probe = subprocess.run([python, "-c", "pass"], preexec_fn=_become_nobody,
                                   capture_output=True, check=False)
        except OSError:
            return False
        return probe.returncode == 0

    def run_verifier(self, bundle):
        """Verify bundle by the script, as an unprivileged user; return (status, stdout, stderr)."""
        options = {"preexec_fn": _become_nobody} if self.as_nobody else {}
        argv = [self.python, *command("script", bundle, self.public, self.script)[1:]]
        finished = subprocess.run(argv, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, env=environment(self.temporary),
                                  timeout=RUN_SECONDS, **options)
        return finished.returncode, finished.stdout, finished.stderr

    def test_unreadable(self):
        cases = [
            ("attachment", "attachments/logs/run.txt", "[Errno 13] Permission denied: '{}'"),
            ("manifest", "manifest.json", "[Errno 13] Permission denied: '{}'"),
            # Opened through its parent's descriptor, the directory is named by its absolute path as text
            # on every interpreter (PyPy's own listing error would name it as bytes).
            ("directory", "attachments/deep", "[Errno 13] Permission denied: '{}'"),
        ]
        for label, name, message in cases:
            with self.subTest(label):
                bundle = self.bundle(name=label)
                for path in [bundle, *bundle.rglob("*")]:
                    path.chmod(0o755 if path.is_dir() else 0o644)
                self.public.chmod(0o644)
                # The sound bundle verifies for this user, so only the refused permission decides.
                self.assertEqual(self.run_verifier(bundle), (0, SUCCESS, ""))
                (bundle / name).chmod(0)
                self.assertEqual(self.run_verifier(bundle), (1, "", "FAILED: " + message.format(bundle / name) + "\n"))


class ConcurrentRunsTest(HostileTest):
    """A hundred verifications at once, each with its own temporary files, reach their own verdicts."""

    def test_hundred_at_once(self):
        bundle = self.bundle()
        # A copy whose signature another key made: its runs write the same temporary file names.
        forged = self.tmp / "forged"
        shutil.copytree(bundle, forged)
        other, _ = bundles.make_key(self.tmp, "other")
        manifest = (forged / "manifest.json").read_bytes()
        (forged / "signature.base64").write_bytes(bundles.base64.b64encode(bundles.sign(manifest, other)) + b"\n")

        available = runners()
        processes = []
        for index in range(100):
            target = forged if index % 4 == 3 else bundle
            runner = available[index % len(available)]
            processes.append((target, subprocess.Popen(
                command(runner, target, self.public), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True, env=environment(self.temporary))))
        results = [(target, process.communicate(timeout=RUN_SECONDS), process.returncode)
                   for target, process in processes]

        for index, (target, (stdout, stderr), status) in enumerate(results):
            with self.subTest(run=index):
                if target == bundle:
                    self.assertEqual((status, stdout, stderr), (0, SUCCESS, ""))
                else:
                    self.assertEqual((status, stdout, stderr), (1, "", "FAILED: detached signature verification failed\n"))
        self.assertEqual(os.listdir(self.temporary), [])
        # Nothing was written into the bundle either.
        self.assertEqual(sorted(p.relative_to(bundle).as_posix() for p in bundle.rglob("*")),
                         ["attachments", "attachments/deep", "attachments/deep/a", "attachments/deep/a/b",
                          "attachments/deep/a/b/data.bin", "attachments/logs", "attachments/logs/run.txt",
                          "manifest.json", "public.pem", "report.json", "signature.base64"])


if __name__ == "__main__":
    unittest.main()
