# SPDX-License-Identifier: Apache-2.0
"""Tests for the interpreter bootstrap: gates, loading, confinement and the outer handler."""

import importlib.util
import io
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import types
import unittest
from unittest import mock

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "bootstrap.py"
PYTHON = os.environ.get("GRINDLEWICK_PYTHON") or os.path.realpath(sys.executable)
REAL_OPENSSL = os.environ.get("GRINDLEWICK_TEST_OPENSSL") or shutil.which("openssl")


def load_bootstrap():
    """Import the bootstrap as a module, so that its top level does not run."""
    spec = importlib.util.spec_from_file_location("grindlewick_bootstrap", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


bootstrap = load_bootstrap()

# A verifier stand-in: it only defines, like the real one, and its main hands
# back its own global names and arguments so that a test can look at them.
FAKE_VERIFIER = textwrap.dedent('''\
    """Fake verifier for the bootstrap's tests."""
    import subprocess

    BASE_CHECKS = []


    def _no_symlink_components(path):
        """Record the call in place of the base link check."""
        BASE_CHECKS.append(path)


    def call_tool(*arguments):
        """Run an OpenSSL command the way the verifier does."""
        return subprocess.run(["openssl", *arguments], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=15, check=False)


    def call_other():
        """Try to run a program other than OpenSSL."""
        return subprocess.run(["sh", "-c", "exit 0"])


    def main(argv):
        """Hand back the namespace and the arguments."""
        return globals(), argv


    if __name__ == "__main__":
        raise SystemExit("the run-as-program branch fired")
    ''').encode("ascii")

# A verifier stand-in for runs in a real interpreter: its main parses the
# command line with the standard parser, or raises what the first argument asks.
PROCESS_VERIFIER = textwrap.dedent('''\
    """Fake verifier run by a real interpreter."""
    import argparse
    import json
    import sys


    def main(argv):
        """Parse like the verifier, or raise on request."""
        if argv[:1] == ["raise"]:
            raise {"PermissionError": PermissionError, "KeyError": KeyError,
                   "MemoryError": MemoryError}[argv[1]]("planted")
        parser = argparse.ArgumentParser(description=__doc__)
        parser.add_argument("bundle")
        parser.add_argument("--public-key", required=True)
        parser.parse_args(argv)
        print(json.dumps(argv))
        return int(argv[0]) if argv[0].isdigit() else 0
    ''').encode("ascii")

PASSING_VERSION = (3, 13, 0, "final", 0)
# What the interpreter ends with for a positive answer; the launcher turns it into 0.
POSITIVE_ANSWER = 213


class ToolDir:
    """A temporary directory with a stand-in OpenSSL tool that logs its calls.

    The tool prints the bytes of the file `out` and ends with the status in the
    file `status`; every call appends its arguments as one line to `calls`.
    """

    def __init__(self, test):
        """Create the directory and the tool, removed when the test ends."""
        self.path = pathlib.Path(tempfile.mkdtemp(prefix="bootstrap-test-"))
        test.addCleanup(shutil.rmtree, self.path)
        self.tool = self.path / "openssl"
        self.tool.write_text(textwrap.dedent(f"""\
            #!/bin/sh
            echo "$*" >> '{self.path}/calls'
            cat '{self.path}/out'
            exit $(cat '{self.path}/status')
            """))
        self.tool.chmod(0o755)
        self.answer(b"OpenSSL 3.0.13 30 Jan 2024 (Library: OpenSSL 3.0.13 30 Jan 2024)\n")

    def answer(self, output, status=0):
        """Set what the tool prints and its exit status."""
        (self.path / "out").write_bytes(output)
        (self.path / "status").write_text(str(status))

    def calls(self):
        """Return the argument lines of every call so far."""
        log = self.path / "calls"
        return log.read_text().splitlines() if log.exists() else []


def drive(openssl, user_args=(), source=FAKE_VERIFIER, os_name="posix",
          version=PASSING_VERSION):
    """Call `run` with stand-in interpreter state; return result, stderr and stdin."""
    stdin = io.BytesIO(source)
    stderr = io.StringIO()
    fake_sys = types.SimpleNamespace(
        argv=["-c", str(openssl), *user_args],
        stdin=types.SimpleNamespace(buffer=stdin),
        stderr=stderr,
        version_info=version,
    )
    with mock.patch.object(bootstrap, "sys", fake_sys), \
            mock.patch.object(bootstrap, "os", types.SimpleNamespace(name=os_name)):
        result = bootstrap.run()
    return result, stderr.getvalue(), stdin


WINDOWS_REFUSAL = "Windows requires Python 3.13 or newer for os.fchmod.\n"
OLD_REFUSAL = "Python 3.8 or newer is required.\n"


class InterpreterGateTest(unittest.TestCase):
    """Interpreters older than 3.8, and on Windows older than 3.13, are refused before anything runs."""

    def test_gate(self):
        cases = [
            ("nt", (3, 12, 10, "final", 0), WINDOWS_REFUSAL),
            ("nt", (3, 11, 0, "final", 0), WINDOWS_REFUSAL),
            ("nt", (3, 7, 9, "final", 0), WINDOWS_REFUSAL),
            ("nt", (3, 13, 0, "alpha", 1), None),
            ("nt", (3, 14, 2, "final", 0), None),
            ("nt", (4, 0, 0, "final", 0), None),
            ("posix", (3, 8, 0, "alpha", 1), None),
            ("posix", (3, 7, 17, "final", 0), OLD_REFUSAL),
            ("posix", (3, 6, 15, "final", 0), OLD_REFUSAL),
            ("posix", (2, 7, 18, "final", 0), OLD_REFUSAL),
        ]
        for os_name, version, refusal in cases:
            with self.subTest(os_name=os_name, version=version):
                tools = ToolDir(self)
                result, stderr, stdin = drive(tools.tool, ["b"], os_name=os_name, version=version)
                if refusal:
                    self.assertEqual(result, 2)
                    self.assertEqual(stderr, refusal)
                    self.assertEqual(tools.calls(), [], "the tool was started")
                    self.assertEqual(stdin.tell(), 0, "standard input was read")
                else:
                    self.assertEqual(stderr, "")
                    self.assertEqual(tools.calls(), ["version"])
                    self.assertEqual(result[1], ["b"])


class VersionProbeTest(unittest.TestCase):
    """The probe accepts only status 0 and output that begins "OpenSSL <major >= 3>."."""

    ACCEPTED = [
        (b"OpenSSL 3.0.2 15 Mar 2022 (Library: OpenSSL 3.0.2 15 Mar 2022)\n", 0),
        (b"OpenSSL 3.5.0 8 Apr 2025 (Library: OpenSSL 3.5.0 8 Apr 2025)\n", 0),
        (b"OpenSSL 10.1.0 1 Jan 2040\n", 0),
        (b"OpenSSL 3.", 0),
        (b"OpenSSL 03.0.0\n", 0),
        (b"OpenSSL 3.0 followed by anything \xff\xfe", 0),
        (b"OpenSSL " + b"9" * 5000 + b".0\n", 0),
    ]
    REFUSED = [
        (b"OpenSSL 1.1.1w  11 Sep 2023\n", 0),
        (b"OpenSSL 2.9.9\n", 0),
        (b"OpenSSL 0.9.8\n", 0),
        (b"OpenSSL " + b"0" * 5000 + b"2.0\n", 0),
        (b"LibreSSL 3.8.2\n", 0),
        (b"openssl 3.0.2\n", 0),
        (b"OPENSSL 3.0.2\n", 0),
        (b" OpenSSL 3.0.2\n", 0),
        (b"\nOpenSSL 3.0.2\n", 0),
        (b"WARNING: can't open config file\nOpenSSL 3.0.2\n", 0),
        (b"OpenSSL  3.0.2\n", 0),
        (b"OpenSSL\t3.0.2\n", 0),
        (b"OpenSSL 3\n", 0),
        (b"OpenSSL 3-dev\n", 0),
        (b"OpenSSL .3.0\n", 0),
        (b"OpenSSL \xd9\xa3.0\n", 0),
        (b"", 0),
        (b"OpenSSL 3.0.2 15 Mar 2022\n", 1),
        (b"OpenSSL 3.0.2 15 Mar 2022\n", 255),
    ]

    def test_accepted_outputs_reach_main(self):
        tools = ToolDir(self)
        for output, status in self.ACCEPTED:
            with self.subTest(output=output[:40]):
                tools.answer(output, status)
                result, stderr, _ = drive(tools.tool, ["bundle"])
                self.assertEqual(stderr, "")
                self.assertEqual(result[1], ["bundle"])

    def test_refused_outputs(self):
        tools = ToolDir(self)
        for output, status in self.REFUSED:
            with self.subTest(output=output[:40], status=status):
                tools.answer(output, status)
                result, stderr, stdin = drive(tools.tool, ["bundle"])
                self.assertEqual(result, 2)
                self.assertEqual(stderr, "OpenSSL 3 or newer is required.\n")
                self.assertEqual(stdin.tell(), 0, "standard input was read")

    def test_version_on_standard_error_only_is_refused(self):
        tools = ToolDir(self)
        tools.tool.write_text("#!/bin/sh\necho 'OpenSSL 3.0.2 15 Mar 2022' >&2\n")
        result, stderr, _ = drive(tools.tool)
        self.assertEqual((result, stderr), (2, "OpenSSL 3 or newer is required.\n"))

    def test_probe_killed_by_a_signal_is_refused(self):
        tools = ToolDir(self)
        tools.tool.write_text("#!/bin/sh\necho 'OpenSSL 3.0.2'\nkill -KILL $$\n")
        result, stderr, _ = drive(tools.tool)
        self.assertEqual((result, stderr), (2, "OpenSSL 3 or newer is required.\n"))

    def test_probe_runs_version_alone_once(self):
        tools = ToolDir(self)
        drive(tools.tool, ["bundle", "--public-key", "k"])
        self.assertEqual(tools.calls(), ["version"])


class ConfinedRunnerTest(unittest.TestCase):
    """The verifier's `subprocess` runs the trusted tool and nothing else."""

    def setUp(self):
        self.tools = ToolDir(self)
        self.namespace, _ = drive(self.tools.tool)[0]
        self.runner = self.namespace["subprocess"]

    def test_runner_has_exactly_run_pipe_and_timeout(self):
        public = {name for name in dir(self.runner) if not name.startswith("__")}
        self.assertEqual(public, {"run", "PIPE", "TimeoutExpired"})
        self.assertIs(self.runner.TimeoutExpired, subprocess.TimeoutExpired)
        self.assertEqual(self.runner.PIPE, subprocess.PIPE)
        for name in ("Popen", "call", "check_output", "getoutput", "DEVNULL"):
            self.assertFalse(hasattr(self.runner, name), name)
        with self.assertRaises(AttributeError):
            self.runner.Popen = subprocess.Popen

    def test_openssl_list_runs_the_trusted_path_with_the_same_options(self):
        self.tools.answer(b"tool output", 3)
        done = self.namespace["call_tool"]("pkey", "-pubin", "-in", "key file.pem")
        self.assertEqual(done.args, [str(self.tools.tool), "pkey", "-pubin", "-in", "key file.pem"])
        self.assertEqual((done.returncode, done.stdout, done.stderr), (3, b"tool output", b""))
        self.assertEqual(self.tools.calls()[1:], ["pkey -pubin -in key file.pem"])

    def test_other_first_elements_are_refused_and_start_nothing(self):
        marker = self.tools.path / "started"
        cases = [
            [str(self.tools.tool), "version"],
            ["OpenSSL", "version"],
            ["openssl.exe", "version"],
            [" openssl", "version"],
            ["/usr/bin/openssl", "version"],
            [b"openssl", "version"],
            ["sh", "-c", f"touch '{marker}'"],
            [],
        ]
        for argv in cases:
            with self.subTest(argv=argv):
                with self.assertRaises(ValueError) as caught:
                    self.runner.run(argv, stdout=subprocess.PIPE)
                self.assertEqual(str(caught.exception), "unexpected verifier dependency")
        with self.assertRaises(ValueError):
            self.namespace["call_other"]()
        self.assertFalse(marker.exists())
        self.assertEqual(self.tools.calls(), ["version"])

    def test_errors_of_the_standard_runner_pass_unchanged(self):
        self.tools.tool.write_text("#!/bin/sh\nexec sleep 30\n")
        with self.assertRaises(subprocess.TimeoutExpired):
            self.runner.run(["openssl", "version"], timeout=0.2)
        self.tools.tool.unlink()
        with self.assertRaises(FileNotFoundError):
            self.runner.run(["openssl", "version"])


class LoadAndCallTest(unittest.TestCase):
    """The verifier is loaded as a module of its own and its main gets the user's arguments."""

    def test_namespace_after_loading(self):
        tools = ToolDir(self)
        (namespace, _), _, stdin = drive(tools.tool)
        self.assertEqual(namespace["__name__"], "grindlewick_recipient")
        self.assertEqual(namespace["__doc__"], "Fake verifier for the bootstrap's tests.")
        self.assertEqual(namespace["main"].__code__.co_filename, "verify_bundle")
        self.assertEqual(stdin.read(), b"", "standard input was not read to its end")
        # The bootstrap adds nothing; it overwrites only `subprocess` (not on Windows).
        plain = {"__name__": "plain"}
        exec(FAKE_VERIFIER, plain)
        self.assertEqual(set(namespace), set(plain))
        self.assertIsNot(namespace["subprocess"], subprocess)
        self.assertEqual(namespace["_no_symlink_components"].__qualname__, "_no_symlink_components")

    def test_user_arguments_reach_main_unchanged(self):
        tools = ToolDir(self)
        for args in ([], ["bundle", "--public-key", "k.pem"],
                     ["-I", "-c", "--version", "", "a b", 'q"uote\\', "\u00e9t\u00e9"]):
            with self.subTest(args=args):
                (_, received), _, _ = drive(tools.tool, args)
                self.assertEqual(received, args)
                self.assertIsInstance(received, list)

    def test_main_result_is_returned_and_success_is_the_positive_answer(self):
        tools = ToolDir(self)
        cases = [
            ("return 1", 1), ("return 2", 2), ("return 0", POSITIVE_ANSWER), ("return None", POSITIVE_ANSWER),
            ("return False", POSITIVE_ANSWER), ("return True", True), ("return 0.0", 0.0),
            ("raise SystemExit(0)", POSITIVE_ANSWER), ("raise SystemExit()", POSITIVE_ANSWER),
        ]
        for body, expected in cases:
            with self.subTest(body):
                result = drive(tools.tool, source=f"def main(argv):\n    {body}\n".encode())[0]
                self.assertEqual((type(result), result), (type(expected), expected))
        # The parser's other exit requests, and others, go on as they were raised.
        for code in (2, "message", 0.0):
            with self.subTest(code=code):
                with self.assertRaises(SystemExit) as caught:
                    drive(tools.tool, source=f"def main(argv):\n    raise SystemExit({code!r})\n".encode())
                self.assertEqual(caught.exception.code, code)

    def test_failures_before_main_are_dependency_failures(self):
        cases = [
            ("text that does not compile", b"def main(argv):\n    return (\n",
             r"Verifier dependency failed: SyntaxError: "),
            ("a pattern this interpreter refuses", b"import re\nre.compile('a**')\ndef main(argv):\n    return 0\n",
             r"Verifier dependency failed: \w+: multiple repeat"),  # re.error, PatternError from 3.13
            ("a module that cannot be imported", b"import grindlewick_absent\n",
             r"Verifier dependency failed: ModuleNotFoundError: No module named 'grindlewick_absent'"),
            ("no main", b"VALUE = 1\n", r"Verifier dependency failed: KeyError: 'main'\n"),
            ("an error whose text spans lines", b"raise RuntimeError('first\\nsecond')\n",
             r"Verifier dependency failed: RuntimeError: first second\n"),
        ]
        for label, source, expected in cases:
            with self.subTest(label):
                result, stderr, _ = drive(ToolDir(self).tool, source=source)
                self.assertEqual(result, 2)
                self.assertRegex(stderr, r"\A" + expected)
                self.assertEqual(stderr.count("\n"), 1, stderr)
        # On Windows the base link check must be there to be wrapped.
        result, stderr, _ = drive(ToolDir(self).tool, source=b"def main(argv):\n    return 0\n", os_name="nt",
                                  version=PASSING_VERSION)
        self.assertEqual((result, stderr), (2, "Verifier dependency failed: KeyError: '_no_symlink_components'\n"))

    def test_source_is_decoded_by_the_rules_for_source_files(self):
        tools = ToolDir(self)
        source = (b"# -*- coding: latin-1 -*-\r\n"
                  b"WORD = '\xe9t\xe9'\r\n"
                  b"def main(argv):\r\n    return WORD\r\n")
        self.assertEqual(drive(tools.tool, source=source)[0], "\u00e9t\u00e9")


class FakeWindowsPath:
    """A path whose `lstat` reports Windows file attributes from a table, logging each call."""

    def __init__(self, chain, table, log):
        """`chain` lists the path and then its parents, nearest first."""
        self.name = chain[0]
        self.parents = [FakeWindowsPath(chain[i:], table, log) for i in range(1, len(chain))]
        self._table = table
        self._log = log

    def lstat(self):
        """Return the status with the table's attributes, or raise the table's error."""
        self._log.append(("lstat", self.name))
        entry = self._table.get(self.name, FileNotFoundError)
        if isinstance(entry, type) and issubclass(entry, BaseException):
            raise entry(self.name)
        return types.SimpleNamespace(st_file_attributes=entry, st_mode=stat.S_IFDIR)

    def __repr__(self):
        return f"FakeWindowsPath({self.name!r})"


class _LoggingList(list):
    """Stands in for the fake verifier's call list, writing into a shared log."""

    def __init__(self, log, label):
        super().__init__()
        self._log = log
        self._label = label

    def append(self, item):
        self._log.append((self._label, item))


CHAIN = ["C:\\in\\bundle\\manifest.json", "C:\\in\\bundle", "C:\\in", "C:\\"]
DIRECTORY = 0x10
ARCHIVE = 0x20
REPARSE = 0x400


class ReparsePointCheckTest(unittest.TestCase):
    """On Windows the link check also refuses reparse points, after the base check."""

    def installed_check(self, log, source=FAKE_VERIFIER):
        """Drive `run` as on Windows; return the installed check, its base check logging to `log`."""
        (namespace, _), _, _ = drive(ToolDir(self).tool, source=source, os_name="nt")
        namespace["BASE_CHECKS"] = _LoggingList(log, "base")
        return namespace["_no_symlink_components"]

    def test_check_installed_on_windows_only(self):
        tools = ToolDir(self)
        (posix_namespace, _), _, _ = drive(tools.tool)
        (nt_namespace, _), _, _ = drive(tools.tool, os_name="nt")
        self.assertEqual(posix_namespace["_no_symlink_components"].__name__, "_no_symlink_components")
        self.assertEqual(nt_namespace["_no_symlink_components"].__name__, "check_components")

    def test_chains(self):
        every = [("lstat", name) for name in CHAIN]
        cases = [
            ("plain chain", {CHAIN[0]: ARCHIVE, CHAIN[1]: DIRECTORY, CHAIN[2]: DIRECTORY,
                             CHAIN[3]: DIRECTORY}, None, every),
            ("file itself a reparse point", {CHAIN[0]: ARCHIVE | REPARSE}, "reparse", every[:1]),
            ("junction above", {CHAIN[0]: ARCHIVE, CHAIN[1]: DIRECTORY, CHAIN[2]: DIRECTORY | REPARSE},
             "reparse", every[:3]),
            ("missing components skipped", {CHAIN[2]: DIRECTORY | REPARSE}, "reparse", every[:3]),
            ("nothing exists yet", {}, None, every),
            ("other status error", {CHAIN[0]: ARCHIVE, CHAIN[1]: PermissionError}, PermissionError,
             every[:2]),
            ("root is a reparse point", {CHAIN[3]: DIRECTORY | REPARSE}, "reparse", every),
        ]
        for label, table, expected, lstats in cases:
            with self.subTest(label):
                log = []
                check = self.installed_check(log)
                path = FakeWindowsPath(CHAIN, table, log)
                if expected is None:
                    self.assertIsNone(check(path))
                elif expected == "reparse":
                    with self.assertRaises(ValueError) as caught:
                        check(path)
                    self.assertEqual(str(caught.exception), "reparse points are not accepted")
                else:
                    self.assertRaises(expected, check, path)
                # The base check runs over the whole chain first, with the path itself.
                self.assertEqual(log, [("base", path)] + lstats)

    def test_base_check_refusal_wins_and_ends_the_check(self):
        for error, expected in ((b'ValueError("symlinks are not accepted")', ValueError),
                                (b'NotADirectoryError(20, "Not a directory")', NotADirectoryError)):
            with self.subTest(error=error):
                log = []
                source = FAKE_VERIFIER.replace(b"BASE_CHECKS.append(path)",
                                               b"BASE_CHECKS.append(path); raise " + error)
                check = self.installed_check(log, source)
                table = {CHAIN[0]: ARCHIVE | REPARSE}
                with self.assertRaises(expected) as caught:
                    check(FakeWindowsPath(CHAIN, table, log))
                if expected is ValueError:
                    self.assertEqual(str(caught.exception), "symlinks are not accepted")
                self.assertEqual([entry[0] for entry in log], ["base"])


class AsLaunchedTest(unittest.TestCase):
    """The bootstrap run by a real interpreter the way the launcher starts it."""

    @classmethod
    def setUpClass(cls):
        cls.text = SCRIPT.read_text(encoding="ascii")

    def launch(self, openssl, *user_args, source=PROCESS_VERIFIER):
        """Start the interpreter with the bootstrap text and feed it the verifier."""
        return subprocess.run(
            [PYTHON, "-I", "-B", "-c", self.text, str(openssl), *user_args],
            input=source, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

    def test_text_fits_one_command_line_argument(self):
        raw = SCRIPT.read_bytes()
        self.assertTrue(raw.isascii())
        self.assertNotIn(b"\0", raw)
        self.assertLess(len(raw), 8192, "the bootstrap must stay far below the 32,767-character"
                                         " Windows command line")

    @unittest.skipUnless(REAL_OPENSSL, "no openssl tool")
    def test_statuses_and_outputs(self):
        cases = [
            ("verifier result is the status", ["5", "--public-key", "k"], 5, '["5", "--public-key", "k"]\n', ""),
            ("verifier result 1 is the status", ["1", "--public-key", "k"], 1, '["1", "--public-key", "k"]\n', ""),
            ("verifier result 0 is the positive answer", ["0", "--public-key", "k"], POSITIVE_ANSWER,
             '["0", "--public-key", "k"]\n', ""),
            ("no arguments: usage error names -c", [], 2, "",
             "usage: -c [-h] --public-key PUBLIC_KEY bundle\n"
             "-c: error: the following arguments are required: bundle, --public-key\n"),
            ("system error escaping main", ["raise", "PermissionError"], 2, "",
             "Verifier dependency failed: planted\n"),
            ("memory exhausted escaping main", ["raise", "MemoryError"], 2, "",
             "not enough memory to verify the bundle\n"),
        ]
        for label, args, status, stdout, stderr in cases:
            with self.subTest(label):
                done = self.launch(REAL_OPENSSL, *args)
                self.assertEqual((done.returncode, done.stdout.decode(), done.stderr.decode()),
                                 (status, stdout, stderr))

    @unittest.skipUnless(REAL_OPENSSL, "no openssl tool")
    def test_verifier_failing_to_load_is_one_line_and_status_2(self):
        done = self.launch(REAL_OPENSSL, "b", "--public-key", "k", source=b"import re\nre.compile(b'a**')\n")
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, b"")
        self.assertRegex(done.stderr.decode(), r"\AVerifier dependency failed: [^\n]+\n\Z")

    @unittest.skipUnless(REAL_OPENSSL, "no openssl tool")
    def test_memory_exhausted_while_loading_is_no_dependency_failure(self):
        done = self.launch(REAL_OPENSSL, "b", "--public-key", "k", source=b"raise MemoryError\n")
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (2, b"", b"not enough memory to verify the bundle\n"))

    @unittest.skipUnless(REAL_OPENSSL, "no openssl tool")
    def test_help_passes_the_handler_as_a_positive_answer(self):
        done = self.launch(REAL_OPENSSL, "-h")
        self.assertEqual(done.returncode, POSITIVE_ANSWER)
        self.assertTrue(done.stdout.decode().startswith("usage: -c [-h]"))
        self.assertIn("Fake verifier run by a real interpreter.", done.stdout.decode())
        self.assertEqual(done.stderr, b"")

    @unittest.skipUnless(REAL_OPENSSL, "no openssl tool")
    def test_other_exceptions_are_left_to_the_interpreter(self):
        done = self.launch(REAL_OPENSSL, "raise", "KeyError")
        stderr = done.stderr.decode()
        self.assertEqual(done.returncode, 1)
        self.assertIn('File "verify_bundle", line', stderr)
        self.assertTrue(stderr.endswith("KeyError: 'planted'\n"))
        self.assertNotIn("Verifier dependency failed", stderr)

    def test_nothing_of_the_probe_reaches_the_user(self):
        tools = ToolDir(self)
        tools.tool.write_text(f"#!/bin/sh\necho 'probe warning' >&2\ncat '{tools.path}/out'\n")
        cases = [
            (b"OpenSSL 1.1.1w  11 Sep 2023\n", 2, b"", b"OpenSSL 3 or newer is required.\n"),
            (b"OpenSSL 3.0.13 30 Jan 2024\n", 7, b'["7", "--public-key", "k"]\n', b""),
        ]
        for output, status, stdout, stderr in cases:
            with self.subTest(output=output):
                tools.answer(output)
                done = self.launch(tools.tool, "7", "--public-key", "k")
                self.assertEqual((done.returncode, done.stdout, done.stderr), (status, stdout, stderr))

    @unittest.skipUnless(os.name == "posix", "an ignored SIGCHLD as POSIX passes it on")
    def test_inherited_ignored_sigchld_does_not_hide_a_failed_probe(self):
        # With SIGCHLD ignored the standard runner cannot collect a child's
        # status and reports 0, so a failing tool would pass.
        tools = ToolDir(self)
        tools.answer(b"OpenSSL 3.0.13 30 Jan 2024\n", status=1)
        done = subprocess.run(
            [PYTHON, "-I", "-B", "-c", SCRIPT.read_text(encoding="ascii"), str(tools.tool),
             "7", "--public-key", "k"],
            input=PROCESS_VERIFIER, capture_output=True, timeout=60,
            preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (2, b"", b"OpenSSL 3 or newer is required.\n"))

    def test_tool_that_cannot_be_started(self):
        tools = ToolDir(self)
        not_a_program = tools.path / "not-a-program"
        not_a_program.write_text("just text\n")
        not_a_program.chmod(0o644)
        cases = [(tools.path / "missing", 2), (not_a_program, 13), (tools.path, 13)]
        for path, error_number in cases:
            with self.subTest(path=path.name):
                done = self.launch(path, "b", "--public-key", "k")
                expected = OSError(error_number, os.strerror(error_number), str(path))
                self.assertEqual((done.returncode, done.stdout, done.stderr.decode()),
                                 (2, b"", f"Verifier dependency failed: {expected}\n"))

    def test_probe_time_out_kills_the_probe(self):
        tools = ToolDir(self)
        pid_file = tools.path / "pid"
        tools.tool.write_text(f"#!/bin/sh\necho $$ > '{pid_file}'\nexec sleep 30\n")
        stderr = io.StringIO()
        fake_sys = types.SimpleNamespace(argv=["-c", str(tools.tool)], stderr=stderr,
                                         stdin=None, version_info=PASSING_VERSION)
        with mock.patch.object(bootstrap, "sys", fake_sys), \
                mock.patch.object(bootstrap, "_PROBE_SECONDS", 1):
            self.assertEqual(bootstrap._guarded_run(), 2)
        expected = subprocess.TimeoutExpired([str(tools.tool), "version"], 1)
        self.assertEqual(stderr.getvalue(), f"Verifier dependency failed: {expected}\n")
        # A probe killed before it could note its id is gone just the same.
        if pid_file.exists():
            with self.assertRaises(ProcessLookupError):
                os.kill(int(pid_file.read_text()), 0)


if __name__ == "__main__":
    unittest.main()
