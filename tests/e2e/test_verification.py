# SPDX-License-Identifier: Apache-2.0
"""End to end: verifications through the built launcher with the real interpreter and OpenSSL."""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

import bundles
from e2e_support import OPENSSL, PYTHON, REPO, SUCCESS, USAGE, StandInOpenssl, launcher, run_launcher, run_script


@unittest.skipUnless(launcher(), "the launcher is not built")
class VerificationTest(unittest.TestCase):
    """Verdicts, usage and help as the user sees them."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="grindlewick-e2e-"))
        # Blanks and characters outside ASCII must reach the verifier unchanged.
        cls.root = cls.tmp / "evidence d\u00e9p\u00f4t"
        cls.root.mkdir()
        private, cls.public = bundles.make_key(cls.root, "signer")
        other_private, cls.other_public = bundles.make_key(cls.root, "other")
        attachments = {"logs/run.txt": b"run ok\n", "notes.md": b"# notes\n"}
        cls.good = bundles.make_bundle(cls.root, key=private, attachments=attachments)
        cls.tampered = bundles.make_bundle(cls.root, key=private, attachments=attachments,
                                           name="tampered")
        (cls.tampered / "attachments" / "logs" / "run.txt").write_bytes(b"run KO\n")
        cls.extra = bundles.make_bundle(cls.root, key=private, attachments=attachments, name="extra")
        (cls.extra / "attachments" / "unlisted.txt").write_bytes(b"slipped in\n")
        cls.other_signer = bundles.make_bundle(cls.root, key=other_private, name="other-signer")
        cls.tool = StandInOpenssl(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_valid_bundle_verifies(self):
        invocations = [
            ((self.good, "--public-key", self.public), None),
            (("bundle", "--public-key=signer-public.pem"), self.root),
            (("--public-key", "signer-public.pem", "--", "bundle"), self.root),
            # A key beside the bundle, named through ".." from inside it or through it.
            (("--public-key", "../signer-public.pem", "--", "."), self.good),
            (("--public-key", "bundle/../signer-public.pem", "--", "bundle"), self.root),
        ]
        for args, cwd in invocations:
            with self.subTest(args=args):
                done = run_launcher(*args, cwd=cwd)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, SUCCESS, b""))

    def test_broken_bundles_fail_with_one_line(self):
        cases = [
            (self.tampered, self.public, "bundle file size or hash mismatch: attachments/logs/run.txt"),
            (self.extra, self.public, "missing or extra bundle files: extra attachments/unlisted.txt"),
            (self.other_signer, self.public,
             "trusted public key fingerprint mismatch: the manifest names {}, the trusted key is {}".format(
                 bundles.key_fingerprint(self.other_public), bundles.key_fingerprint(self.public))),
            (self.good, self.good / "public.pem",
             "trusted public key must be supplied from outside the bundle"),
        ]
        for bundle, key, message in cases:
            with self.subTest(message):
                done = run_launcher(bundle, "--public-key", key)
                self.assertEqual((done.returncode, done.stdout, done.stderr.decode()),
                                 (1, b"", f"FAILED: {message}\n"))

    def test_only_the_interpreter_answers_with_status_0(self):
        # A tampered bundle: the interpreter refuses it. A program in its place that ends with 0 checked
        # nothing, whether it read none, half or all of the verifier, and is no verdict.
        programs = self.tmp / "not-interpreters"
        programs.mkdir(exist_ok=True)
        size = len((REPO / "scripts" / "verify_bundle.py").read_bytes())
        for name, body in (("reads-half", f"head -c {size // 2} >/dev/null"), ("reads-all", "cat >/dev/null")):
            (programs / name).write_text(f"#!/bin/sh\n{body}\nexit 0\n")
            (programs / name).chmod(0o755)
        failed = b"FAILED: bundle file size or hash mismatch: attachments/logs/run.txt\n"
        cases = [(PYTHON, 1, failed)] + [
            (str(program), 2, f"interpreter ended without a verdict: {program}\n".encode())
            for program in ("/bin/true", programs / "reads-half", programs / "reads-all")]
        for program, status, stderr in cases:
            for json in ((), ("--json",)):
                with self.subTest(program=program, json=json):
                    environment = dict(os.environ, GRINDLEWICK_PYTHON=str(program), GRINDLEWICK_OPENSSL=str(OPENSSL))
                    done = subprocess.run([launcher(), *json, "--public-key", str(self.public), "--",
                                           str(self.tampered)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, env=environment, timeout=120)
                    self.assertEqual(done.returncode, status)
                    if status == 2 or not json:  # the interpreter's --json verdict is another test's
                        self.assertEqual((done.stdout, done.stderr), (b"", stderr))

    def test_malformed_command_lines_give_the_usage_naming_the_program(self):
        bundle, key = str(self.good), str(self.public)
        cases = [
            ([], "the following arguments are required: BUNDLE, --public-key"),
            ([bundle], "the following arguments are required: --public-key"),
            (["--public-key", key], "the following arguments are required: BUNDLE"),
            ([bundle, bundle, "--public-key", key], f"unrecognized arguments: {bundle}"),
            ([bundle, "--public-key"], "argument --public-key: expected one argument"),
            ([bundle, "--public-key", key, "--unknown"], "unrecognized arguments: --unknown"),
            ([bundle, "--public-key", key, "--version"], "unrecognized arguments: --version"),
            (["-I", bundle, "--public-key", key], "unrecognized arguments: -I"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                done = run_launcher(*args, openssl=self.tool.path)
                self.assertEqual((done.returncode, done.stdout, done.stderr.decode()),
                                 (2, b"", f"{USAGE}\ngrindlewick-verify: error: {error}\n"))
                # Nothing is verified: only the bootstrap's version probe ran.
                self.assertEqual(self.tool.commands(), ["version"])

    def test_help(self):
        for args in (["-h"], ["--help"], [str(self.good), "--public-key", str(self.public), "-h"]):
            with self.subTest(args=args):
                done = run_launcher(*args, openssl=self.tool.path)
                text = done.stdout.decode()
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertTrue(text.startswith(USAGE + "\n"), text)
                words = " ".join(text.split())
                for shown in ("Verify an evidence bundle offline", ".zip, .tar or .tar.gz", "put -- before",
                              "--explain", "--json", "GRINDLEWICK_PYTHON", "GRINDLEWICK_OPENSSL", "Exit status: 0"):
                    self.assertIn(shown, words)
                self.assertNotIn("installed main verifier", words)
                self.assertEqual(self.tool.commands(), ["version"])

    def test_bundle_named_like_an_option(self):
        # Written before the options, such a name asks for the help text; after "--" it is the bundle.
        for name in ("--help", "-h", "--he"):
            with self.subTest(name=name):
                bundle = self.root / name
                if not bundle.exists():
                    shutil.copytree(self.good, bundle)
                done = run_launcher("--public-key", "signer-public.pem", "--", name, cwd=self.root)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, SUCCESS, b""))
                done = run_launcher("--public-key", self.public, "--", bundle)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, SUCCESS, b""))
                (bundle / "attachments" / "notes.md").write_bytes(b"# NOTES\n")
                done = run_launcher("--public-key", "signer-public.pem", "--", name, cwd=self.root)
                self.assertEqual((done.returncode, done.stdout, done.stderr.decode()),
                                 (1, b"", "FAILED: bundle file size or hash mismatch: attachments/notes.md\n"))
                shutil.rmtree(bundle)
                done = run_launcher(name, "--public-key", "signer-public.pem", cwd=self.root)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertTrue(done.stdout.decode().startswith(USAGE + "\n"))

    def test_verification_runs_openssl_exactly_four_times(self):
        cases = [
            (self.good, 0, ["version", "pkey", "pkeyutl", "pkey"]),
            (self.tampered, 1, ["version", "pkey", "pkeyutl"]),
        ]
        for bundle, status, commands in cases:
            with self.subTest(bundle=bundle.name):
                done = run_launcher(bundle, "--public-key", self.public, openssl=self.tool.path)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(self.tool.commands(), commands)


def deep_report(depth):
    """A report whose nesting reaches depth levels: the report object, then arrays."""
    anchors = bundles.report_bytes().rstrip().rstrip(b"}")
    return anchors + b',"deep":' + b"[" * (depth - 1) + b"]" * (depth - 1) + b"}\n"


@unittest.skipUnless(launcher(), "the launcher is not built")
class NestingLimitTest(unittest.TestCase):
    """A report's nesting gets one answer from the producer, the launcher and the script by itself."""

    def test_same_answer_in_every_mode(self):
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="grindlewick-e2e-"))
        self.addCleanup(shutil.rmtree, tmp)
        private, public = bundles.make_key(tmp, "signer")
        bundle = bundles.make_bundle(tmp, key=private, report=deep_report(512))
        with self.assertRaisesRegex(ValueError, "^report is not accepted: invalid or excessively nested UTF-8 JSON$"):
            bundles.make_bundle(tmp, key=private, report=deep_report(513), name="refused")
        self.assertFalse((tmp / "refused").exists())
        refusal = b"FAILED: invalid or excessively nested UTF-8 JSON\n"
        for depth, status, stdout, stderr in [(512, 0, SUCCESS, b""), (513, 1, b"", refusal),
                                              (988, 1, b"", refusal)]:
            bundles.update_file(bundle, "report.json", deep_report(depth), private)
            for label, run in [("launcher", lambda: run_launcher(bundle, "--public-key", public)),
                               ("by itself", lambda: run_script(bundle, "--public-key", public))]:
                with self.subTest(depth=depth, runner=label):
                    done = run()
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (status, stdout, stderr))


