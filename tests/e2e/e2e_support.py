# SPDX-License-Identifier: Apache-2.0
"""Shared pieces of the end-to-end tests: the built launcher, the real tools, stand-in OpenSSL tools."""

import os
import pathlib
import shlex
import subprocess
import sys

import bundles

REPO = pathlib.Path(__file__).resolve().parents[2]
PYTHON = os.environ.get("GRINDLEWICK_PYTHON") or os.path.realpath(sys.executable)
OPENSSL = bundles.openssl()
SUCCESS = (b"VERIFIED: Ed25519 signature, exact inventory, file hashes and report anchors.\n"
           b"Report assertion/dependency semantics and execution truth are not established"
           b" by this standalone verifier.\n")
# As argparse folds it at its default width of 80 columns (COLUMNS unset, output not a terminal).
USAGE = ("usage: grindlewick-verify [-h] --public-key KEY [--json] [--explain]\n"
         "                          [--extract DIR]\n"
         "                          BUNDLE")


def launcher():
    """Path of the built launcher: GRINDLEWICK_LAUNCHER, else the build directory's, or None."""
    named = os.environ.get("GRINDLEWICK_LAUNCHER")
    if named:
        return named
    build = pathlib.Path(os.environ.get("GRINDLEWICK_BUILD_DIR") or REPO / "build")
    candidate = build / "grindlewick-verify"
    return str(candidate) if candidate.is_file() else None


def run_launcher(*args, openssl=OPENSSL, cwd=None):
    """Run the launcher with the real interpreter and the given OpenSSL; return the finished run."""
    environment = dict(os.environ, GRINDLEWICK_PYTHON=PYTHON, GRINDLEWICK_OPENSSL=str(openssl))
    return subprocess.run([launcher(), *map(str, args)], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
                          cwd=cwd, timeout=120)


def run_script(*args, openssl=OPENSSL, cwd=None):
    """Run the verifier script by itself with the real interpreter, OpenSSL found on PATH; return the run."""
    environment = dict(os.environ, PATH=os.path.dirname(str(openssl)) + os.pathsep + os.environ.get("PATH", ""))
    return subprocess.run([PYTHON, "-B", str(REPO / "scripts" / "verify_bundle.py"), *map(str, args)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=environment, cwd=cwd, timeout=120)


class StandInOpenssl:
    """A shell script to give as GRINDLEWICK_OPENSSL that logs every call.

    `version` prints the chosen output and ends with the chosen status when one
    is set (see `answer`); every other command goes to the real tool.
    """

    def __init__(self, directory, name="openssl"):
        """Write the script into directory."""
        directory = pathlib.Path(directory)
        self.path = directory / name
        self._log = directory / f"{name}.calls"
        self._output = directory / f"{name}.version"
        self._status = directory / f"{name}.status"
        self.path.write_text(
            "#!/bin/sh\n"
            f'printf "%s\\n" "$*" >> {shlex.quote(str(self._log))}\n'
            f'if [ "$1" = version ] && [ -f {shlex.quote(str(self._output))} ]; then\n'
            f"  cat {shlex.quote(str(self._output))}\n"
            f"  exit $(cat {shlex.quote(str(self._status))})\n"
            "fi\n"
            f"exec {shlex.quote(OPENSSL)} \"$@\"\n")
        self.path.chmod(0o755)

    def answer(self, output, status=0):
        """Make `version` print output (bytes) and end with status."""
        self._output.write_bytes(output)
        self._status.write_text(str(status))

    def commands(self):
        """Return the first argument of every call so far, and forget them."""
        if not self._log.exists():
            return []
        calls = [line.split(" ")[0] for line in self._log.read_text().splitlines()]
        self._log.unlink()
        return calls
