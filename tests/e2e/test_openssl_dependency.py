# SPDX-License-Identifier: Apache-2.0
"""End to end: the OpenSSL version probe, unusable tools and the confinement of tool runs."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

import bundles
from e2e_support import PYTHON, REPO, SUCCESS, StandInOpenssl, launcher, run_launcher

REFUSAL = b"OpenSSL 3 or newer is required.\n"


@unittest.skipUnless(launcher(), "the launcher is not built")
class OpensslThroughLauncherTest(unittest.TestCase):
    """What the launcher's user sees for each kind of OpenSSL tool."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="grindlewick-e2e-"))
        private, cls.public = bundles.make_key(cls.tmp, "signer")
        cls.bundle = bundles.make_bundle(cls.tmp, key=private)
        cls.tool = StandInOpenssl(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def verify_with(self, openssl):
        """Verify the shared bundle through the launcher with the given tool."""
        return run_launcher(self.bundle, "--public-key", self.public, openssl=openssl)

    def test_accepted_versions_verify(self):
        for output in (b"OpenSSL 3.0.2 15 Mar 2022 (Library: OpenSSL 3.0.2 15 Mar 2022)\n",
                       b"OpenSSL 3.5.0 8 Apr 2025 (Library: OpenSSL 3.5.0 8 Apr 2025)\n",
                       b"OpenSSL 10.1.0 1 Jan 2040\n"):
            with self.subTest(output=output):
                self.tool.answer(output)
                done = self.verify_with(self.tool.path)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, SUCCESS, b""))
                self.assertEqual(self.tool.commands(), ["version", "pkey", "pkeyutl", "pkey"])

    def test_refused_versions(self):
        cases = [
            (b"OpenSSL 1.1.1w  11 Sep 2023\n", 0),
            (b"LibreSSL 3.8.2\n", 0),
            (b"\nOpenSSL 3.0.2 15 Mar 2022\n", 0),
            (b"WARNING: can't open config file: /usr/local/ssl/openssl.cnf\nOpenSSL 3.0.2\n", 0),
            (b"OpenSSL 3.0.2 15 Mar 2022\n", 1),
        ]
        for output, status in cases:
            with self.subTest(output=output, status=status):
                self.tool.answer(output, status)
                done = self.verify_with(self.tool.path)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (2, b"", REFUSAL))
                self.assertEqual(self.tool.commands(), ["version"])

    def test_tool_that_cannot_be_started(self):
        not_executable = self.tmp / "openssl-text"
        not_executable.write_text("OpenSSL 3.0.2\n")
        not_executable.chmod(0o644)
        no_program = self.tmp / "openssl-garbage"
        no_program.write_bytes(b"\x00\x01 not a program of this system\n")
        no_program.chmod(0o755)
        for path, error_number in ((not_executable, 13), (no_program, 8)):
            with self.subTest(path=path.name):
                done = self.verify_with(path)
                expected = OSError(error_number, os.strerror(error_number), str(path))
                self.assertEqual((done.returncode, done.stdout, done.stderr.decode()),
                                 (2, b"", f"Verifier dependency failed: {expected}\n"))


class ConfinementTest(unittest.TestCase):
    """The real verifier under the real bootstrap can run the trusted tool only."""

    def test_verifier_asking_for_another_program_fails_the_verification(self):
        # The launcher runs only the verifier it was built with, so this runs the
        # bootstrap the way the launcher does, with a verifier whose tool runs ask
        # for "OpenSSL" instead of "openssl".
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="grindlewick-e2e-"))
        self.addCleanup(shutil.rmtree, tmp)
        private, public = bundles.make_key(tmp, "signer")
        bundle = bundles.make_bundle(tmp, key=private)
        tool = StandInOpenssl(tmp)
        verifier = (REPO / "scripts" / "verify_bundle.py").read_bytes()
        request = b'["openssl", *arguments]'
        self.assertEqual(verifier.count(request), 1, "the verifier's tool request changed form")
        bootstrap = (REPO / "scripts" / "bootstrap.py").read_text(encoding="ascii")
        for source, status, stderr, commands in (
                # 213: the bootstrap's positive answer, which the launcher turns into 0.
                (verifier, 213, b"", ["version", "pkey", "pkeyutl", "pkey"]),
                (verifier.replace(request, b'["OpenSSL", *arguments]'), 1,
                 b"FAILED: unexpected verifier dependency\n", ["version"])):
            with self.subTest(status=status):
                done = subprocess.run(
                    [PYTHON, "-I", "-B", "-c", bootstrap, str(tool.path), str(bundle),
                     "--public-key", str(public)],
                    input=source, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                self.assertEqual((done.returncode, done.stderr), (status, stderr))
                self.assertEqual(tool.commands(), commands)


if __name__ == "__main__":
    unittest.main()
