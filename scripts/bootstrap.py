# SPDX-License-Identifier: Apache-2.0
"""Runs the embedded verifier under the launcher, confined to the trusted OpenSSL."""

import os
import re
import signal
import subprocess
import sys

_NAMESPACE_NAME = "grindlewick_recipient"
_VERIFIER_FILE_NAME = "verify_bundle"
_PROBE_SECONDS = 15
_FILE_ATTRIBUTE_REPARSE_POINT = 0x400
_OPENSSL_VERSION = re.compile(rb"OpenSSL ([0-9]+)\.")
_OLDEST_PYTHON = (3, 8)
# The interpreter's exit code when the verifier returned 0 or showed its help. No ordinary program ends with
# it, and the launcher turns it back into 0: a program run in the interpreter's place that ignores its input
# and ends with 0 gives no positive answer.
_POSITIVE_ANSWER = 213
# The verifier's marker lines: around a section compiled when used, and the banners where its parts begin.
_SECTION_MARKER = re.compile(b"\n# (>>>|<<<|===)([^\n]*)")
_SECTION_OPENING = b" compiled when used: "


class _ConfinedRunner:
    """The verifier's only way to start a program: the trusted OpenSSL."""

    # It takes the place of the verifier's module name `subprocess`, of which the verifier uses exactly
    # these three names; the verifier run by itself puts a runner of the same shape there.

    __slots__ = ("run", "PIPE", "TimeoutExpired")

    def __init__(self, approved_run):
        """Hold the approved runner and the standard runner's constants."""
        self.run = approved_run
        self.PIPE = subprocess.PIPE
        self.TimeoutExpired = subprocess.TimeoutExpired


def _openssl_accepted(completed):
    """Tell whether a finished `openssl version` run reports major version 3 or newer."""
    # The verifier run by itself has its own copy (_openssl_3_or_newer): the scripts never import each other.
    if completed.returncode != 0:
        return False
    match = _OPENSSL_VERSION.match(completed.stdout)
    if match is None:
        return False
    # Compare the digits without int(), which refuses very long digit runs.
    major = match.group(1).lstrip(b"0")
    return len(major) > 1 or major >= b"3"


def _approved_runner(openssl):
    """Make the runner that starts only `openssl`, as the trusted tool path."""

    def approved_run(argv, **options):
        """Run an OpenSSL command list through the standard runner, nothing else."""
        argv = list(argv)
        if argv[:1] != ["openssl"]:
            raise ValueError("unexpected verifier dependency")
        return subprocess.run([openssl] + argv[1:], **options)

    return approved_run


def _reparse_point_check(historical_check):
    """Make the link check that also refuses every reparse point on the chain."""

    def check_components(path):
        """Refuse links through the base check, then any reparse point on the path."""
        historical_check(path)
        for component in (path, *path.parents):
            try:
                status = component.lstat()
            except FileNotFoundError:
                continue
            if status.st_file_attributes & _FILE_ATTRIBUTE_REPARSE_POINT:
                raise ValueError("reparse points are not accepted")

    return check_components


def _split_sections(source):
    """Cut the verifier at its banners and markers: the pieces to compile now, and each section's."""
    # The verifier run by itself has its own copy (_split_sections): the scripts never import each other.
    kept, sections, opened, start, lines = [], {}, None, 0, 0
    for marker in _SECTION_MARKER.finditer(source):
        kind, label = marker.group(1), marker.group(2).rstrip(b"\r")
        if kind == b">>>":
            if opened is not None or not label.startswith(_SECTION_OPENING) or label == _SECTION_OPENING:
                raise ValueError("unbalanced section markers")
            end, following = marker.start() + 1, label[len(_SECTION_OPENING):]
        elif kind == b"<<<":
            if opened is None or label != b" " + opened:
                raise ValueError("unbalanced section markers")
            end, following = marker.end(), None
        else:  # a banner
            end, following = marker.start() + 1, opened
        pieces = kept if opened is None else sections.setdefault(opened.decode("ascii"), [])
        pieces.append(b"\n" * lines + source[start:end])
        lines += source.count(b"\n", start, end)
        opened, start = following, end
    if opened is not None:
        raise ValueError("unbalanced section markers")
    kept.append(b"\n" * lines + source[start:])
    return kept, sections


def _one_line(error):
    """Name an error and give its text on one line."""
    return " ".join((type(error).__name__ + ": " + str(error)).splitlines())


def run():
    """Gate the interpreter and OpenSSL, load the verifier and call its main."""
    if os.name == "nt" and tuple(sys.version_info[:2]) < (3, 13):
        print("Windows requires Python 3.13 or newer for os.fchmod.", file=sys.stderr)
        return 2
    # This text still compiles on older interpreters, so that they are refused here rather than half-used.
    if tuple(sys.version_info[:2]) < _OLDEST_PYTHON:
        print("Python 3.8 or newer is required.", file=sys.stderr)
        return 2
    openssl = sys.argv[1]
    probe = subprocess.run([openssl, "version"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=_PROBE_SECONDS)
    if not _openssl_accepted(probe):
        print("OpenSSL 3 or newer is required.", file=sys.stderr)
        return 2
    runner = _ConfinedRunner(_approved_runner(openssl))
    namespace = {"__name__": _NAMESPACE_NAME}
    source = sys.stdin.buffer.read()
    # Whatever goes wrong before main runs is this interpreter failing the verifier, never a verdict on
    # the bundle: status 2 and one line, not a traceback with the status of a failed verification.
    try:
        pieces, sections = _split_sections(source)
        source = None
        for piece in pieces:
            exec(compile(piece, _VERIFIER_FILE_NAME, "exec"), namespace)
        pieces = piece = None
        if sections:
            namespace["_DEFERRED_SECTIONS"].update(sections)
        namespace["subprocess"] = runner
        if os.name == "nt":
            historical_check = namespace["_no_symlink_components"]
            namespace["_no_symlink_components"] = _reparse_point_check(historical_check)
        main = namespace["main"]
    except MemoryError:
        raise  # not the verifier failing: see _guarded_run
    except Exception as error:
        print("Verifier dependency failed: " + _one_line(error), file=sys.stderr)
        return 2
    # Always a list: the parser must never read the interpreter's own arguments (the OpenSSL path first).
    try:
        status = main(sys.argv[2:])
    except SystemExit as request:
        # The argument parser's: its help shown is an answer as a verification is; the rest pass on.
        if not _succeeded(request.code):
            raise
        status = 0
    return _POSITIVE_ANSWER if _succeeded(status) else status


def _succeeded(status):
    """Tell whether a result or exit request would end the interpreter with 0."""
    return status is None or (isinstance(status, int) and status == 0)


def _guarded_run():
    """Run, reporting an escaped system error, probe time-out or exhausted memory as one line."""
    try:
        return run()
    except (OSError, subprocess.TimeoutExpired) as error:
        print("Verifier dependency failed: " + str(error), file=sys.stderr)
        return 2
    except MemoryError:
        pass
    # Out of the handler: the error, its traceback and what was half built are dropped before printing.
    print("not enough memory to verify the bundle", file=sys.stderr)
    return 2


def _reap_children_normally():
    """Undo an inherited ignored SIGCHLD, under which every tool run would read as a success."""
    # With SIGCHLD ignored the system reaps each child by itself, and the wait for openssl then finds no
    # status and reports 0. The verifier run by itself does the same; each script runs without the other.
    if hasattr(signal, "SIGCHLD"):
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)


if __name__ == "__main__":
    _reap_children_normally()
    sys.exit(_guarded_run())