@unittest.skipUnless(launcher() and os.name == "posix", "the launcher is not built, or no POSIX links")
class TemporaryLocationTest(unittest.TestCase):
    """A TMPDIR reached through a link serves the producer, the launcher and the script by itself."""

    def test_temporary_location_through_a_link(self):
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="grindlewick-e2e-")).resolve()
        self.addCleanup(shutil.rmtree, tmp)
        private, public = bundles.make_key(tmp, "signer")
        (tmp / "report.json").write_bytes(bundles.report_bytes())
        real = tmp / "real"
        real.mkdir()
        (tmp / "link").symlink_to(real)
        environment = dict(os.environ, TMPDIR=str(tmp / "link"), GRINDLEWICK_OPENSSL=OPENSSL)
        made = subprocess.run([PYTHON, "-B", str(REPO / "tools" / "make_bundle.py"), "--private-key", str(private),
                               "--report", str(tmp / "report.json"), str(tmp / "bundle")],
                              stdin=subprocess.DEVNULL, capture_output=True, env=environment, timeout=120)
        self.assertEqual((made.returncode, made.stderr), (0, b""))
        with mock.patch.dict(os.environ, TMPDIR=str(tmp / "link")):
            for label, run in [("launcher", run_launcher), ("by itself", run_script)]:
                with self.subTest(label):
                    done = run(tmp / "bundle", "--public-key", public)
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (0, SUCCESS, b""))
        self.assertEqual(os.listdir(real), [])


