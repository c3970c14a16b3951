# SPDX-License-Identifier: Apache-2.0
"""End to end: --json through the built launcher; what ends with status 2 stays text on standard error."""

import json
import os
import pathlib
import shutil
import tempfile
import unittest

import bundles
import json_schemas
from e2e_support import USAGE, StandInOpenssl, launcher, run_launcher


def dumps(value):
    """The one form of a --json line, written independently of the scripts."""
    return (json.dumps(value, sort_keys=True, ensure_ascii=True, separators=(",", ":")) + "\n").encode("ascii")


@unittest.skipUnless(launcher(), "the launcher is not built")
class JsonThroughLauncherTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="grindlewick-e2e-"))
        # Characters outside ASCII reach the verdict as escapes.
        cls.root = cls.tmp / "d\u00e9p\u00f4t"
        cls.root.mkdir()
        private, cls.public = bundles.make_key(cls.root, "signer")
        cls.good = bundles.make_bundle(cls.root, key=private, attachments={"run.txt": b"run ok\n"})
        cls.tampered = bundles.make_bundle(cls.root, key=private, attachments={"run.txt": b"run ok\n"},
                                           name="tampered")
        (cls.tampered / "attachments" / "run.txt").write_bytes(b"run KO\n")
        cls.tool = StandInOpenssl(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_version_line_is_the_one_the_verifier_prints(self):
        done = run_launcher("--version")
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout.decode().splitlines()[0], bundles.verifier().VERSION_LINE)

    def test_verdicts(self):
        done = run_launcher(self.good, "--public-key", self.public, "--json")
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        verdict = json.loads(done.stdout)
        self.assertEqual(done.stdout, dumps(verdict))
        self.assertIn(b"/d\\u00e9p\\u00f4t/bundle\"", done.stdout)
        self.assertEqual((verdict["verified"], verdict["bundle"], verdict["verifier"]),
                         (True, str(self.good), run_launcher("--version").stdout.decode().splitlines()[0]))
        self.assertEqual([record["path"] for record in verdict["files"]],
                         ["attachments/run.txt", "public.pem", "report.json"])
        self.assertEqual(verdict["signer"], {"public_key_sha256": bundles.key_fingerprint(self.public)})

        failed = run_launcher(self.tampered, "--public-key", self.public, "--json")
        self.assertEqual((failed.returncode, failed.stdout, failed.stderr), (1, dumps({
            "format": 1, "verified": False, "bundle": str(self.tampered),
            "failure": "bundle file size or hash mismatch: attachments/run.txt", "check": "listed-file",
            "path": "attachments/run.txt"}), b""))

        if json_schemas.validating_interpreter() is None:
            self.skipTest(json_schemas.MISSING)
        self.assertEqual(json_schemas.schema_errors(json_schemas.VERDICT_SCHEMA, [done.stdout, failed.stdout]),
                         [[], []])

    def test_what_ends_with_status_2_stays_text(self):
        good = (self.good, "--public-key", self.public)
        not_executable = self.tmp / "openssl-text"
        not_executable.write_text("OpenSSL 3.0.2\n")
        not_executable.chmod(0o644)
        cases = [
            ("usage error", ("--json", "--public-key", self.public), self.tool.path,
             f"{USAGE}\ngrindlewick-verify: error: the following arguments are required: BUNDLE\n"),
            ("launcher refusal", good + ("--json",), "relative/openssl",
             "GRINDLEWICK_OPENSSL must identify an absolute executable path\n"),
            ("bootstrap gate", good + ("--json",), self.tool.path, "OpenSSL 3 or newer is required.\n"),
            ("dependency failure", good + ("--json",), not_executable,
             f"Verifier dependency failed: {OSError(13, os.strerror(13), str(not_executable))}\n"),
        ]
        for label, args, openssl, stderr in cases:
            with self.subTest(label):
                self.tool.answer(b"OpenSSL 1.1.1w  11 Sep 2023\n" if label == "bootstrap gate" else
                                 b"OpenSSL 3.0.2 15 Mar 2022\n")
                done = run_launcher(*args, openssl=openssl)
                self.assertEqual((done.returncode, done.stdout, done.stderr.decode()), (2, b"", stderr))
        shown = run_launcher("--json", "--help", openssl=self.tool.path)
        self.assertEqual((shown.returncode, shown.stderr), (0, b""))
        self.assertTrue(shown.stdout.decode().startswith(USAGE + "\n"))
        self.assertIn("--json", shown.stdout.decode().split("\n\n", 2)[2])
        self.tool.commands()


if __name__ == "__main__":
    unittest.main()
