# SPDX-License-Identifier: Apache-2.0
"""An interpreter older than 3.8 is refused with status 2 before anything is verified, in every mode."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

REPO = pathlib.Path(__file__).resolve().parents[2]
OLD_PYTHON = os.environ.get("GRINDLEWICK_OLD_PYTHON")
LAUNCHER = os.environ.get("GRINDLEWICK_LAUNCHER")
REFUSAL = (2, b"", b"Python 3.8 or newer is required.\n")


@unittest.skipUnless(OLD_PYTHON, "set GRINDLEWICK_OLD_PYTHON to an interpreter older than 3.8")
class OldInterpreterTest(unittest.TestCase):
    def test_refused_by_itself_by_the_bootstrap_and_through_the_launcher(self):
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="grindlewick-old-"))
        self.addCleanup(shutil.rmtree, tmp)
        # A stand-in tool that only notes that it ran: the refusal comes before any tool run.
        calls = tmp / "calls"
        tool = tmp / "openssl"
        tool.write_text(f"#!/bin/sh\necho \"$1\" >> '{calls}'\nexit 1\n")
        tool.chmod(0o755)
        arguments = [str(REPO / "examples" / "bundle"), "--public-key", str(REPO / "examples" / "trusted-public.pem")]
        verifier = REPO / "scripts" / "verify_bundle.py"
        runs = [
            ("by itself", [OLD_PYTHON, "-B", str(verifier), *arguments], None, None),
            ("the bootstrap as launched",
             [OLD_PYTHON, "-I", "-B", "-c", (REPO / "scripts" / "bootstrap.py").read_text(encoding="ascii"),
              str(tool), *arguments], verifier.read_bytes(), None),
        ]
        if LAUNCHER:
            runs.append(("the launcher", [LAUNCHER, *arguments], None,
                         dict(os.environ, GRINDLEWICK_PYTHON=OLD_PYTHON, GRINDLEWICK_OPENSSL=str(tool))))
        for label, argv, stdin, environment in runs:
            with self.subTest(label):
                done = subprocess.run(argv, input=stdin if stdin is not None else b"", stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=environment, cwd=str(tmp), timeout=60)
                self.assertEqual((done.returncode, done.stdout, done.stderr), REFUSAL)
                self.assertFalse(calls.exists(), "a tool ran")


if __name__ == "__main__":
    unittest.main()