@unittest.skipUnless(launcher(), "the launcher is not built")
class ExampleBundleTest(unittest.TestCase):
    """The README's quick-start command: the example bundle verifies through the launcher."""

    def test_example_bundle_verifies(self):
        repo = pathlib.Path(__file__).resolve().parents[2]
        done = run_launcher("examples/bundle", "--public-key", "examples/trusted-public.pem", cwd=repo)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, SUCCESS, b""))


def run_bootstrap(*args):
    """Run the bootstrap as the launcher starts it, the verifier text on its standard input; return the run."""
    return subprocess.run([PYTHON, "-I", "-B", "-c", (REPO / "scripts" / "bootstrap.py").read_text(encoding="ascii"),
                           OPENSSL, *map(str, args)], input=(REPO / "scripts" / "verify_bundle.py").read_bytes(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


@unittest.skipUnless(launcher(), "the launcher is not built")
class EveryShapeInEveryModeTest(unittest.TestCase):
    """Directory, ZIP and .tar.gz bundles, as text and as --json, verify however the verifier is loaded."""

    # The launcher and the bootstrap compile the archive readers and the --json verdict only when a run needs
    # them; so does the script run by itself.

    def test_every_shape_verifies(self):
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="grindlewick-e2e-shapes-"))
        self.addCleanup(shutil.rmtree, tmp)
        private, public = bundles.make_key(tmp)
        made = {name: bundles.make_bundle(tmp, key=private, attachments={"notes.md": b"# notes\n"}, name=name)
                for name in ("bundle", "bundle.zip", "bundle.tar.gz")}
        cases = [
            ("bundle", [], None),
            ("bundle.zip", [], None),
            ("bundle.tar.gz", [], None),
            ("bundle", ["--json"], None),
            ("bundle.zip", ["--json"], "zip"),
        ]
        modes = [("launcher", run_launcher, 0), ("by itself", run_script, 0), ("bootstrap", run_bootstrap, 213)]
        for name, options, archive in cases:
            for mode, run, status in modes:
                with self.subTest(name, options=options, mode=mode):
                    done = run(made[name], "--public-key", public, *options)
                    self.assertEqual((done.returncode, done.stderr), (status, b""))
                    if not options:
                        self.assertEqual(done.stdout, SUCCESS)
                        continue
                    verdict = json.loads(done.stdout)
                    self.assertEqual((verdict["verified"], verdict["bundle"], verdict.get("archive")),
                                     (True, str(made[name]), archive))


if __name__ == "__main__":
    unittest.main()
