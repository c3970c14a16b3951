#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Grindlewick recipient verifier: checks a signed evidence bundle against a key you trust.

Python standard library and the OpenSSL tool only; nothing is written and nothing is fetched.
"""

import re
import sys

# The marker lines around a section that is compiled only when a run first needs it, and the banner lines
# that open the file's parts, each compiled apart from the text before it.
_SECTION_MARKER = re.compile(b"\n# (>>>|<<<|===)([^\n]*)")
_SECTION_OPENING = b" compiled when used: "
_DEFERRED_SECTIONS = {}  # a section's name -> its pieces' texts, filled by a loader that left them out


def _split_sections(source):
    """Cut this file's text at its banners and section markers: the pieces to compile at load, and each
    section's pieces by name; each piece stands after as many newlines as lines stand before it in the file."""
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
        else:  # a banner: a new piece of whatever the text before it belongs to
            end, following = marker.start() + 1, opened
        pieces = kept if opened is None else sections.setdefault(opened.decode("ascii"), [])
        pieces.append(b"\n" * lines + source[start:end])
        lines += source.count(b"\n", start, end)
        opened, start = following, end
    if opened is not None:
        raise ValueError("unbalanced section markers")
    kept.append(b"\n" * lines + source[start:])
    return kept, sections


def _load_section(name):
    """Define a section's names that the loader left out, once; after a whole load this does nothing."""
    # Under the same file name as the rest, and at the file's own line numbers.
    for piece in _DEFERRED_SECTIONS.pop(name, ()):
        exec(compile(piece, _load_section.__code__.co_filename, "exec"), globals())


if __name__ == "__main__":
    # Running by itself. An interpreter older than 3.8 is refused before anything else here runs (this
    # text still compiles there, so that it can say so). Then the text runs once more, into a namespace
    # of its own, so that a failure while it loads ends as a failed dependency with status 2, never as a
    # traceback with the status of a failed verification.
    if sys.version_info[:2] < (3, 8):
        sys.stderr.write("Python 3.8 or newer is required.\n")
        sys.exit(2)
    _namespace = {"__name__": "grindlewick_standalone", "__file__": __file__}
    _entry = None
    try:
        with open(__file__, "rb") as _handle:
            _pieces, _sections = _split_sections(_handle.read())
        for _piece in _pieces:
            exec(compile(_piece, __file__, "exec"), _namespace)
        _namespace["_DEFERRED_SECTIONS"].update(_sections)
        _pieces = _piece = _sections = None
        _entry = _namespace["_run_standalone"]
    except MemoryError:
        pass  # reported below, once the error and what was half loaded are gone
    except Exception as _error:
        sys.stderr.write("Verifier dependency failed: "
                         + " ".join((type(_error).__name__ + ": " + str(_error)).splitlines()) + "\n")
        sys.exit(2)
    if _entry is None:
        _namespace = None
        sys.stderr.write("not enough memory to verify the bundle\n")
        sys.exit(2)
    sys.exit(_entry())

import argparse
import base64
import binascii
import bisect
import collections
import contextlib
import errno
import hashlib
import itertools
import json
import mmap
import operator
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import types
import unicodedata
from pathlib import Path

# Reading order. `main` parses the command line and runs `_verify_cryptographic`, which checks, in this
# order and stopping at the first failure: both paths for links; the trusted key lies outside the bundle;
# the key converts to its DER form; the bundle opens as a directory (`_Tree`) or, when it is one file, as
# an archive that is listed and its structure checked (`_Archive`); manifest.json reads as strict JSON
# (`_json`), has the manifest's shape (`_manifest_shape`) and its canonical bytes, and names the trusted
# key; the directory or archive holds exactly the listed files (`_inventory`, `_Archive.inventory`);
# signature.base64 has its one form and verifies over the signed message (`_signature`); each listed file
# has its size and digest and holds no private key (`_check_listed_file`, `_PrivateKeyScan`); public.pem
# holds the trusted key; the report repeats the manifest's anchors. A failure is a `_Refusal` that carries
# the check that raised it and the entry at fault; with --explain, `_explain` then compares the rest of the
# bundle with its manifest in the tree the verification opened.
# The parts below follow the same order as the layers they build: JSON, file access, archives,
# OpenSSL, the bundle format, the key scan, the pipeline, and last the entry that runs this file by itself.
#
# Sections compiled when used. What only some runs need stands between a line that reads
# "# >>> compiled when used: NAME" and one that reads "# <<< NAME": the archive readers ("archive", in two
# pieces around `_open_bundle`, which a directory needs), the extraction ("extraction"), the --json verdict
# ("json-verdict") and the explanation ("explanation"). The loaders (the bootstrap, for the text it
# receives, and the entry at the top of this file when it runs by itself) compile the text with those lines
# left empty, so every other line keeps its number, and keep each section's text (`_split_sections`). Where
# a run first needs a section it calls `_load_section(NAME)`, which compiles that text at its own lines into
# this namespace, once: `_open_bundle` for a bundle that is no directory, `_verify_and_print` for --extract,
# --json and --explain. Loaded whole, as the producer and the tests load it, every section is there at once
# and `_load_section` does nothing. So a section only defines names; code outside
# it reaches them only after that call; what only it uses is imported within it. Markers that do not pair
# up fail the load.
#
# Parts compiled apart. Each part of the file opens with a banner line, "# === TITLE". The loaders cut the
# text there as well and compile each piece by itself, in order, into the one namespace, at its own lines:
# the compiler's working memory is then that of one part, never of the whole file, and a run's peak
# memory falls with it. So a banner stands only between two top-level statements.
#
# Two module names are seams that are replaced at run time, which is why every function looks them up
# when it runs and none keeps a copy:
# - `subprocess`: the only way to a program, through `subprocess.run`, `subprocess.PIPE` and
#   `subprocess.TimeoutExpired`, always for a list that begins with "openssl". Under the launcher the
#   bootstrap replaces it with a runner of the same three names that starts only the trusted OpenSSL;
#   run by itself, `_run_standalone` replaces it with one that starts only the openssl found on the
#   absolute entries of PATH. The standard module itself is never used to start a program.
# - `_no_symlink_components`: the link check. On Windows the bootstrap, or run by itself
#   `_run_standalone`, wraps it in one that also refuses every reparse point.
#
# The producer (tools/make_bundle.py) loads this file and builds bundles with these of its names, so a
# change to any of them touches the producer too: VERSION_LINE, SCHEMA, SIGNING_DOMAIN, DOMAIN, ALGORITHM,
# PLATFORM_KIND, PLATFORM_ATTACHMENT, the MAX_* limits, OPENSSL_SECONDS, the bundle's file names below,
# `_ED25519_DER_PREFIX`, `_json`, `_canonical`, `_require_canonical`, `_manifest_shape`, `_safe_name`,
# `_is_digest`, `_holds_private_key`, `_public_der`, `_verify_cryptographic`, `_search_openssl`,
# `_standalone_runner`, `_version_checked_runner`, `_openssl_3_or_newer`, `_OldOpenSSL`, `_SignalGuard`
# and `_Interrupted`; its archives with the formats' descriptions: the ZIP records and their magic
# (`_ZIP_LOCAL_RECORD`, `_ZIP_CENTRAL_RECORD`, `_ZIP_END_RECORD`, `_ZIP_LOCAL`, `_ZIP_CENTRAL`, `_ZIP_END`),
# `_TAR_FIELDS`, `_TAR_BLOCK`, `_TAR_RECORD` and `_TAR_MAGICS`. The bundle fuzzer reads archives with these too.

VERSION_LINE = "Grindlewick recipient verifier preview for v1.6.0"
JSON_FORMAT = 1  # the "format" of the --json verdict; raised when a member changes meaning or goes away
SCHEMA = "https://grindlewick.dev/schemas/evidence-bundle-v1"
SIGNING_DOMAIN = b"Grindlewick:EvidenceBundle:Ed25519:v1\n"
MAX_FILE_BYTES = 64 * 1024 * 1024
MAX_REPORT_BYTES = 16 * 1024 * 1024
MAX_TOTAL_BYTES = 256 * 1024 * 1024
MAX_MANIFEST_BYTES = 1024 * 1024
MAX_KEY_BYTES = 64 * 1024
MAX_FILES = 1024
MAX_SIGNATURE_BYTES = 128
MAX_PATH_CHARACTERS = 512
MAX_PATH_SEGMENTS = 16
# Members of a bundle archive: its files, the directories on their paths, a top-level directory and a "./" root.
MAX_ARCHIVE_MEMBERS = (MAX_FILES + 2) * MAX_PATH_SEGMENTS + 2
MAX_ARCHIVE_EXTENSION_BYTES = 64 * 1024  # one pax header or GNU long name
OPENSSL_SECONDS = 15
READ_PIECE_BYTES = 1024 * 1024
MAX_JSON_DEPTH = 512  # levels of arrays and objects, the same on every interpreter and at any stack depth
DOMAIN = "Grindlewick.EvidenceBundle"
ALGORITHM = "Ed25519"
PLATFORM_KIND = "platform-anchor"
PLATFORM_CLAIM = "frozen_assessment_snapshot_not_network_execution"
PLATFORM_ATTACHMENT = "attachments/platform.json"
MANIFEST_NAME = "manifest.json"
SIGNATURE_NAME = "signature.base64"
REPORT_NAME = "report.json"
PUBLIC_KEY_NAME = "public.pem"
ATTACHMENTS_PREFIX = "attachments/"
LAUNCHER_PROGRAM = "grindlewick-verify"
STANDALONE_PROGRAM = "verify_bundle.py"
_LAUNCHER_MODULE = "grindlewick_recipient"  # the module name the bootstrap runs this file under
HELP_DESCRIPTION = (
    "Verify an evidence bundle offline against an Ed25519 public key that you trust and received apart from "
    "the bundle. It checks that the manifest's detached signature verifies under that key, that the bundle "
    "holds exactly the files the manifest lists and nothing else, that each has its listed size and SHA-256, "
    "that none holds a private key, that the bundle's own public.pem is the trusted key, and that the report "
    "repeats the manifest's anchors. It does not judge what the report asserts. BUNDLE is a directory, or a "
    ".zip, .tar or .tar.gz file, read without extracting it; put -- before a BUNDLE that begins with \"-\". "
    "A failure names the entry at fault; --explain then lists every difference, and --json gives the verdict "
    "to a program."
)
HELP_LAUNCHER = (
    "The Python interpreter and the openssl tool are taken from GRINDLEWICK_PYTHON and GRINDLEWICK_OPENSSL, "
    "each an absolute path, or else from the absolute entries of PATH."
)
HELP_STANDALONE = "Run by itself, it uses the interpreter that runs it and the openssl on the absolute entries of PATH."
HELP_STATUSES = (
    "Exit status: 0 the bundle verified (or this help); 1 the verification failed, one FAILED line on standard "
    "error; 2 the command line was malformed or the verifier could not run."
)
VERIFIED_LINES = (
    "VERIFIED: Ed25519 signature, exact inventory, file hashes and report anchors.",
    "Report assertion/dependency semantics and execution truth are not established by this standalone verifier.",
)

_SHA256 = re.compile(r"[0-9a-f]{64}")
_SEGMENT = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")
# Names that Windows opens as a device, whatever follows the first dot: a bundle means the same bytes everywhere.
_WINDOWS_DEVICE = re.compile(r"(?:CON|PRN|AUX|NUL|COM[0-9]|LPT[0-9])(?:\..*)?", re.IGNORECASE)
_PRIVATE_PEM = re.compile(rb"-----BEGIN (?:[A-Z0-9 ]+ )?PRIVATE KEY-----")
_ED25519_DER_PREFIX = bytes.fromhex("302a300506032b6570032100")
# A key file holds the DER form itself or text with exactly one PEM block of this label around it.
_PEM_ANY_BEGIN = b"-----BEGIN "
_PUBLIC_PEM_BEGIN = b"-----BEGIN PUBLIC KEY-----"
_PUBLIC_PEM_END = b"-----END PUBLIC KEY-----"
_PEM_BODY_BLANKS = b" \t\r\n"
# Every command that reads a key: an encrypted key fails at once instead of asking on the terminal.
_NO_PASS_PHRASE = ("-passin", "pass:")
_OPENSSL_VERSION = re.compile(rb"OpenSSL ([0-9]+)\.")

_MANIFEST_FIELDS = {"schema", "schema_version", "domain", "algorithm", "signer", "report", "files"}
_ANCHOR_FIELDS = {"path", "root_sha256", "contract_sha256"}
_RECORD_FIELDS = {"path", "size", "sha256"}
_PLATFORM_FIELDS = {
    "schema_version", "kind", "snapshot_digest", "scope_digest", "contract_sha256", "evidence", "claim",
}
_SIZE_LIMITS = {REPORT_NAME: MAX_REPORT_BYTES, PUBLIC_KEY_NAME: MAX_KEY_BYTES}
_RETAINED = (REPORT_NAME, PUBLIC_KEY_NAME)
_RESOLVED_TEMPORARY = {}  # the default temporary location as given, and its real path

# Where the system opens and lists relative to a directory descriptor, the bundle is reached through
# descriptors only, so that a directory exchanged for a link during the run cannot redirect a read.
_DESCRIPTORS = (
    os.open in os.supports_dir_fd and os.stat in os.supports_dir_fd and os.stat in os.supports_follow_symlinks
    and os.scandir in os.supports_fd and hasattr(os, "O_DIRECTORY") and hasattr(os, "O_NOFOLLOW")
)
_DIRECTORY_FLAGS = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | getattr(os, "O_NOFOLLOW", 0)
# O_NONBLOCK on a file that is looked at first and must be regular: should a pipe or device take its name
# between the look and the open, the open returns at once instead of waiting for a writer, and fstat then
# refuses it. On a regular file it changes nothing.
_READ_FLAGS = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)

# Signals that end a run: each removes the temporary files of a key operation first.
_TERMINATING_SIGNALS = ("SIGTERM", "SIGHUP", "SIGINT")
_FILE_ATTRIBUTE_REPARSE_POINT = 0x400  # Windows: junctions, mount points and every other reparse point
_WINDOWS_CONTROL_C_EXIT = -1073741510  # 0xC000013A, the status of a console program ended by an interrupt
# Extraction: the staging directory beside DIR, and what its files and directories are made with.
_STAGING_PREFIX = "grindlewick-extract-"
_STAGING_TRIES = 100
_EXTRACTED_FILE_MODE = 0o644  # less the umask, as an ordinary extraction gives
_EXTRACTED_DIRECTORY_MODE = 0o755
# Flushing a file waits for the disk: a few threads wait at once, so that the waits overlap, with a bound on
# the files that are written and not yet flushed (each holds a descriptor open).
_FLUSH_THREADS = 16
_FLUSH_PENDING = 64
_CREATE_FLAGS = (os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
                 | getattr(os, "O_CLOEXEC", 0))

# === Refusals
#
# A refusal of the bundle carries its fixed text, the check that raised it and, where one entry of the bundle
# is at fault, that entry's bundle path name; its text is the fixed text, ": " and the name made safe for a
# terminal. A plain ValueError raised by a check has its fixed text only: the step that ran it supplies the
# check (`_Progress`), and an archive reader the member it was reading (`_Archive._faults`).

# The checks a failure can come from, in the order the verification runs them.
CHECKS = (
    "arguments", "trusted-key", "bundle", "archive", "manifest", "signer", "inventory", "signature",
    "listed-file", "private-key", "embedded-key", "report",
)
MAX_SHOWN_NAME = 256  # characters of an entry's name in a message; a longer one is cut and ends in "..."
MAX_EXPLAINED = 1000  # difference lines of an explanation; the rest are counted
# Entries of one directory listing read once a fault was seen in it: no bundle directory holds more, so a
# crowded one is refused without reading it all, naming the first in path order among those read.
MAX_LISTED_ENTRIES = (MAX_FILES + 2) * MAX_PATH_SEGMENTS + 2
# What the inventory says of an entry the bundle does not expect, by the entry's kind, for a directory and an
# archive alike: the refusal's fixed text and the explanation's kind of difference.
_UNEXPECTED = {
    "file": ("missing or extra bundle files", "extra"),
    "directory": ("unexpected bundle directory", "extra"),
    "link": ("symlinks are not accepted in bundles", "link"),
    "special": ("non-regular bundle file", "not-regular"),
}
_MISSING_TEXT = "missing or extra bundle files"
# An explanation's kinds of difference and the words its lines begin with.
_DIFFERENCE_WORDS = {
    "missing": "missing", "extra": "extra", "changed": "changed", "link": "link",
    "not-regular": "not a regular file", "unsafe-name": "unsafe name", "private-key": "private key material",
}


class _Refusal(ValueError):
    """A verification failure: its fixed text, the check that raised it and the entry at fault (or None)."""

    check_default = None

    def __init__(self, message, check=None, path=None, shown=None, **facts):
        """Hold the parts; the text is message, then ": " and shown (by default the escaped path), if any."""
        if shown is None and path is not None:
            shown = _shown_name(path)
        super().__init__(message if shown is None else message + ": " + shown)
        self.message = message
        self.check = check if check is not None else self.check_default
        self.path = path
        self.facts = facts  # members of the --json failure object beside check and path
        self.difference = None  # the explanation's kind of difference for an entry, where there is one


def _shown_name(name):
    """Return an entry's name for a message: cut to its first characters, controls and backslashes escaped."""
    name = str(name)
    if len(name) > MAX_SHOWN_NAME:
        name = name[:MAX_SHOWN_NAME] + "..."
    return _terminal_text(name)


def _terminal_text(text):
    """Return text with the backslash and every character that is not printable as a Python escape."""
    if text.isprintable() and "\\" not in text:
        return text  # nothing to escape, as for nearly every name
    return "".join(
        character if character.isprintable() and character != "\\" else repr(character)[1:-1]
        for character in text
    )


def _entry_refusal(kind, name, names, expected_directories, prefix=None):
    """Return the inventory's refusal of an entry of kind named name, or None when the bundle expects it.

    With prefix, the name of the directory that holds it, which passed the name rules: only what the
    entry's own segment changes is tested again."""
    try:
        if prefix is None:
            _safe_name(name)
        else:
            _safe_child(prefix, name[len(prefix) + 1:] if prefix else name)
    except ValueError as error:
        refusal = _Refusal(str(error), "inventory", name)
        refusal.difference = "unsafe-name"
        return refusal
    if kind == "file" and name in names or kind == "directory" and name in expected_directories:
        return None
    message, difference = _UNEXPECTED[kind]
    refusal = _Refusal(message, "inventory", name, "extra " + _shown_name(name) if kind == "file" else None)
    refusal.difference = difference
    return refusal


def _missing_refusal(name):
    """Return the inventory's refusal of a listed file that the bundle does not hold."""
    refusal = _Refusal(_MISSING_TEXT, "inventory", name, "missing " + _shown_name(name))
    refusal.difference = "missing"
    return refusal


class _Progress:
    """How far a verification came: the step running, and what an explanation may reuse of it."""

    def __init__(self, explain=False):
        """Start before the first step."""
        self.step = "arguments"
        self.explain = explain  # listed files are all checked, their outcomes kept, the first failure raised
        self.failure = None  # the error that ended the verification
        self.trusted = None
        self.trusted_der = None
        self.signature = None  # "verified" or "failed" once the signature step ran
        self.inventory = None  # True once the inventory held
        self.outcomes = None  # each listed file checked: None when it held, else its refusal or error
        self.tree = None  # with explain, the bundle held open once the verification opened it


def _failure_object(error, step):
    """Return the --json members of a failure beside "failure": its check, its entry and its facts."""
    members = {"check": step}
    if isinstance(error, _Refusal):
        members["check"] = error.check or step
        if error.path is not None:
            members["path"] = str(error.path)
        members.update(error.facts)
    elif isinstance(error, OSError) and error.errno in errno.errorcode:
        members["errno"] = errno.errorcode[error.errno]
    return members


# === Strict and canonical JSON

# The nesting check looks at the brackets outside strings, a piece of the text at a time.
_JSON_DEPTH_PIECE = 64 * 1024
_JSON_DEPTH_BLOCK = 256
_JSON_BRACKETS = bytes.maketrans(b"{}", b"[]")
_JSON_NOT_BRACKETS = bytes(code for code in range(256) if code not in b'[]{}"')
_JSON_STEPS = bytes.maketrans(b"[]", b"\x02\x00")  # a step of one up or down, plus one
_JSON_STRING = re.compile(rb'"[^"]*"')


def _canonical(value):
    """Write a JSON value as its canonical bytes."""
    try:
        text = json.dumps(value, sort_keys=True, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
        return text.encode("utf-8")
    except (ValueError, RecursionError) as error:
        raise ValueError("expected finite UTF-8 JSON data") from error


def _json(raw):
    """Read bytes as exactly one strict JSON object."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ValueError("invalid or excessively nested UTF-8 JSON") from error

    def pairs(members):
        """Build an object, refusing a repeated member name."""
        result = {}
        for name, value in members:
            if name in result:
                raise ValueError("duplicate JSON key")
            result[name] = value
        return result

    def constant(word):
        """Refuse the words for non-finite numbers."""
        raise ValueError("non-finite JSON number")

    deep = _too_deep_at(raw)
    try:
        if deep is None:
            value = json.loads(text, object_pairs_hook=pairs, parse_constant=constant)
        else:
            # Read only up to the level too many: a fault before it wins, as the reader meets it first.
            json.loads(raw[:deep].decode("utf-8"), object_pairs_hook=pairs, parse_constant=constant)
    except (json.JSONDecodeError, RecursionError) as error:
        raise ValueError("invalid or excessively nested UTF-8 JSON") from error
    if deep is not None:
        raise ValueError("invalid or excessively nested UTF-8 JSON")
    del text  # a report may be large: keep only the parsed value while it is written once more
    _canonical(value)
    if not isinstance(value, dict):
        raise ValueError("expected a JSON object")
    return value


def _too_deep_at(raw):
    """Return the offset of the first bracket that opens a level beyond MAX_JSON_DEPTH, or None.

    Brackets count where the reader would see them, outside strings, for text that is JSON up to the
    answer. Linear in the input without recursion: the interpreter's reader and writer are then never
    asked for a depth that the current stack could make them refuse.
    """
    if b"\\" in raw:
        # Taken as pairs from the left, as the reader takes them, escaped reverse solidi and quotation marks
        # never delimit a string; the replacements keep every offset.
        raw = raw.replace(b"\\\\", b"__").replace(b'\\"', b"__")
    depth = 0
    inside = False  # within a string at the start of the piece
    for start in range(0, len(raw), _JSON_DEPTH_PIECE):
        piece = raw[start:start + _JSON_DEPTH_PIECE]
        marks = piece.translate(_JSON_BRACKETS, _JSON_NOT_BRACKETS)
        if inside:
            marks = b'"' + marks
        ends_inside = marks.count(b'"') % 2 == 1
        if ends_inside:
            marks += b'"'
        # Adjacent quotation marks enclose nothing or join two strings: dropping them moves no bracket
        # in or out of a string. What is left between the remaining pairs is inside strings.
        brackets = _JSON_STRING.sub(b"", marks.replace(b'""', b""))
        reached = _depth_after(brackets, depth)
        if reached is None:
            return start + _deep_offset(piece, inside, depth)
        depth = reached
        inside = ends_inside
    return None


def _depth_after(brackets, depth):
    """Follow brackets ("[" opens, "]" closes) from depth: the depth after them, or None once past the limit."""
    for start in range(0, len(brackets), _JSON_DEPTH_BLOCK):
        block = brackets[start:start + _JSON_DEPTH_BLOCK]
        opens = block.count(b"[")
        if depth + opens > MAX_JSON_DEPTH:
            steps = itertools.accumulate(block.translate(_JSON_STEPS))
            if depth + max(map(operator.sub, steps, itertools.count(1))) > MAX_JSON_DEPTH:
                return None
        depth += 2 * opens - len(block)
    return depth


def _deep_offset(piece, inside, depth):
    """Return the offset in piece of the bracket that opens a level beyond MAX_JSON_DEPTH."""
    for offset, code in enumerate(piece):
        if code == 0x22:
            inside = not inside
        elif inside:
            continue
        elif code in (0x5B, 0x7B):
            depth += 1
            if depth > MAX_JSON_DEPTH:
                return offset
        elif code in (0x5D, 0x7D):
            depth -= 1
    return len(piece)  # not reached: the piece holds that bracket


# === Confined file access and inventory


def _safe_name(name):
    """Return name when it is a safe relative bundle path name."""
    if not isinstance(name, str) or len(name) > MAX_PATH_CHARACTERS:
        raise ValueError("invalid bundle file path")
    segments = name.split("/")
    # Windows opens "notes." as "notes" and "nul.txt" as a device: such names mean other bytes there.
    if len(segments) > MAX_PATH_SEGMENTS or any(
        segment in (".", "..") or not _SEGMENT.fullmatch(segment) or segment.endswith(".")
        or _WINDOWS_DEVICE.fullmatch(segment)
        for segment in segments
    ):
        raise ValueError("unsafe bundle file path")
    return name


def _safe_child(prefix, segment):
    """Return the name of segment in the directory prefix ("" for the root), a name that passed _safe_name,
    or refuse it as _safe_name does; only what the new segment changes is tested again."""
    if not prefix:
        return _safe_name(segment)
    name = prefix + "/" + segment
    if len(name) > MAX_PATH_CHARACTERS or name.count("/") >= MAX_PATH_SEGMENTS or "/" in segment:
        return _safe_name(name)
    _safe_name(segment)
    return name


def _no_symlink_components(path):
    """Refuse a path when it or any existing ancestor is a symbolic link."""
    path = Path(path)
    for component in (path, *path.parents):
        try:
            status = os.lstat(component)
        except FileNotFoundError:
            continue
        if stat.S_ISLNK(status.st_mode):
            raise ValueError("symlinks are not accepted")


_BASE_LINK_CHECK = _no_symlink_components  # what a tree compares the installed check with, never calls


def _reparse_point_check(base_check):
    """Make the link check for Windows that also refuses every reparse point on the chain."""
    # The bootstrap installs the same check under the launcher; run by itself, _run_standalone does.

    def check_components(path):
        """Refuse links through the base check over the whole chain, then any reparse point on it."""
        base_check(path)
        path = Path(path)
        for component in (path, *path.parents):
            try:
                status = os.lstat(component)
            except FileNotFoundError:
                continue
            if status.st_file_attributes & _FILE_ATTRIBUTE_REPARSE_POINT:
                raise ValueError("reparse points are not accepted")

    return check_components


def _system_error(error, path):
    """Return the system's error of a call that named only a last component, naming the absolute path."""
    return OSError(error.errno, error.strerror, str(path))


def _open_directory(path, parent=None):
    """Open a directory for listing, never through a link: by its name in parent's descriptor, else by path."""
    try:
        if parent is None:
            return os.open(str(path), _DIRECTORY_FLAGS)
        return os.open(path.name, _DIRECTORY_FLAGS, dir_fd=parent)
    except OSError as error:
        raise _system_error(error, path) from None


class _Tree:
    """A bundle directory held open, with the chain of its directories last reached below it."""

    kind = None  # not an archive

    def __init__(self, root, descriptor):
        """Hold the root's path and descriptor (None where the system reaches files by path only)."""
        self.root = root
        self.descriptor = descriptor
        self._chain = []  # (name, descriptor) of each directory from the root down
        self.walked = False  # whether the inventory has passed: every directory on a listed path was checked
        self._root_checked = False

    def path_of(self, name):
        """Return the path of the tree's file or directory name ("" for the root)."""
        return self.root.joinpath(*name.split("/")) if name else self.root

    def check_links(self, name, parent_checked):
        """Run the link check on the tree's file or directory name ("" for the root); parent_checked tells
        that the directory holding it passed the check in this tree. Return the status of name, links not
        followed, where the check took it in its parent's descriptor; else None."""
        # Below the root every file and directory is reached through descriptors opened without following
        # links, so there the base check need only look at the new component: the chain above it passed.
        # The chain above the root is checked again once in each pass over the tree.
        if (not name or not parent_checked or self.descriptor is None
                or _no_symlink_components is not _BASE_LINK_CHECK):
            _no_symlink_components(self.path_of(name))  # the root, or a check installed in its place
            return None
        if not self._root_checked:
            _no_symlink_components(self.root)
            self._root_checked = True
        parent, _, segment = name.rpartition("/")
        try:
            status = os.stat(segment, dir_fd=self.directory(parent), follow_symlinks=False)
        except OSError:
            # Missing, or a directory on the way is no longer one: the whole chain tells what the check says.
            _no_symlink_components(self.path_of(name))
            return None
        if stat.S_ISLNK(status.st_mode):
            raise ValueError("symlinks are not accepted")
        return status

    def directory(self, name):
        """Return the descriptor of the directory name ("" for the root), each segment opened in its parent."""
        if self.descriptor is None:
            return None
        if not name:
            self.close_chain()
            return self.descriptor
        chain = self._chain
        # The deepest directory of the chain that name lies in: the chain is a line of ancestors.
        kept = len(chain)
        while kept and not (name == chain[kept - 1][0] or name.startswith(chain[kept - 1][0] + "/")):
            kept -= 1
        self.close_chain(kept)
        if kept and chain[-1][0] == name:
            return chain[-1][1]
        reached = chain[-1][0] if chain else ""
        for segment in name[len(reached) + 1 if reached else 0:].split("/"):
            reached = reached + "/" + segment if reached else segment
            parent = chain[-1][1] if chain else self.descriptor
            try:
                descriptor = os.open(segment, _DIRECTORY_FLAGS, dir_fd=parent)
            except OSError as error:
                raise _system_error(error, self.path_of(reached)) from None
            chain.append((reached, descriptor))
        return chain[-1][1]

    def descend(self, name):
        """Return the descriptor of the directory name below the root, opened in its parent's descriptor when
        that is the root's or the chain's last, as it is for each directory a walk in path order lists."""
        parent, _, segment = name.rpartition("/")
        chain = self._chain
        while chain and chain[-1][0] != parent:
            os.close(chain.pop()[1])
        if parent and not chain:
            return self.directory(name)
        try:
            descriptor = os.open(segment, _DIRECTORY_FLAGS, dir_fd=chain[-1][1] if chain else self.descriptor)
        except OSError as error:
            raise _system_error(error, self.path_of(name)) from None
        chain.append((name, descriptor))
        return descriptor

    def name_of(self, path):
        """Return the tree's name of path, a path below the root."""
        # Compared as text first: a path made from the root and a name is the root's text, a separator and
        # the name, and taking it apart again costs more than the rest of opening a small file.
        text, root = str(path), str(self.root) + os.sep
        if text.startswith(root) and len(text) > len(root):
            return text[len(root):].replace(os.sep, "/")
        return "/".join(path.relative_to(self.root).parts)

    def close_chain(self, depth=0):
        """Close the chain's descriptors deeper than depth; the root's stays open."""
        while len(self._chain) > depth:
            os.close(self._chain.pop()[1])

    def close(self):
        """Close every descriptor held."""
        self.close_chain()
        if self.descriptor is not None:
            descriptor, self.descriptor = self.descriptor, None
            os.close(descriptor)

    def read(self, name, limit):
        """Read the whole regular file name of at most limit bytes."""
        return _read_regular(self.root / name, limit, self)

    def inventory(self, names, explanation=None):
        """Require the directory to hold exactly the expected files and their directories."""
        _inventory(self.root, names, self.descriptor, explanation)
        self.walked = True
        self._root_checked = False

    def check_listed(self, records, buffer, outcomes=None, writer=None):
        """Check every listed file in path order; return the bytes kept of report.json and public.pem.

        With outcomes, a mapping, every file is checked and goes into it (None when it held, else its
        failure), and the first failure in path order is raised after the last. With writer, each file's
        bytes are also written as they are read."""
        payloads = {}
        first = None
        for name, record in records.items():
            try:
                kept = _check_listed_file(self.root / name, name, record, buffer, self, writer)
            except (ValueError, OSError) as error:
                if outcomes is None:
                    raise
                outcomes[name] = error
                first = first or error
                continue
            if outcomes is not None:
                outcomes[name] = None
            if kept is not None:
                payloads[name] = kept
        if first is not None:
            raise first
        return payloads


def _open_tree(root, reported):
    """Open the bundle root as a _Tree; its failure is the system's error for the path reported."""
    if not _DESCRIPTORS:
        return _Tree(root, None)
    try:
        return _Tree(root, _open_directory(root))
    except OSError as error:
        raise _system_error(error, reported) from None


# === Regular files, read once

def _open_regular(path, limit, directory=None, oversize=None):
    """Open a regular file of at most limit bytes for reading, never through a link.

    With directory, a descriptor of the file's parent or a _Tree holding the file, the file is opened
    by its name in its parent's descriptor. oversize, if given, is raised for a file larger than limit.
    """
    path = path if isinstance(path, Path) else Path(path)
    status = None
    if isinstance(directory, _Tree):
        name = directory.name_of(path)
        status = directory.check_links(name, directory.walked or "/" not in name)
        directory = directory.directory(name.rpartition("/")[0])  # after the link check: its message first
    else:
        _no_symlink_components(path)
    # Look before opening: opening a pipe, socket or device can block or have effects. A directory, and a
    # name whose status cannot be taken, go on to the open, which fails with the system's error. The link
    # check may have taken the status already, in the same descriptor.
    if status is None:
        try:
            if directory is None:
                status = os.lstat(path)
            else:
                status = os.stat(path.name, dir_fd=directory, follow_symlinks=False)
        except OSError:
            status = None
    if status is not None and not (
        stat.S_ISREG(status.st_mode) or stat.S_ISDIR(status.st_mode) or stat.S_ISLNK(status.st_mode)
    ):
        raise ValueError("expected a regular file")

    def opener(name, flags):
        """Open with the verifier's flags, relative to directory when given."""
        if directory is None:
            return os.open(name, _READ_FLAGS)
        try:
            return os.open(path.name, _READ_FLAGS, dir_fd=directory)
        except OSError as error:
            raise _system_error(error, path) from None

    # Opened by name through an opener, so that the file object's refusal of a directory names the path
    # and closes the descriptor itself.
    handle = open(path, "rb", buffering=0, opener=opener)
    try:
        status = os.fstat(handle.fileno())
        if not stat.S_ISREG(status.st_mode):
            raise ValueError("expected a regular file")
        if status.st_size > limit:
            raise oversize or ValueError("file exceeds size limit")
    except BaseException:
        handle.close()
        raise
    return handle


def _read_into(handle, buffer, start, stop):
    """Fill buffer[start:stop] from handle until full or end of file; return the new end."""
    view = memoryview(buffer)
    end = start
    while end < stop:
        count = handle.readinto(view[end:stop])
        if not count:
            break
        end += count
    return end


class _ReadBuffer(bytearray):
    """The buffer that listed files are read into piece by piece, with its page-aligned twin, `aligned`."""


def _read_buffer(size):
    """Return a read buffer of size bytes whose pieces the system copies into its page-aligned twin."""
    # A copy from the system into memory a few bytes into a page runs several times slower than one into a
    # page's start (the two addresses alias), and an allocator's buffer of this size lies 16 bytes into one:
    # an anonymous mapping starts at a page, and copying a piece on from there costs little. PyPy copies
    # out of a mapping byte by byte: there the pieces go straight into the buffer.
    buffer = _ReadBuffer(size)
    buffer.aligned = mmap.mmap(-1, size) if sys.implementation.name == "cpython" else None
    return buffer


def _read_piece(handle, buffer, stop):
    """Fill buffer[:stop] from handle until full or end of file, through its aligned twin if it has one;
    return how many bytes came."""
    aligned = getattr(buffer, "aligned", None)
    if aligned is None:
        return _read_into(handle, buffer, 0, stop)
    count = _read_into(handle, aligned, 0, stop)
    memoryview(buffer)[:count] = memoryview(aligned)[:count]
    return count


def _read_regular(path, limit, directory=None):
    """Read a whole regular file of at most limit bytes, never through a link; directory as for _open_regular."""
    with _open_regular(path, limit, directory) as handle:
        data = bytearray()
        while len(data) <= limit:
            piece = handle.read(min(READ_PIECE_BYTES, limit + 1 - len(data)))
            if not piece:
                break
            data += piece
    if len(data) > limit:
        raise ValueError("file exceeds size limit")
    return bytes(data)


def _write_new(path, raw, mode=0o600):
    """Create a new file with exactly the given permission bits and write raw to it."""
    path = Path(path)
    _no_symlink_components(path)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
    descriptor = os.open(path, flags, mode)
    try:
        handle = open(descriptor, "wb")
    except BaseException:
        os.close(descriptor)
        raise
    with handle:
        os.fchmod(handle.fileno(), mode)
        handle.write(raw)


# === The inventory of a bundle directory

def _inventory(root, names, directory=None, explanation=None):
    """Require the bundle directory to hold exactly the expected files and their directories.

    With directory, a descriptor of the root, every directory is listed through descriptors from there.
    With explanation, every fault goes to it instead and the walk goes on.
    """
    root = Path(root)
    _no_symlink_components(root)
    if not os.path.isdir(root):
        raise ValueError("evidence package must be a directory")
    names = set(names)
    expected_directories = _PathDirectories(names)
    tree = _open_tree(root, root) if directory is None else _Tree(root, directory)
    try:
        _walk(tree, names, expected_directories, explanation)
    finally:
        if directory is None:
            tree.close()
        else:
            tree.close_chain()


def _directories_on(names):
    """Return every directory that lies on the path of one of the names: a/b/c gives a and a/b."""
    return {name[:index] for name in names for index, character in enumerate(name) if character == "/"}


class _PathDirectories:
    """The directories on the paths of names, told by a search of the names in order: a deep bundle's
    thousands of directories cost no string and no set entry each. A name that is also one of them is a file
    that no file system holds beside the files below it, in a directory as in an archive."""

    def __init__(self, names):
        """Keep the names in order; refuse a name that is also a directory on another one's path."""
        self._names = sorted(names)
        if any(name in self for name in self._names):
            raise ValueError("missing or extra bundle files")

    def __contains__(self, directory):
        """Tell whether some name lies below directory."""
        below = directory + "/"
        at = bisect.bisect_left(self._names, below)
        return at < len(self._names) and self._names[at].startswith(below)


def _entry_kind(entry, tree, prefix):
    """Return the kind of a listed entry, as the inventory tells them, links not followed: from the type the
    listing gave where it gave one, else from its status; an error names the entry's absolute path."""
    try:
        if entry.is_symlink():
            return "link"
        if entry.is_dir(follow_symlinks=False):
            return "directory"
        if entry.is_file(follow_symlinks=False):
            return "file"
        # Something else, or an entry gone since the listing: its status tells which, or fails.
        mode = entry.stat(follow_symlinks=False).st_mode
    except OSError as error:
        if tree.descriptor is None:
            raise
        raise _system_error(error, tree.path_of(prefix) / entry.name) from None
    if stat.S_ISLNK(mode):
        return "link"
    if stat.S_ISDIR(mode):
        return "directory"
    return "file" if stat.S_ISREG(mode) else "special"


def _walk(tree, names, expected_directories, explanation=None):
    """List the tree's expected directories depth first, in path order, and require exactly the expected files.

    A listing's faults are weighed once it is read: the first in path order is raised, or with explanation
    every one goes to it. The order of the system's listing decides nothing. The names passed the name rules.
    """
    # Below the root, a directory to list was just listed as one in its parent, links not followed, and is
    # opened in its parent's descriptor without following a link: the base check would only look again.
    checked_by_listing = tree.descriptor is not None and _no_symlink_components is _BASE_LINK_CHECK
    found = set()
    pending = [""]
    while pending:
        prefix = pending.pop()
        if prefix and checked_by_listing:
            descriptor = tree.descend(prefix)
        else:
            tree.check_links(prefix, True)  # its parent was checked before it
            descriptor = tree.directory(prefix)
        if descriptor is None:
            listing = os.scandir(tree.path_of(prefix))
        else:
            try:
                listing = os.scandir(descriptor)
            except OSError as error:
                raise _system_error(error, tree.path_of(prefix)) from None
        first = None
        below = []
        base = prefix + "/" if prefix else ""
        with listing:
            for count, entry in enumerate(listing):
                if count >= MAX_LISTED_ENTRIES and (first is not None or explanation is not None and
                                                    explanation.count):
                    break
                kind = _entry_kind(entry, tree, prefix)
                name = base + entry.name
                # An expected name passed the name rules; any other is refused, and how is weighed.
                if kind == "directory" and name in expected_directories:
                    below.append(name)
                    continue
                if kind == "file" and name in names:
                    found.add(name)
                    continue
                refusal = _entry_refusal(kind, name, names, expected_directories, prefix)
                if explanation is not None:
                    explanation.add(refusal)
                elif first is None or name < first.path:
                    first = refusal
        if first is not None:
            raise first
        pending.extend(sorted(below, reverse=True))
    for name in sorted(names - found):
        if explanation is None:
            raise _missing_refusal(name)
        if name not in explanation.flagged:  # held by a link or some other entry: said already
            explanation.add(_missing_refusal(name))


# === Bundles that arrive as one archive
#
# A ZIP file, a tar file or a gzip-compressed tar file is read through the one descriptor that opened it
# and listed once, its structure checked as it is listed; then it serves the same operations as a bundle
# directory (`_Tree`): read a named file within a limit, take the inventory against the expected names, and
# check every listed file. Nothing is extracted and nothing is written. A fault of the archive's own
# structure is "invalid bundle archive"; everything else keeps the directory's messages.
#
# What the members are called: a directory member's one trailing "/" is dropped, a leading "./" names the
# root (and "./" itself is the root), and the members lie either at the root or all below one top-level
# directory. Names are compared exactly, after that and nothing else.
#
# One file, one reading: what a bundle needs is accepted only in the form that every common extractor reads
# alike, and the rest is refused rather than read as one extractor would. So a file is one archive only (a
# tar that a ZIP reader or a decompressor takes for its own, or a ZIP whose start is a tar header, is
# invalid); ZIP fields that could rename, retype or hide a member are refused; the tar fields read here have
# one form, and a header's other numbers only the forms that tar programs write; pax headers hold only the
# records a bundle needs; and every bound below is checked before the read that it guards.

# >>> compiled when used: archive
import struct
import zlib


class _Record(struct.Struct):
    """A little-endian binary record of a file format: a struct.Struct whose fields have names and offsets."""

    def __new__(cls, name, layout):
        """Make the struct of the layout's codes."""
        return super().__new__(cls, cls._format(layout))

    def __init__(self, name, layout):
        """Take the fields as "name code" pairs separated by commas, in the order they lie."""
        super().__init__(self._format(layout))
        names, codes = zip(*(field.split() for field in layout.split(",")))
        self.fields = collections.namedtuple(name, names)
        self._spans = {}
        at = 0
        for field, code in zip(names, codes):
            self._spans[field] = slice(at, at + struct.calcsize("<" + code))
            at = self._spans[field].stop

    @staticmethod
    def _format(layout):
        """Return the struct format of a layout."""
        return "<" + "".join(field.split()[1] for field in layout.split(","))

    def read(self, data, offset=0):
        """Return the record at offset in data with its fields by name."""
        return self.fields._make(self.unpack_from(data, offset))

    def build(self, **fields):
        """Return the record's bytes from every field by name."""
        return self.pack(*self.fields(**fields))

    def span(self, field):
        """Return where a field lies in the record, as a slice of its bytes."""
        return self._spans[field]


_ZIP_LOCAL = b"PK\x03\x04"
_ZIP_LOCAL_RECORD = _Record("ZipLocal", "signature 4s, version H, flags H, method H, time H, date H, crc L, packed L,"
                                        " size L, name_length H, extra_length H")
_ZIP_CENTRAL = b"PK\x01\x02"
_ZIP_CENTRAL_RECORD = _Record("ZipCentral", "signature 4s, made_by H, version H, flags H, method H, time H, date H,"
                                            " crc L, packed L, size L, name_length H, extra_length H,"
                                            " comment_length H, disk H, internal H, attributes L, offset L")
_ZIP_END = b"PK\x05\x06"
_ZIP_END_RECORD = _Record("ZipEnd", "signature 4s, disk H, first_disk H, disk_entries H, entries H, length L,"
                                    " offset L, comment_length H")
_ZIP64_END = b"PK\x06\x06"
_ZIP64_END_RECORD = _Record("Zip64End", "signature 4s, record_size Q, made_by H, version H, disk L, first_disk L,"
                                        " disk_entries Q, entries Q, length Q, offset Q")
_ZIP64_LOCATOR = b"PK\x06\x07"
_ZIP64_LOCATOR_RECORD = _Record("Zip64Locator", "signature 4s, disk L, record Q, disks L")
_ZIP_DESCRIPTOR = b"PK\x07\x08"  # may open a data descriptor, which holds the member's CRC and sizes
_ZIP_DESCRIPTOR_RECORD = _Record("ZipDescriptor", "crc L, packed L, size L")
_ZIP64_DESCRIPTOR_RECORD = _Record("Zip64Descriptor", "crc L, packed Q, size Q")
_ZIP_EXTRA_BLOCK = _Record("ZipExtraBlock", "kind H, length H")
_ZIP_LARGEST_ENTRY = _ZIP_CENTRAL_RECORD.size + 3 * 0xFFFF  # with the longest name, extra field and comment
# Where readers look for the end record: it and the longest comment from the end of the file.
_ZIP_TAIL_BYTES = _ZIP_END_RECORD.size + 0xFFFF
_ZIP_WINDOW_BYTES = 64 * 1024  # read at a time from the central directory
_ZIP_REFUSED_FLAGS = 0x0001 | 0x0040 | 0x2000  # encrypted, strongly encrypted, central directory encrypted
_ZIP_DESCRIPTOR_FLAG = 0x0008
_ZIP_UTF8_FLAG = 0x0800
_ZIP_STORED = 0
_ZIP_DEFLATED = 8
_ZIP_DOS_DIRECTORY = 0x10
# Extra blocks that name, type or hide nothing: ZIP64 sizes, times, Unix owners, NTFS times. Every other one
# (a Unicode path or comment above all, which extractors take instead of the name) makes the archive invalid.
_ZIP64_EXTRA = 0x0001
_ZIP_TIMES_EXTRA = 0x5455
_ZIP_EXTRAS = {_ZIP64_EXTRA, _ZIP_TIMES_EXTRA, 0x7875, 0x000A}
# An archive comment as `git archive` writes one, a commit id: short printable ASCII, nothing else.
_ZIP_COMMENT = re.compile(rb"[\x20-\x7e]{0,64}")
_GZIP_MAGIC = b"\x1f\x8b\x08"
_GZIP_FLAGS = 3  # where the header's flags lie
_GZIP_EXTRA_FLAG = 0x04  # an extra field, which readers skip whatever it holds
_GZIP_TRAILER_BYTES = 8  # the CRC and length of what the member holds
_TAR_BLOCK = 512
_TAR_END = bytes(_TAR_BLOCK)
_TAR_RECORD = 20 * _TAR_BLOCK  # what tar's default blocking pads an archive to
# The ustar header, field by field; the old GNU header uses the prefix's bytes for other fields.
_TAR_FIELDS = {
    "name": slice(0, 100), "mode": slice(100, 108), "uid": slice(108, 116), "gid": slice(116, 124),
    "size": slice(124, 136), "mtime": slice(136, 148), "checksum": slice(148, 156), "typeflag": slice(156, 157),
    "linkname": slice(157, 257), "magic": slice(257, 265), "uname": slice(265, 297), "gname": slice(297, 329),
    "devmajor": slice(329, 337), "devminor": slice(337, 345), "prefix": slice(345, 500),
}
_TAR_MAGICS = (b"ustar\x0000", b"ustar  \x00")  # POSIX (pax included), GNU
_TAR_FILES = (b"0", b"\x00", b"7")  # "7" is a regular file that asked to be stored contiguously
_TAR_KINDS = {b"5": "directory", b"2": "link"}
_TAR_EMPTY_KINDS = b"123456"  # members whose size, if any, readers disagree about: it must be 0
_TAR_REFUSED = b"gKMNV"  # a global header, a long link name, multi-volume parts, a volume label
_TAR_SPARSE = b"S"
_TAR_GNU_EXTENDED = 482  # in an old GNU sparse header: whether extension blocks of its map follow
_TAR_SPARSE_EXTENDED = 504  # in each such extension block: whether another follows
# The checksum and size, read one way: optional blanks, octal digits, then only NULs and blanks.
_TAR_OCTAL = re.compile(rb" *([0-7]{1,11})[\0 ]*")
# The other numbers, which are not read but make readers stop at a header where they find no number, in the
# forms tar programs write: octal digits the same way (BusyBox fills a whole owner or time field when the
# value overflows it), all NULs (the device numbers of files, fields a writer leaves unused), or base-256
# for owners and times too large for octal (negative only for times before 1970).
_TAR_NUMERIC_FIELDS = {
    "mode": re.compile(rb" *[0-7]{1,7}[\0 ]*|\0*"),
    "uid": re.compile(rb" *[0-7]{1,8}[\0 ]*|\0*|\x80.*", re.DOTALL),
    "gid": re.compile(rb" *[0-7]{1,8}[\0 ]*|\0*|\x80.*", re.DOTALL),
    "mtime": re.compile(rb" *[0-7]{1,12}[\0 ]*|\0*|[\x80\xff].*", re.DOTALL),
    "devmajor": re.compile(rb" *[0-7]{1,7}[\0 ]*|\0*"),
    "devminor": re.compile(rb" *[0-7]{1,7}[\0 ]*|\0*"),
}
# The most a central entry may give as the version needed to extract it: 4.5 (ZIP64), what every writer puts
# there for stored and deflated members, with no system in the upper byte. Info-ZIP unzip skips a member
# that needs more, and asks before it extracts one marked as needing VMS.
_ZIP_MOST_NEEDED = 45
# A directory member's mode must let its owner write into it and search it: an extractor that gives a
# directory its mode as it makes it (BusyBox) cannot otherwise write what lies below it.
_DIRECTORY_OWNER_BITS = 0o300
# What a decompressor takes for its own format at the start of a file: a tar that begins so is read as
# another archive by extractors that detect compression (zstd and its skippable frames, lz4, xz, bzip2,
# lzip, compress, gzip, lzop, lrzip, grzip).
_COMPRESSED_MAGIC = re.compile(
    rb"\x28\xb5\x2f\xfd|[\x50-\x5f]\x2a\x4d\x18|\x04\x22\x4d\x18|\xfd7zXZ\x00|BZh[1-9]1AY&SY|LZIP\x01|\x1f\x9d"
    rb"|\x1f\x8b\x08|\x89LZO\x00\r\n\x1a\n|LRZI|GRZipII\x00\x02\x04:\)")
# The old lzma format has no magic: its readers guess from the properties byte and a dictionary size of
# one or two bits (or whole MiB) from 4 KiB up.
_LZMA_PROPERTIES = 224
_LZMA_SMALLEST_DICTIONARY = 1 << 12
# The pax records a bundle's members may carry, the rest refused: names and sizes, which are read, and
# times, owners and the extended attributes that tar programs write by default, which are not.
_PAX_HONOURED = ("path", "size", "linkpath")
_PAX_NUMBERS = {"mtime": re.compile(rb"-?[0-9]+(?:\.[0-9]+)?"), "atime": re.compile(rb"-?[0-9]+(?:\.[0-9]+)?"),
                "ctime": re.compile(rb"-?[0-9]+(?:\.[0-9]+)?"), "uid": re.compile(rb"[0-9]+"),
                "gid": re.compile(rb"[0-9]+")}
_PAX_OWNER_NAMES = ("uname", "gname")
_PAX_OWNER_NAME_BYTES = 32
_PAX_XATTR_PREFIXES = ("SCHILY.xattr.", "LIBARCHIVE.xattr.")
_PAX_XATTRS = 16  # in one pax header
_PAX_XATTR_BYTES = 4 * 1024  # one attribute's value
_PAX_RECORDS = 64  # in one pax header
_TAR_EXTENSIONS_BYTES = 16 * 1024 * 1024  # every pax header and GNU long name of an archive together
# The longest tar a bundle can need: every file at the limits, its manifest and signature, the extension
# data, a header, a pax header and a GNU long name for each member with their padding, the end blocks and
# the last record's padding. A gzip member is inflated no further.
_TAR_LARGEST = (MAX_TOTAL_BYTES + MAX_MANIFEST_BYTES + MAX_SIGNATURE_BYTES + _TAR_EXTENSIONS_BYTES
                + MAX_ARCHIVE_MEMBERS * 6 * _TAR_BLOCK + 2 * _TAR_BLOCK + _TAR_RECORD)
# A member name longer than this can be no bundle name below any top-level directory that passes the
# segment rule; only its first characters are kept, which fail the rules as the whole name would.
_MEMBER_NAME_KEPT = 2 * MAX_PATH_CHARACTERS + 3
# Inflated and fed to zlib in pieces this small, so that the allocator hands each piece's fresh object the
# memory of the one before: pieces of a mebibyte would each fault in new pages.
_INFLATE_PIECE_BYTES = 64 * 1024
# Files whose bytes are needed before the listed files are checked: a tar listing keeps them as it passes.
_EARLY_FILES = {MANIFEST_NAME: MAX_MANIFEST_BYTES, SIGNATURE_NAME: MAX_SIGNATURE_BYTES}


class _ArchiveFault(_Refusal):
    """A fault of the archive's structure met while reading it through: the pass over it cannot go on."""

    check_default = "archive"


class _Member:
    """One archive member as listed: its name and kind, its data's size and where that data lies."""

    # A deep bundle lists thousands of directories for its files: a member holds no more than they need.
    __slots__ = ("name", "kind", "size", "offset", "path", "foreign")

    def __init__(self, name, kind, size):
        """Hold the member's name as stored (decoded), its kind and its data's size."""
        self.name = None if name is None else name[:_MEMBER_NAME_KEPT]  # None: the root itself
        self.kind = kind
        self.size = size
        self.offset = None  # where the member's data starts, for a member whose data is read
        self.path = None  # the bundle path name, or None for the root and the top-level directory
        self.foreign = None  # beside the bundle's top-level directory: the top-level name it lies below


class _FileMember(_Member):
    """A file's member: also how its data is stored and what the listing found in it."""

    __slots__ = ("packed", "method", "crc", "kept", "digest")

    def __init__(self, name, kind, size):
        """Hold what a member holds; nothing is known of the data yet."""
        super().__init__(name, kind, size)
        self.packed = self.method = self.crc = None
        self.kept = None
        self.digest = None  # a file whose data the listing checked: what _read_content found in it


def _listed_member(name, kind, size):
    """Make the member of a listed entry: a _FileMember for a file, a _Member for anything else."""
    return (_FileMember if kind == "file" else _Member)(name, kind, size)
# <<< archive


def _open_bundle(root, rereads=False):
    """Open the bundle at root once: a directory as a _Tree, a regular file that holds an archive as one.

    rereads: whether a pass after the listing reads the files again, as an extraction does to write them as
    they are checked; without one, a .tar.gz has its files checked as its listing inflates them."""
    if _DESCRIPTORS:
        try:
            return _Tree(root, _open_directory(root))
        except OSError as error:
            if error.errno != errno.ENOTDIR:
                raise _system_error(error, root) from None
        _load_section("archive")
        archive = _open_archive(root, rereads)
        if archive is None:
            raise _Refusal("bundle is neither a directory nor a supported archive (.zip, ustar/pax/GNU .tar, .tar.gz)",
                           "bundle")
        return archive
    _load_section("archive")  # without descriptors a directory is known as one only once it is no archive
    archive = _open_archive(root, rereads)
    if archive is None and not stat.S_ISDIR(os.lstat(root).st_mode):
        raise _Refusal("bundle is neither a directory nor a supported archive (.zip, ustar/pax/GNU .tar, .tar.gz)",
                       "bundle")
    return _Tree(root, None) if archive is None else archive


# >>> compiled when used: archive
def _open_archive(root, rereads=False):
    """Open root as an archive when it is a regular file that holds one; None when it is anything else.

    Unless rereads, a .tar.gz checks its files' data as its listing inflates them."""
    try:
        status = os.lstat(root)
    except OSError:
        return None
    if not stat.S_ISREG(status.st_mode):
        return None  # opening a pipe or a device could block or have effects: only a regular file is opened
    descriptor = os.open(str(root), _READ_FLAGS)
    try:
        handle = open(descriptor, "rb", buffering=0)
    except BaseException:
        os.close(descriptor)
        raise
    try:
        status = os.fstat(handle.fileno())
        head = _read_at(handle, 0, min(status.st_size, _TAR_BLOCK)) if stat.S_ISREG(status.st_mode) else b""
        if head.startswith((_ZIP_LOCAL, _GZIP_MAGIC)) and _passes_as_tar_header(head):
            raise ValueError("invalid bundle archive")  # a tar program reads the same file as a tar
        if head.startswith(_ZIP_LOCAL):
            archive = _ZipArchive(root, handle, status.st_size)
        elif head.startswith(_GZIP_MAGIC):
            archive = _TarArchive(root, handle, status.st_size, True, not rereads)
        elif _tar_header(head) is not None:
            archive = _TarArchive(root, handle, status.st_size, False)
        elif head and _zip_end_at(handle, status.st_size) is not None:
            # Ends as a ZIP file but has something else at its start: a ZIP with data before its first member.
            archive = _ZipArchive(root, handle, status.st_size)
        else:
            handle.close()
            return None
    except BaseException:
        handle.close()
        raise
    return archive


def _read_at(handle, offset, count):
    """Read exactly count bytes at offset; an archive that ends before them is invalid."""
    handle.seek(offset)
    data = handle.read(count)
    if len(data) != count:
        raise _ArchiveFault("invalid bundle archive")
    return data


class _Archive:
    """A bundle held in an archive: the operations of a bundle directory over its listed members."""

    kind = None

    def __init__(self, root, handle):
        """Hold the archive's path and handle; the subclass lists the members."""
        self.root = root
        self._handle = handle
        self._members = []
        self._top = None
        self._paths = {}  # each bundle path name's first member
        self._twice = set()  # the path names of more than one member
        self._reading = None  # while a member's headers are read, its name as stored

    def close(self):
        """Close the archive's descriptor."""
        self._handle.close()

    @contextlib.contextmanager
    def _faults(self, member=None):
        """Make every fault raised inside an archive fault, naming the member read (or the one being listed)."""
        try:
            yield
        except ValueError as error:
            if isinstance(error, _Refusal) and (error.path is not None or not isinstance(error, _ArchiveFault)):
                raise
            if member is not None:
                name = member.path or member.name
            elif self._reading is not None:
                name = self._listed_name(self._reading)
            else:
                name = None
            refusal = _ArchiveFault if isinstance(error, _ArchiveFault) else _Refusal
            raise refusal(getattr(error, "message", str(error)), "archive", name) from None
        finally:
            self._reading = None

    def _listed_name(self, name):
        """Return a member's name as a message shows it while listing: below the first member's top-level name."""
        first = self._members[0].name if self._members and self._members[0].name is not None else None
        if first is not None:
            top = first.split("/", 1)[0]
            if name.startswith(top + "/"):
                return name[len(top) + 1:]
        return name

    def _arrange(self):
        """Give each member its bundle path name: at the root, or below the one top-level directory."""
        names = [member.name for member in self._members if member.name is not None]
        if names:
            first = names[0].split("/", 1)[0]
            below = first + "/"
            if (any(name.startswith(below) for name in names)
                    and all(name == first or name.startswith(below) for name in names)):
                self._top = first
            elif MANIFEST_NAME not in names:
                # Several top-level names, as a desktop archiver's __MACOSX beside the bundle's directory: the
                # bundle's is the first that holds a manifest, and the others are entries it does not expect.
                self._top = next((name[:-len(MANIFEST_NAME) - 1] for name in names
                                  if name.endswith("/" + MANIFEST_NAME) and name.count("/") == 1), None)
        del names  # the names as stored go once the members have their paths
        top = self._top
        for member in self._members:
            if member.name is None:
                continue
            if top is not None and member.name != top and not member.name.startswith(top + "/"):
                member.foreign = member.name.split("/", 1)[0]
                continue
            if top is None:
                path = member.name
            elif member.name != top:
                path = member.name[len(top) + 1:]
            elif member.kind == "directory":
                continue
            else:
                path = ""  # the top-level name held by something other than a directory: the root itself
            member.path = path
            if path in self._paths:
                self._twice.add(path)
            else:
                self._paths[path] = member
            if path and top is not None:
                member.name = None  # from here on only its path is read: the name as stored need not stay

    def _named(self, name):
        """Return the one regular member name; refuse it as the inventory would when it is not that."""
        member = self._paths.get(name)
        if member is None:
            raise _missing_refusal(name)
        if name in self._twice:  # listed twice: the second is the extra one
            raise _Refusal(_MISSING_TEXT, None, name, "extra " + _shown_name(name))
        if member.kind != "file":
            raise _entry_refusal(member.kind, name, (), ())
        return member

    def read(self, name, limit):
        """Read a whole member of at most limit bytes."""
        member = self._named(name)
        with self._faults(member), self._open_member(member, limit) as handle:
            data = bytearray(min(limit, member.size) + 1)
            total = _read_into(handle, data, 0, len(data))
            if total > limit:
                raise _Refusal("file exceeds size limit")
            handle.intact()
        return bytes(data[:total])

    def inventory(self, names, explanation=None):
        """Require the members to be exactly the expected files and their directories, in member order.

        The first faulty member is raised; with explanation every fault goes to it instead."""

        def fault(refusal):
            """Raise the refusal, or hand it to the explanation."""
            if explanation is None:
                raise refusal
            explanation.add(refusal)

        names = set(names)
        expected_directories = _PathDirectories(names)
        if self._top is not None:
            try:
                _safe_name(self._top)
            except ValueError as error:
                fault(_Refusal(str(error), "inventory", self._top))
        roots = set()  # the root's own entries, by the name each stands under: its top-level directory or "./"
        foreign = set()
        found = set()
        for member in self._members:
            name = member.path
            if member.foreign is not None:
                if member.foreign not in foreign:
                    foreign.add(member.foreign)
                    kind = "file" if member.name == member.foreign and member.kind != "directory" else "directory"
                    refusal = _Refusal(_UNEXPECTED[kind][0], "inventory", member.foreign,
                                       "extra " + _shown_name(member.foreign) if kind == "file" else None)
                    refusal.difference = "extra"
                    fault(refusal)
                continue
            if name is None:
                if member.kind == "directory":
                    # The root is a name like any other: an archive lists it at most once.
                    if member.name in roots:
                        refusal = _Refusal(_MISSING_TEXT, "inventory", member.name or ".",
                                           "extra " + _shown_name(member.name or "."))
                        refusal.difference = "extra"
                        fault(refusal)
                    roots.add(member.name)
                continue
            # "" is the top-level directory's name, or "./", held by something else: the root, not a name.
            if name and name in self._twice and self._paths[name] is not member:  # an earlier member had it
                refusal = _entry_refusal(member.kind, name, (), ())
                if refusal.difference != "unsafe-name":  # an unsafe name is refused as such, also twice
                    refusal = _Refusal(_MISSING_TEXT, "inventory", name, "extra " + _shown_name(name))
                    refusal.difference = "extra"
                fault(refusal)
                continue
            if name:
                refusal = _entry_refusal(member.kind, name, names, expected_directories)
            else:
                refusal = _entry_refusal(member.kind, member.name, (), ())  # the root, held by no directory
            if refusal is not None:
                fault(refusal)
            elif member.kind == "file":
                found.add(name)
        for name in sorted(names - found):
            if explanation is None or name not in explanation.flagged:
                fault(_missing_refusal(name))

    def check_listed(self, records, buffer, outcomes=None, writer=None):
        """Check every listed file in member order; raise the failure that comes first in path order.

        With outcomes, a mapping, each listed file checked goes into it: None when it held, else its failure.
        With writer, each file's bytes are also written as they are read."""
        failures = {}
        payloads = {}
        checked = set()
        with self._faults(), self._listed_pass(records, writer) as check:
            for member in self._members:
                record = records.get(member.path) if member.kind == "file" else None
                if record is None:
                    continue
                checked.add(member.path)
                if member.size > record["size"]:
                    failures[member.path] = _mismatch(member.path)  # longer than listed: a changed file
                    continue
                try:
                    with self._faults(member):
                        kept = check(member, record, buffer)
                except _ArchiveFault:
                    raise
                except ValueError as error:
                    failures[member.path] = error
                    continue
                if kept is not None:
                    payloads[member.path] = kept
        if outcomes is not None:
            outcomes.update((name, failures.get(name)) for name in records if name in checked)
        for name in records:
            if name in failures:
                raise failures[name]
        return payloads

    @contextlib.contextmanager
    def _listed_pass(self, records, writer):
        """Yield the check of one listed member's data against its record, read in a pass over the members."""
        with self._data_pass() as open_member:

            def check(member, record, buffer):
                """Read the member's data and check it; return its bytes when they are kept."""
                with open_member(member, record["size"]) as handle:
                    return _check_listed_content(handle, member.path, record, buffer, handle.intact, writer)

            yield check


# === ZIP files

class _ZipArchive(_Archive):
    """A bundle in a ZIP file, listed from its central directory and checked against its local headers."""

    kind = "zip"

    def __init__(self, root, handle, size):
        """List the members and check the file's structure."""
        super().__init__(root, handle)
        self._size = size
        with self._faults():
            self._list()
        self._arrange()

    def _end_record(self):
        """Return the central directory's entry count, size and offset, and where it must end."""
        handle = self._handle
        found = _zip_end_at(handle, self._size)
        if found is None:
            raise ValueError("invalid bundle archive")
        end, (_, disk, first_disk, disk_entries, entries, length, offset, comment_length) = found
        if disk_entries != entries or not _ZIP_COMMENT.fullmatch(
                _read_at(handle, end + _ZIP_END_RECORD.size, comment_length)):
            raise ValueError("invalid bundle archive")
        locator = end - _ZIP64_LOCATOR_RECORD.size
        if locator >= 0 and _read_at(handle, locator, len(_ZIP64_LOCATOR)) == _ZIP64_LOCATOR:
            _, zip64_disk, record, disks = _ZIP64_LOCATOR_RECORD.unpack(
                _read_at(handle, locator, _ZIP64_LOCATOR_RECORD.size))
            if zip64_disk or disks != 1 or record > locator - _ZIP64_END_RECORD.size:
                raise ValueError("invalid bundle archive")
            (signature, record_size, _, _, disk64, first_disk64, disk_entries64, entries64, length64,
             offset64) = _ZIP64_END_RECORD.unpack(_read_at(handle, record, _ZIP64_END_RECORD.size))
            # The short fields either say "see the ZIP64 record" or hold the same values; the record's size
            # counts the bytes after its size field.
            counted = _ZIP64_END_RECORD.span("record_size").stop
            if (signature != _ZIP64_END or record + counted + record_size != locator
                    or record_size < _ZIP64_END_RECORD.size - counted or disk64 or first_disk64
                    or disk_entries64 != entries64 or disk not in (0, 0xFFFF) or first_disk not in (0, 0xFFFF)
                    or entries not in (0xFFFF, entries64) or length not in (0xFFFFFFFF, length64)
                    or offset not in (0xFFFFFFFF, offset64)):
                raise ValueError("invalid bundle archive")
            return entries64, length64, offset64, record
        if disk or first_disk or 0xFFFF == entries or 0xFFFFFFFF in (length, offset):
            raise ValueError("invalid bundle archive")
        return entries, length, offset, end

    def _list(self):
        """Read the central directory, bounded before any member is kept, and each member's local header."""
        entries, length, offset, end = self._end_record()
        # No list is built for more members than a bundle can have: its files, the directories on their
        # paths, a top-level directory and a "./" root.
        if not (0 < entries <= MAX_ARCHIVE_MEMBERS
                and entries * _ZIP_CENTRAL_RECORD.size <= length <= entries * _ZIP_LARGEST_ENTRY
                and offset + length == end):
            raise ValueError("invalid bundle archive")
        window = _Window(self._handle, offset, end)
        # The members and their data fill the file from its start to the central directory, each once. The
        # members that follow each other from the start are placed as they come; only the spans of the rest
        # are kept, to be placed in order after them.
        reached, apart = 0, []
        for _ in range(entries):
            member, start, stop = self._central_entry(window, offset)
            self._members.append(member)
            self._reading = None
            if start == reached:
                reached = stop
            else:
                apart.append((start, stop))
        if not window.done():
            raise ValueError("invalid bundle archive")
        for start, stop in sorted(apart):
            if start != reached:
                raise ValueError("invalid bundle archive")
            reached = stop
        if reached != offset:
            raise ValueError("invalid bundle archive")

    def _central_entry(self, window, directory):
        """Read one central directory entry and check its local header; return the member and the span from
        its local header to the end of its data."""
        entry = _ZIP_CENTRAL_RECORD.read(window.take(_ZIP_CENTRAL_RECORD.size))
        flags, method, crc, attributes = entry.flags, entry.method, entry.crc, entry.attributes
        raw = window.take(entry.name_length)
        if entry.signature == _ZIP_CENTRAL:
            self._reading = raw.decode("utf-8" if flags & _ZIP_UTF8_FLAG else "cp437", "surrogateescape")
        extra = window.take(entry.extra_length)
        # A member's comment is shown by some extractors as if it were the archive's: none is accepted.
        if (entry.signature != _ZIP_CENTRAL or entry.comment_length or flags & _ZIP_REFUSED_FLAGS
                or method not in (_ZIP_STORED, _ZIP_DEFLATED) or entry.version > _ZIP_MOST_NEEDED):
            raise ValueError("invalid bundle archive")
        _zip_extras_allowed(extra, True)
        size, packed, offset, disk = _zip64_values(
            extra, (entry.size, 0xFFFFFFFF, 8), (entry.packed, 0xFFFFFFFF, 8), (entry.offset, 0xFFFFFFFF, 8),
            (entry.disk, 0xFFFF, 4))
        if disk or (method == _ZIP_STORED and packed != size):
            raise ValueError("invalid bundle archive")
        # The type in the upper bits is taken by extractors whatever system made the member: a Unix type
        # is judged from every system, and only where none is set does the name alone tell the kind.
        mode = attributes >> 16
        slash = raw.endswith(b"/")
        if stat.S_IFMT(mode) == 0:
            kind = "directory" if slash else "file"
        elif stat.S_ISLNK(mode):
            kind = "link"
        elif stat.S_ISDIR(mode):
            kind = "directory"
        elif stat.S_ISREG(mode):
            kind = "file"
        else:
            kind = "special"
        # A name, a mode and a DOS attribute that tell different kinds are read differently by extractors.
        if (slash != (kind == "directory") and kind != "special") or (
                attributes & _ZIP_DOS_DIRECTORY and kind != "directory") or (kind == "directory" and size):
            raise ValueError("invalid bundle archive")
        if kind == "directory" and stat.S_IFMT(mode) and not _owner_fills(mode):
            raise ValueError("invalid bundle archive")
        name = raw.decode("utf-8" if flags & _ZIP_UTF8_FLAG else "cp437", "surrogateescape")
        member = _listed_member(_member_name(name, kind), kind, size)
        data, end = self._local_header(member, raw, flags, directory, offset, (method, crc, packed))
        if kind == "file":
            member.offset, member.method, member.crc, member.packed = data, method, crc, packed
        return member, offset, end

    def _local_header(self, member, raw, flags, directory, offset, stored):
        """Require the member's local header at offset to agree with its central entry, which gives how its
        data is stored: (method, CRC, packed size). Return where its data starts and where the member ends."""
        handle = self._handle
        method, central_crc, central_packed = stored
        if offset > directory - _ZIP_LOCAL_RECORD.size:
            raise ValueError("invalid bundle archive")
        header = _ZIP_LOCAL_RECORD.read(_read_at(handle, offset, _ZIP_LOCAL_RECORD.size))
        name_length, extra_length, crc = header.name_length, header.extra_length, header.crc
        start = offset + _ZIP_LOCAL_RECORD.size
        if (header.signature != _ZIP_LOCAL or header.flags != flags or header.method != method
                or name_length != len(raw) or start + name_length + extra_length > directory
                or _read_at(handle, start, name_length) != raw):
            raise ValueError("invalid bundle archive")
        extra = _read_at(handle, start + name_length, extra_length)
        _zip_extras_allowed(extra, False)
        size, packed = _zip64_values(extra, (header.size, 0xFFFFFFFF, 8), (header.packed, 0xFFFFFFFF, 8))
        described = flags & _ZIP_DESCRIPTOR_FLAG
        # With a data descriptor the local header may leave the CRC and sizes at 0: the descriptor has them.
        if any(local != central and not (described and local == 0)
               for local, central in ((crc, central_crc), (packed, central_packed), (size, member.size))):
            raise ValueError("invalid bundle archive")
        data = start + name_length + extra_length
        end = data + central_packed
        if end > directory:
            raise ValueError("invalid bundle archive")
        if described:
            wide = any(block == _ZIP64_EXTRA for block, _ in _zip_extra_blocks(extra))
            layout = _ZIP64_DESCRIPTOR_RECORD if wide else _ZIP_DESCRIPTOR_RECORD
            head = _read_at(handle, end, min(len(_ZIP_DESCRIPTOR), directory - end))
            if head == _ZIP_DESCRIPTOR:
                end += len(_ZIP_DESCRIPTOR)
            if end + layout.size > directory or layout.unpack(_read_at(handle, end, layout.size)) != (
                    central_crc, central_packed, member.size):
                raise ValueError("invalid bundle archive")
            end += layout.size
        return data, end

    @contextlib.contextmanager
    def _data_pass(self):
        """Read members where they lie."""
        yield self._open_member

    def _open_member(self, member, limit):
        """Open a member's data for reading: its inflated size first checked against limit."""
        return _ZipData(self._handle, member, limit)


def _owner_fills(mode):
    """Tell whether a directory's mode lets its owner write into it and search it."""
    return mode & _DIRECTORY_OWNER_BITS == _DIRECTORY_OWNER_BITS


def _zip_end_at(handle, size):
    """Return where the end record of a ZIP file lies and its fields, when the file ends in exactly one."""
    tail_start = max(0, size - _ZIP_TAIL_BYTES)
    tail = _read_at(handle, tail_start, size - tail_start)
    at = tail.rfind(_ZIP_END)
    if at < 0 or len(tail) - at < _ZIP_END_RECORD.size:
        return None
    fields = _ZIP_END_RECORD.unpack_from(tail, at)
    if fields[-1] != len(tail) - at - _ZIP_END_RECORD.size:
        return None  # its comment does not reach the end of the file exactly
    return tail_start + at, fields


def _zip_extra_blocks(extra):
    """Return the (kind, data) blocks of a ZIP extra field; one that runs past its end is invalid."""
    blocks = []
    at = 0
    while at < len(extra):
        if at + _ZIP_EXTRA_BLOCK.size > len(extra):
            raise ValueError("invalid bundle archive")  # bytes after the last block that are no block
        kind, length = _ZIP_EXTRA_BLOCK.unpack_from(extra, at)
        at += _ZIP_EXTRA_BLOCK.size
        if at + length > len(extra):
            raise ValueError("invalid bundle archive")
        blocks.append((kind, extra[at:at + length]))
        at += length
    return blocks


def _zip_extras_allowed(extra, central):
    """Require an extra field to hold only the blocks that rename, retype and hide nothing, each once."""
    kinds = set()
    for kind, data in _zip_extra_blocks(extra):
        if kind not in _ZIP_EXTRAS or kind in kinds:
            raise ValueError("invalid bundle archive")
        kinds.add(kind)
        if kind == _ZIP_TIMES_EXTRA:
            # A flags byte and a time for each flag; the central block may hold the modification time alone.
            flags = data[0] if data else 0xFF
            lengths = {1 + 4 * bin(flags).count("1")} | ({5} if central else set())
            if flags > 7 or len(data) not in lengths:
                raise ValueError("invalid bundle archive")


def _zip64_values(extra, *fields):
    """Return each (value, mark, width) field's value, taken from the ZIP64 extra block where it holds mark."""
    data = b"".join(block for kind, block in _zip_extra_blocks(extra) if kind == _ZIP64_EXTRA)
    values = []
    at = 0
    for value, mark, width in fields:
        if value == mark:
            if at + width > len(data):
                raise ValueError("invalid bundle archive")
            value = int.from_bytes(data[at:at + width], "little")
            at += width
        values.append(value)
    return values


class _Window:
    """Read a span of a file from its start, a piece at a time, never past its end."""

    def __init__(self, handle, start, end):
        """Begin at start; end is where the span ends."""
        self._handle = handle
        self._position = start
        self._end = end
        self._data = b""
        self._at = 0

    def take(self, count):
        """Return the next count bytes of the span."""
        if self._at + count > len(self._data):
            self._data = self._data[self._at:]
            self._at = 0
            wanted = max(count, _ZIP_WINDOW_BYTES) - len(self._data)
            wanted = min(wanted, self._end - self._position)
            if len(self._data) + wanted < count:
                raise ValueError("invalid bundle archive")
            self._data += _read_at(self._handle, self._position, wanted)
            self._position += wanted
        data = self._data[self._at:self._at + count]
        self._at += count
        return data

    def skip(self, count):
        """Pass over the next count bytes of the span."""
        kept = len(self._data) - self._at
        if count <= kept:
            self._at += count
            return
        if self._position + count - kept > self._end:
            raise ValueError("invalid bundle archive")
        self._position += count - kept
        self._data = b""
        self._at = 0

    def done(self):
        """Tell whether the whole span was read."""
        return self._at == len(self._data) and self._position == self._end


class _MemberData:
    """A member's data as a reader of its own context; the archive's descriptor stays open after it."""

    def __enter__(self):
        """Use as its own context."""
        return self

    def __exit__(self, kind, error, trace):
        """Nothing to release."""
        return False


class _ZipData(_MemberData):
    """A ZIP member's data, inflated as it is read; its CRC and size checked by intact()."""

    def __init__(self, handle, member, limit):
        """Refuse a member larger than limit before anything of it is read."""
        if member.size > limit:
            raise _Refusal("file exceeds size limit")
        self._handle = handle
        self._member = member
        self._position = member.offset
        self._left = member.packed
        self._inflater = zlib.decompressobj(-zlib.MAX_WBITS) if member.method == _ZIP_DEFLATED else None
        self._input = bytearray(min(READ_PIECE_BYTES, member.packed)) if self._inflater is not None else None
        self._filled = 0  # of the input read so far, how much there is and how much zlib was given
        self._fed = 0
        self._crc = 0
        self._count = 0

    def _packed(self, view):
        """Read the next stored bytes into view, at most as many as are left; the file must hold them."""
        count = min(len(view), self._left)
        self._handle.seek(self._position)
        got = self._handle.readinto(memoryview(view)[:count]) if count else 0
        if count and not got:
            raise _ArchiveFault("invalid bundle archive")
        self._position += got
        self._left -= got
        return got

    def readinto(self, view):
        """Fill the start of view with the member's next bytes; return how many (0 at its end)."""
        view = memoryview(view)
        if self._inflater is None:
            count = self._packed(view)
            # On the piece as read, the whole buffer where it fills one: PyPy copies a view it is handed.
            whole = view.obj if count == len(view.obj) else view[:count]
            self._crc = zlib.crc32(whole, self._crc)
            self._count += count
            return count
        while not self._inflater.eof:
            data = self._inflater.unconsumed_tail
            if not data:
                if self._fed == self._filled:
                    if not self._left:
                        raise ValueError("invalid bundle archive")  # the deflated stream stops short
                    self._filled, self._fed = self._packed(self._input), 0
                data = memoryview(self._input)[self._fed:min(self._fed + _INFLATE_PIECE_BYTES, self._filled)]
                self._fed += len(data)
            try:
                piece = self._inflater.decompress(data, min(len(view), _INFLATE_PIECE_BYTES))
            except zlib.error:
                raise ValueError("invalid bundle archive") from None
            if piece:
                view[:len(piece)] = piece
                self._crc = zlib.crc32(piece, self._crc)
                self._count += len(piece)
                return len(piece)
        return 0

    def intact(self):
        """Require the member's data to end where its records say, with their size and CRC."""
        if self._inflater is not None:
            while not self._inflater.eof and self._count <= self._member.size:
                if not self.readinto(bytearray(1)):
                    break
            if (self._left or self._fed != self._filled or self._inflater.unconsumed_tail
                    or self._inflater.unused_data):
                raise ValueError("invalid bundle archive")
        if self._left or self._count != self._member.size or self._crc != self._member.crc:
            raise ValueError("invalid bundle archive")


# === Tar files

class _TarArchive(_Archive):
    """A bundle in a tar file, or in a gzip member that holds one: listed from the front, header by header."""

    def __init__(self, root, handle, size, compressed, digests=False):
        """List the members and check the stream's structure; with digests, also hash and scan each file's
        data as the listing passes it, so that a gzip member is inflated once."""
        super().__init__(root, handle)
        self.kind = "tar.gz" if compressed else "tar"
        self._size = size
        self._compressed = compressed
        self._digests = digests
        if compressed and _read_at(handle, _GZIP_FLAGS, 1)[0] & _GZIP_EXTRA_FLAG:
            raise ValueError("invalid bundle archive")  # an extra field can carry a whole other archive
        # A ZIP end record near the end makes the file a ZIP to ZIP readers, unless it is a listed file's.
        tail_start = max(0, size - _ZIP_TAIL_BYTES)
        tail = _read_at(handle, tail_start, size - tail_start)
        ends = [tail_start + at for at in _find_all(tail, _ZIP_END)]
        marks = [mark for at in ends for mark in (at, at + len(_ZIP_END))] if compressed else ()
        stream = self._stream(marks)
        with self._faults():
            self._list(stream)
            self._ending = stream.finish()
        self._zip_ends_inside_files(ends, stream.marked if compressed else None)
        self._arrange()

    def _stream(self, marks=()):
        """A new pass over the tar from its start; marks as _InflatedStream takes them."""
        if self._compressed:
            return _InflatedStream(self._handle, marks)
        return _FileStream(self._handle, self._size)

    def _zip_ends_inside_files(self, ends, marked):
        """Require every ZIP end record at the offsets ends to lie inside the data of one file member: in
        the file itself, or with marked (a gzip file's offsets to the tar's) where its bytes inflate to."""
        spans = sorted((member.offset, member.offset + member.size) for member in self._members
                       if member.kind == "file")
        starts = [start for start, _ in spans]
        for at in ends:
            if marked is None:
                start, stop = at, at + len(_ZIP_END)
            else:
                start, stop = marked.get(at), marked.get(at + len(_ZIP_END))
                if start is None or stop is None or start == stop:
                    raise ValueError("invalid bundle archive")  # in the gzip header or trailer
            index = bisect.bisect_right(starts, start) - 1
            if index < 0 or stop > spans[index][1]:
                raise ValueError("invalid bundle archive")

    def _list(self, stream):
        """Read every header; keep the members, bounded as they come, and the early files' bytes."""
        pax = None
        long_name = None
        top = None
        kept = set()  # names whose first member's bytes were kept
        retained = set()  # of the files kept for the checks after the listed files, those kept so far
        buffer = bytearray()  # the other files' data passes through it, grown to the largest piece needed
        extensions = 0  # bytes of pax headers and long names so far
        while True:
            block = stream.read(_TAR_BLOCK)
            if block == _TAR_END and self._members:
                # The end: a second zero block, then nothing but the zero padding of the last record.
                if pax is not None or long_name is not None or stream.read(_TAR_BLOCK) != _TAR_END:
                    raise ValueError("invalid bundle archive")
                stream.rest_is_zero(-stream.position % _TAR_RECORD)
                return
            if stream.position == _TAR_BLOCK and _compressed_start(block):
                raise ValueError("invalid bundle archive")  # extractors decompress it into another archive
            header = _tar_header(block)
            if header is None:
                raise ValueError("invalid bundle archive")
            name, kind_code, size, link = header
            if kind_code in (b"x", b"L"):
                extensions += size
                if (size > MAX_ARCHIVE_EXTENSION_BYTES or extensions > _TAR_EXTENSIONS_BYTES
                        or (pax if kind_code == b"x" else long_name) is not None):
                    raise ValueError("invalid bundle archive")
                data = stream.read(size)
                stream.skip(-size % _TAR_BLOCK)
                if kind_code == b"x":
                    pax, needed = _pax_records(data)
                    if not needed:
                        self._reading = pax.get("path")
                        raise ValueError("invalid bundle archive")
                else:
                    long_name = data.split(b"\0", 1)[0]
                continue
            if kind_code in _TAR_REFUSED:
                raise ValueError("invalid bundle archive")
            if long_name is not None:
                if pax is not None and "path" in pax:
                    raise ValueError("invalid bundle archive")  # named twice over
                name = long_name
            if pax is not None:
                name = pax.get("path", name)
                link = pax.get("linkpath", link)
                # Some readers take the header's size field, others the record: they must agree.
                if "size" in pax and not (pax["size"].isdigit() and int(pax["size"]) == size):
                    raise ValueError("invalid bundle archive")
            if len(self._members) >= MAX_ARCHIVE_MEMBERS:
                raise ValueError("invalid bundle archive")
            self._reading = name.decode("utf-8", "surrogateescape") if isinstance(name, bytes) else name
            if kind_code in _TAR_FILES:
                kind = "file"
            else:
                kind = _TAR_KINDS.get(kind_code, "special")
            if (link and kind in ("file", "directory")) or (kind_code in _TAR_EMPTY_KINDS and size):
                raise ValueError("invalid bundle archive")
            # The mode field holds octal digits or only NULs (mode 0), as _tar_header made sure.
            if kind == "directory" and not _owner_fills(int(block[_TAR_FIELDS["mode"]].strip(b" \0") or b"0", 8)):
                raise ValueError("invalid bundle archive")
            if kind_code in _TAR_SPARSE:
                _skip_sparse_map(block, stream)
            text = name.decode("utf-8", "surrogateescape") if isinstance(name, bytes) else name
            member = _listed_member(_member_name(text, kind), kind, size)
            member.offset = stream.position
            if member.name is not None:
                if top is None:
                    top = member.name.split("/", 1)[0]
                early = member.name[len(top) + 1:] if member.name.startswith(top + "/") else member.name
                if kind == "file" and size <= _EARLY_FILES.get(early, -1) and member.name not in kept:
                    kept.add(member.name)
                    member.kept = stream.read(size)
                    size = 0
                elif kind == "file" and self._digests:
                    # Each file is hashed and scanned now, its results compared once the manifest is read;
                    # report.json and public.pem, needed after that, are kept (once each, within their limits).
                    keep = early in _RETAINED and size <= _SIZE_LIMITS[early] and early not in retained
                    if keep:
                        retained.add(early)
                    elif len(buffer) < min(size, READ_PIECE_BYTES):
                        buffer = bytearray(min(size, READ_PIECE_BYTES))
                    member.digest = _read_content(stream, size, buffer, keep)
                    if member.digest[0] != size:
                        raise _ArchiveFault("invalid bundle archive")
                    member.kept = member.digest[3]
                    size = 0
            stream.skip(size + (-member.size % _TAR_BLOCK))
            self._members.append(member)
            self._reading = None
            pax = None
            long_name = None

    def read(self, name, limit):
        """Return the bytes of manifest.json or signature.base64, kept as the listing passed them."""
        member = self._named(name)
        if member.size > limit:
            raise _Refusal("file exceeds size limit")
        if member.kept is None:
            # Not kept as the listing passed it (it lay below a top-level name other than the first): read it
            # in a pass of its own.
            with self._faults(member), self._data_pass() as open_member, open_member(member, limit) as handle:
                data = bytearray(member.size)
                if _read_into(handle, data, 0, member.size) != member.size:
                    raise _ArchiveFault("invalid bundle archive")
            return bytes(data)
        return member.kept

    def _listed_pass(self, records, writer):
        """Yield the check of one listed member: against what the listing found, when it checked every listed
        file (and kept those needed later); else in a pass of its own."""
        listed = (member for member in self._members if member.kind == "file" and member.path in records)
        if writer is None and all(
                member.digest is not None and (member.path not in _RETAINED or member.kept is not None
                                               or member.size > records[member.path]["size"])
                for member in listed):
            return contextlib.nullcontext(_listed_outcome)
        return super()._listed_pass(records, writer)

    @contextlib.contextmanager
    def _data_pass(self):
        """Pass over the tar once more from its start, reading the members' data in member order."""
        stream = self._stream()

        def open_member(member, limit):
            """Open a member's data at its place in this pass, its size first checked against limit."""
            if member.size > limit:
                raise _Refusal("file exceeds size limit")
            stream.skip(member.offset - stream.position)
            return _StreamData(stream, member.size)

        yield open_member
        # Inflated again, the tar must be the one listed: the same length and the same trailer, which
        # zlib has checked the inflated bytes against.
        if stream.finish(True) != self._ending:
            raise _ArchiveFault("invalid bundle archive")


def _listed_outcome(member, record, buffer):
    """Check a listed member against its record by what the listing found in its data; return its bytes
    when they are kept. Its failures are those of _check_listed_content, in the same order."""
    _judge_listed(member.path, record, member.digest)
    return member.kept if member.path in _RETAINED else None


def _tar_header(block):
    """Return a tar header's (name, kind, size, link name) when block is a header; None when it is not.

    A header whose checksum or size is not in the one form read here, or whose other numbers are in none
    of the forms that writers use, makes the archive invalid."""
    if len(block) != _TAR_BLOCK or block[_TAR_FIELDS["magic"]] not in _TAR_MAGICS or not _passes_as_tar_header(block):
        return None
    stored = _tar_number(block[_TAR_FIELDS["checksum"]])
    size = _tar_number(block[_TAR_FIELDS["size"]])
    if stored != _tar_checksum(block):
        raise ValueError("invalid bundle archive")
    if not all(form.fullmatch(block[_TAR_FIELDS[field]]) for field, form in _TAR_NUMERIC_FIELDS.items()):
        raise ValueError("invalid bundle archive")
    kind = block[_TAR_FIELDS["typeflag"]]
    prefix = block[_TAR_FIELDS["prefix"]]
    if block[_TAR_FIELDS["magic"]] == _TAR_MAGICS[0]:
        prefix = prefix.split(b"\0", 1)[0]
    elif any(prefix) and kind != _TAR_SPARSE:
        # The old GNU header keeps times and a sparse map there, which some readers take for a prefix of
        # the name: only a sparse member, refused in any case, may hold anything.
        raise ValueError("invalid bundle archive")
    else:
        prefix = b""
    name = block[_TAR_FIELDS["name"]].split(b"\0", 1)[0]
    if prefix:
        name = prefix + b"/" + name
    return name, kind, size, block[_TAR_FIELDS["linkname"]].split(b"\0", 1)[0]


def _tar_checksum(block):
    """Return a tar header's checksum: the unsigned sum of its bytes, the checksum field's taken as blanks."""
    field = block[_TAR_FIELDS["checksum"]]
    return sum(block) - sum(field) + len(field) * ord(" ")


def _passes_as_tar_header(block):
    """Tell whether a tar reader may take block for a header: its checksum field, read as leniently as
    readers read it (octal after blanks or NULs, or base-256), holds its sum counted unsigned or signed."""
    if len(block) != _TAR_BLOCK:
        return False
    field = block[_TAR_FIELDS["checksum"]]
    if field[0] & 0x80:
        stored = int.from_bytes(field[1:], "big")
    else:
        digits = field.lstrip(b" \0")
        digits = digits[:len(digits) - len(digits.lstrip(b"01234567"))]
        if not digits:
            return False
        stored = int(digits, 8)
    unsigned = _tar_checksum(block)
    return stored == unsigned or stored == unsigned - 256 * sum(
        1 for code in itertools.chain(block[:_TAR_FIELDS["checksum"].start], block[_TAR_FIELDS["checksum"].stop:])
        if code >= 0x80)


def _tar_number(field):
    """Read a tar header's checksum or size in its one form: optional blanks, 1 to 11 octal digits, then
    only NULs and blanks to the field's end."""
    match = _TAR_OCTAL.fullmatch(field)
    if match is None:
        raise ValueError("invalid bundle archive")
    return int(match.group(1), 8)


def _pax_records(data):
    """Return a pax header's honoured records, and whether it holds only records a bundle needs.

    A record that cannot be read ends the reading at once; one that a bundle does not need is judged after
    the last, so that the member's path is known to the message."""
    records = {}
    keys = set()
    xattrs = 0
    needed = True
    at = 0
    while at < len(data):
        if len(keys) >= _PAX_RECORDS:
            raise ValueError("invalid bundle archive")
        space = data.find(b" ", at, at + 21)
        length = data[at:space]
        if space < 0 or not length.isdigit() or length.startswith(b"0"):
            raise ValueError("invalid bundle archive")
        end = at + int(length)
        key, equals, value = data[space + 1:end - 1].partition(b"=")
        if end > len(data) or end < space + 3 or data[end - 1:end] != b"\n" or not equals or not key:
            raise ValueError("invalid bundle archive")
        key = key.decode("utf-8", "surrogateescape")
        if key in keys:
            raise ValueError("invalid bundle archive")  # readers take the first or the last
        keys.add(key)
        if key in _PAX_HONOURED:
            records[key] = value.decode("utf-8", "surrogateescape") if key != "size" else value
        elif key in _PAX_NUMBERS:
            needed = needed and bool(_PAX_NUMBERS[key].fullmatch(value))
        elif key in _PAX_OWNER_NAMES:
            needed = needed and len(value) <= _PAX_OWNER_NAME_BYTES
        elif key.startswith(_PAX_XATTR_PREFIXES):
            xattrs += 1
            needed = needed and xattrs <= _PAX_XATTRS and len(value) <= _PAX_XATTR_BYTES
        else:
            needed = False
        at = end
    return records, needed


def _compressed_start(block):
    """Tell whether a decompressor would take a file that begins with block for its own format."""
    if _COMPRESSED_MAGIC.match(block):
        return True
    dictionary = int.from_bytes(block[1:5], "little")
    bits = bin(dictionary).count("1")
    return (block[0] <= _LZMA_PROPERTIES and dictionary >= _LZMA_SMALLEST_DICTIONARY
            and (bits == 1 or (bits == 2 and dictionary & (dictionary >> 1)) or dictionary % (1 << 20) == 0))


def _find_all(data, needle):
    """Return every offset in data where needle begins, overlapping ones included."""
    found = []
    at = data.find(needle)
    while at >= 0:
        found.append(at)
        at = data.find(needle, at + 1)
    return found


def _skip_sparse_map(block, stream):
    """Pass over the extension blocks of an old GNU sparse member's map."""
    extended = block[_TAR_GNU_EXTENDED]
    count = 0
    while extended:
        count += 1
        if count > MAX_ARCHIVE_MEMBERS:
            raise ValueError("invalid bundle archive")
        extended = stream.read(_TAR_BLOCK)[_TAR_SPARSE_EXTENDED]


def _member_name(name, kind):
    """Return a member's name as the bundle sees it: a directory's one trailing "/" and a leading "./" go;
    None for the root itself."""
    if kind == "directory" and name.endswith("/"):
        name = name[:-1]
    if name == "." and kind == "directory":
        return None
    if name.startswith("./"):
        name = name[2:]
    return name


# === The streams a tar file is read through

class _FileStream:
    """A tar file read from the front through its descriptor, passing over data by seeking."""

    def __init__(self, handle, size):
        """Begin at the file's start."""
        self._handle = handle
        self._size = size
        self.position = 0

    def readinto(self, view):
        """Fill the start of view with the next bytes; return how many (0 at the end)."""
        count = min(len(view), self._size - self.position)
        if count <= 0:
            return 0
        self._handle.seek(self.position)
        got = self._handle.readinto(memoryview(view)[:count])
        if not got:
            raise _ArchiveFault("invalid bundle archive")
        self.position += got
        return got

    def read(self, count):
        """Return exactly the next count bytes."""
        if count > self._size - self.position:
            raise _ArchiveFault("invalid bundle archive")
        data = _read_at(self._handle, self.position, count)
        self.position += count
        return data

    def skip(self, count):
        """Pass over the next count bytes, which must be there."""
        if count > self._size - self.position:
            raise _ArchiveFault("invalid bundle archive")
        self.position += count

    def rest_is_zero(self, limit):
        """Require everything up to the end to be at most limit zero bytes."""
        if self._size - self.position > limit:
            raise ValueError("invalid bundle archive")
        buffer = bytearray(min(READ_PIECE_BYTES, max(self._size - self.position, 0)))
        while True:
            count = self.readinto(buffer)
            if not count:
                return
            if buffer[:count].count(0) != count:
                raise ValueError("invalid bundle archive")

    def finish(self, anywhere=False):
        """Return what identifies the whole stream once it was passed: its length."""
        return self._size


class _InflatedStream:
    """The tar inside a gzip member, inflated from the start of the file as it is read; exactly one member.

    At each of the marks, offsets in the file, it notes in marked how far the tar had come once the bytes
    before that offset were inflated."""

    def __init__(self, handle, marks=()):
        """Begin inflating at the file's start."""
        handle.seek(0)
        self._handle = handle
        self._inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
        self._piece = memoryview(b"")
        self.position = 0
        self._input = bytearray(READ_PIECE_BYTES)  # read once, given to zlib in small pieces
        self._filled = 0
        self._fed = 0
        self._inflated = 0  # bytes of the tar inflated so far
        self._read = 0  # bytes of the file given to zlib so far
        self._marks = sorted(set(marks), reverse=True)
        self.marked = {}

    def _inflate(self, data):
        """Inflate the next bytes of the file, never past the longest tar that a bundle needs."""
        if self._inflated > _TAR_LARGEST:
            raise _ArchiveFault("invalid bundle archive")
        try:
            piece = self._inflater.decompress(data, min(_INFLATE_PIECE_BYTES, _TAR_LARGEST + 1 - self._inflated))
        except zlib.error:
            raise _ArchiveFault("invalid bundle archive") from None
        self._inflated += len(piece)
        return piece

    def _next_piece(self):
        """Inflate the next piece of the tar; empty at the end of the gzip member."""
        inflater = self._inflater
        while not inflater.eof:
            data = inflater.unconsumed_tail
            if not data:
                if self._marks and self._marks[-1] == self._read:
                    piece = self._inflate(b"")  # what the bytes before the mark still give
                    if piece:
                        return memoryview(piece)
                    self.marked[self._marks.pop()] = self._inflated
                    continue
                if self._fed == self._filled:
                    self._filled, self._fed = self._handle.readinto(self._input), 0
                stop = min(self._fed + _INFLATE_PIECE_BYTES, self._filled)
                if self._marks:
                    stop = min(stop, self._fed + self._marks[-1] - self._read)
                data = memoryview(self._input)[self._fed:stop]
                self._fed += len(data)
                self._read += len(data)
                if not data:
                    raise _ArchiveFault("invalid bundle archive")  # the gzip member stops short
            piece = self._inflate(data)
            if piece:
                return memoryview(piece)
        return memoryview(b"")

    def readinto(self, view):
        """Fill the start of view with the next bytes; return how many (0 at the end)."""
        if not self._piece:
            self._piece = self._next_piece()
        count = min(len(view), len(self._piece))
        view[:count] = self._piece[:count]
        self._piece = self._piece[count:]
        self.position += count
        return count

    def read(self, count):
        """Return exactly the next count bytes."""
        data = bytearray(count)
        if _read_into(self, data, 0, count) != count:
            raise _ArchiveFault("invalid bundle archive")
        return bytes(data)

    def skip(self, count):
        """Pass over the next count bytes, which must be there."""
        while count:
            if not self._piece:
                self._piece = self._next_piece()
                if not self._piece:
                    raise _ArchiveFault("invalid bundle archive")
            step = min(count, len(self._piece))
            self._piece = self._piece[step:]
            self.position += step
            count -= step

    def rest_is_zero(self, limit):
        """Require everything up to the end of the tar to be at most limit zero bytes."""
        end = self.position + limit
        while True:
            if not self._piece:
                self._piece = self._next_piece()
                if not self._piece:
                    return
            if self.position + len(self._piece) > end or bytes(self._piece).count(0) != len(self._piece):
                raise ValueError("invalid bundle archive")
            self.position += len(self._piece)
            self._piece = memoryview(b"")

    def finish(self, anywhere=False):
        """Inflate to the end (from anywhere, or only zeros left); require nothing after the gzip member.

        Return the tar's length and the member's trailer, which identify what was inflated."""
        if anywhere:
            self.position += len(self._piece)
            self._piece = self._next_piece()
            while self._piece:
                self.position += len(self._piece)
                self._piece = self._next_piece()
        else:
            self.rest_is_zero(0)
        if self._inflater.unused_data or self._fed != self._filled or self._handle.read(1):
            raise _ArchiveFault("invalid bundle archive")
        self._handle.seek(-_GZIP_TRAILER_BYTES, os.SEEK_END)
        return self.position, self._handle.read(_GZIP_TRAILER_BYTES)


class _StreamData(_MemberData):
    """A tar member's data in a pass over the tar: exactly its size."""

    def __init__(self, stream, size):
        """Read size bytes from the stream's current position."""
        self._stream = stream
        self._left = size

    def readinto(self, view):
        """Fill the start of view with the member's next bytes; return how many (0 at its end)."""
        count = min(len(view), self._left)
        if not count:
            return 0
        got = self._stream.readinto(memoryview(view)[:count])
        if not got:
            raise _ArchiveFault("invalid bundle archive")
        self._left -= got
        return got

    def intact(self):
        """A tar holds no check of its members' data beyond what the manifest's digests check."""
# <<< archive


# === Ed25519 through the OpenSSL tool


def _openssl(arguments):
    """Run one OpenSSL command and return its standard output."""
    # Through the module name `subprocess`, which is never the standard module here: see the seams above.
    try:
        completed = subprocess.run(
            ["openssl", *arguments],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            timeout=OPENSSL_SECONDS,
            check=False,
        )
    except (OSError, subprocess.TimeoutExpired) as error:
        raise ValueError("OpenSSL 1.1.1 or newer with Ed25519 support is required") from error
    if completed.returncode != 0:
        raise ValueError("OpenSSL key or signature operation failed")
    return completed.stdout


class _Interrupted(BaseException):
    """A terminating signal that arrived while temporary files existed."""


class _SignalGuard:
    """Turn SIGTERM, SIGHUP and SIGINT into one _Interrupted while armed; then end the process by the signal.

    Unarmed, a signal is only remembered. On leaving, a remembered signal goes to the handler that was
    there before (an enclosing guard's, or the program's own), or, where that was the default, ends the
    process as the signal would have, with nothing printed. Ignored signals stay ignored.
    """

    def __init__(self):
        """Start unarmed, with no signal seen."""
        self.signum = None
        self.armed = False
        self._previous = {}

    def __enter__(self):
        """Install the handler; only the main thread receives signals."""
        if threading.current_thread() is threading.main_thread():
            for name in _TERMINATING_SIGNALS:
                number = getattr(signal, name, None)
                previous = None if number is None else signal.getsignal(number)
                if previous is not None and previous != signal.SIG_IGN:
                    signal.signal(number, self._handle)
                    self._previous[number] = previous
        return self

    def _handle(self, number, frame):
        """Remember the first signal; raise _Interrupted once, where the program is, when armed."""
        if self.signum is None:
            self.signum = number
        if self.armed:
            self.armed = False
            raise _Interrupted()

    def arm(self):
        """From here on a signal interrupts; one that came already interrupts now."""
        self.armed = True
        if self.signum is not None and self.armed:
            self.armed = False
            raise _Interrupted()

    def disarm(self):
        """From here on a signal is only remembered."""
        self.armed = False

    def __exit__(self, kind, error, trace):
        """Restore the handlers, then pass on a remembered signal."""
        self.armed = False
        previous, self._previous = self._previous, {}
        for number, handler in previous.items():
            signal.signal(number, handler)
        if self.signum is not None and self.signum in previous:
            handler = previous[self.signum]
            if callable(handler) and handler is not signal.default_int_handler:
                handler(self.signum, None)
            else:
                _end_by_signal(self.signum)
        return False


def _end_by_signal(number):
    """End the process as the signal would have ended it, printing nothing."""
    if os.name == "nt":
        os._exit(_WINDOWS_CONTROL_C_EXIT)
    signal.signal(number, signal.SIG_DFL)
    if hasattr(signal, "pthread_sigmask"):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [number])
    os.kill(os.getpid(), number)
    os._exit(128 + number)


@contextlib.contextmanager
def _key_directory(prefix):
    """Make a private temporary directory, removed on every way out, a terminating signal included."""
    with _SignalGuard() as guard:
        directory = tempfile.mkdtemp(prefix=prefix, dir=_temporary_root())
        try:
            try:
                guard.arm()
                yield directory
            finally:
                guard.disarm()
                shutil.rmtree(directory)
        except _Interrupted:
            # Also when the signal cut the removal above short; the standard runner has ended the tool.
            shutil.rmtree(directory, ignore_errors=True)
            raise


def _temporary_root():
    """Return where temporary directories are made: on POSIX the real path of the default location.

    The default location may itself lie below a link that the system put there (/var on macOS, a
    TMPDIR through a link); it is resolved once, and every link check below it still applies. Windows
    keeps the location as it is, so that the reparse-point check refuses one reached through a junction.
    """
    if os.name == "nt":
        return None
    location = tempfile.gettempdir()
    if location not in _RESOLVED_TEMPORARY:
        _RESOLVED_TEMPORARY[location] = os.path.realpath(location)
    return _RESOLVED_TEMPORARY[location]


def _public_der(public_key):
    """Return the 44-byte DER form of an Ed25519 public key file's bytes."""
    _require_public_armour(public_key)
    with _key_directory("grindlewick-key-") as directory:
        path = Path(directory) / "public.pem"
        _write_new(path, public_key)
        der = _openssl(["pkey", "-pubin", "-in", str(path), "-pubout", "-outform", "DER", *_NO_PASS_PHRASE])
    if (len(der) != len(_ED25519_DER_PREFIX) + 32 or not der.startswith(_ED25519_DER_PREFIX)
            or not _encodes_public_key(public_key, der)):
        raise ValueError("only Ed25519 public keys are accepted")
    return der


def _require_public_armour(public_key):
    """Refuse a key file whose PEM armour is anything but one public key block, a private key above all."""
    # Decided by the file's form before the tool sees it: an OpenSSL that derives the public half of a
    # private key would accept one, and an older one would fail with a message that says less.
    begin = public_key.find(_PEM_ANY_BEGIN)
    if begin >= 0 and (not public_key.startswith(_PUBLIC_PEM_BEGIN, begin)
                       or public_key.find(_PEM_ANY_BEGIN, begin + 1) >= 0):
        raise ValueError("only Ed25519 public keys are accepted")


def _encodes_public_key(public_key, der):
    """Tell whether a key file's bytes are der itself, or text whose one PEM public key block holds der."""
    if public_key == der:
        return True
    begin = public_key.find(_PUBLIC_PEM_BEGIN)
    if begin < 0 or (begin and public_key[begin - 1] != 0x0A):
        return False  # no block, or one that does not begin a line
    start = begin + len(_PUBLIC_PEM_BEGIN)
    end = public_key.find(b"\n" + _PUBLIC_PEM_END, start)
    if end < 0:
        return False
    body = public_key[start:end + 1]
    if not body.lstrip(b" \t").startswith((b"\n", b"\r\n")):
        return False  # text after the begin line; blanks at a line's end the tool ignores
    try:
        return base64.b64decode(body.translate(None, _PEM_BODY_BLANKS), validate=True) == der
    except binascii.Error:
        return False


def _signature(message, key, signature):
    """Verify a detached Ed25519 signature over the signing domain line and message."""
    with _key_directory("grindlewick-sign-") as directory:
        key_path = Path(directory) / "key.pem"
        message_path = Path(directory) / "message"
        signature_path = Path(directory) / "signature"
        _write_new(key_path, key)
        _write_new(message_path, SIGNING_DOMAIN + message)
        _write_new(signature_path, signature)
        _openssl([
            "pkeyutl", "-rawin", "-inkey", str(key_path), "-in", str(message_path),
            "-verify", "-pubin", "-sigfile", str(signature_path), *_NO_PASS_PHRASE,
        ])
    return b""


# === Evidence bundle format


def _is_digest(value):
    """Tell whether value is a lower-case SHA-256 hex digest."""
    return isinstance(value, str) and _SHA256.fullmatch(value) is not None


def _is_integer(value):
    """Tell whether value is a JSON integer (booleans are not)."""
    return isinstance(value, int) and not isinstance(value, bool)


def _manifest_shape(manifest):
    """Check the manifest's shape and return its file records by path, in manifest order."""
    if set(manifest) != _MANIFEST_FIELDS:
        raise ValueError("unexpected or missing manifest fields")
    version = manifest["schema_version"]
    if not (
        manifest["schema"] == SCHEMA
        and _is_integer(version)
        and version == 1
        and manifest["domain"] == DOMAIN
        and manifest["algorithm"] == ALGORITHM
    ):
        raise ValueError("unsupported manifest schema, domain or algorithm")
    signer = manifest["signer"]
    if not (isinstance(signer, dict) and set(signer) == {"public_key_sha256"}
            and _is_digest(signer["public_key_sha256"])):
        raise ValueError("invalid signing public key fingerprint")
    anchor = manifest["report"]
    if not (isinstance(anchor, dict) and set(anchor) == _ANCHOR_FIELDS and anchor["path"] == REPORT_NAME
            and _is_digest(anchor["root_sha256"]) and _is_digest(anchor["contract_sha256"])):
        raise ValueError("invalid report anchor")
    files = manifest["files"]
    if not (isinstance(files, list) and 2 <= len(files) <= MAX_FILES):
        raise ValueError("invalid manifest file count")
    records = {}
    folded = {}  # the listed files and the directories on their paths, letter case folded, as written
    # Where no path has a capital, every name folds to itself and no two can fold alike: nothing is kept.
    capitals = any(isinstance(record, dict) and isinstance(record.get("path"), str)
                   and record["path"].lower() != record["path"] for record in files)
    for record in files:
        if not (isinstance(record, dict) and set(record) == _RECORD_FIELDS):
            raise ValueError("invalid manifest file record")
        path = _safe_name(record["path"])
        if path not in _SIZE_LIMITS and not path.startswith(ATTACHMENTS_PREFIX):
            raise ValueError("unexpected bundle payload path")
        if path in records:
            raise ValueError("duplicate manifest file path")
        # Where letter case is folded, as on Windows and macOS, two such names are one file.
        for name in (*_directories_on((path,)), path) if capitals else ():
            lowered = name.lower()
            if folded.setdefault(name if lowered == name else lowered, name) != name:  # one string when alike
                raise ValueError("duplicate manifest file path")
        size = record["size"]
        if not (_is_integer(size) and 0 <= size <= _SIZE_LIMITS.get(path, MAX_FILE_BYTES)):
            raise ValueError("invalid file size or file exceeds size limit")
        if not _is_digest(record["sha256"]):
            raise ValueError("invalid file digest")
        records[path] = record
    if REPORT_NAME not in records or PUBLIC_KEY_NAME not in records:
        raise ValueError("missing report or public key record")
    paths = list(records)
    if any(earlier >= later for earlier, later in zip(paths, paths[1:])):
        raise ValueError("manifest file records must be sorted by path")
    if sum(record["size"] for record in records.values()) > MAX_TOTAL_BYTES:
        raise ValueError("bundle exceeds total size limit")
    return records


def _require_canonical(manifest_raw, manifest):
    """Require the manifest's bytes to be exactly its canonical form."""
    if _canonical(manifest) != manifest_raw:
        raise ValueError("manifest must use exact canonical JSON bytes")


def _detached_signature(raw):
    """Return the 64 signature bytes of a signature file in its one exact form."""
    try:
        signature = base64.b64decode(raw.rstrip(b"\n"), validate=True)
    except binascii.Error as error:
        raise ValueError("invalid detached signature encoding") from error
    if len(signature) != 64 or raw != base64.b64encode(signature) + b"\n":
        raise ValueError("invalid detached Ed25519 signature")
    return signature


def _report_anchors(report, manifest, records):
    """Require the report's anchors to repeat the signed manifest's."""
    if report.get("kind") == PLATFORM_KIND:
        snapshot = report.get("snapshot_digest")
        scope = report.get("scope_digest")
        version = report.get("schema_version")
        evidence = report.get("evidence")
        if not (
            set(report) == _PLATFORM_FIELDS
            and _is_integer(version)
            and version == 1
            and _is_digest(snapshot)
            and _is_digest(scope)
            and isinstance(evidence, dict)
            and list(evidence) == ["root_sha256"]
            and evidence["root_sha256"] == snapshot
            and report["contract_sha256"] == scope
            and report["claim"] == PLATFORM_CLAIM
            and PLATFORM_ATTACHMENT in records
        ):
            raise ValueError("invalid platform snapshot anchor")
    anchor = manifest["report"]
    evidence = report.get("evidence")
    if not (
        isinstance(evidence, dict)
        and _json_equal(evidence.get("root_sha256"), anchor["root_sha256"])
        and _json_equal(report.get("contract_sha256"), anchor["contract_sha256"])
    ):
        raise ValueError("report anchors do not match signed manifest")


def _json_equal(value, text):
    """Compare a JSON value with a string as JSON values: only an equal string matches."""
    return isinstance(value, str) and value == text


# === Private key material

# The scan's own tuning, with the pieces of the private key begin line that it looks for.
#
# What it carries between pieces, by example. A stream that so far ends in
#   "...text -----BEGIN ENCRYPTED PRIV"
# may still become a begin line, so the carry is that begin word and its run: "-----BEGIN ENCRYPTED PRIV".
# A stream that ends in "-----BEGIN " followed by 5,000 capitals keeps the begin word, one "A" standing for
# the part of the run that no longer matters (a long run is a long run), and the run's last 12 characters,
# which may still end in " PRIVATE KEY": "-----BEGIN A" + the last 12. Up to four closing dashes stay behind
# them. A stream with no begin word near its end keeps only its last 10 bytes, which may hold a begin word
# cut by the piece's end ("-----BEG"). The first 32 bytes of the next piece are then searched together with
# the carry, and for what follows the carry stands for the whole stream before it.
_PEM_BEGIN = b"-----BEGIN "
_PEM_LABEL = b"PRIVATE KEY"
_PEM_DASHES = b"-----"
_PEM_KEY_END = _PEM_LABEL + _PEM_DASHES
_PEM_LABEL_CHARACTERS = b" 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
_PEM_JOIN_BYTES = 32  # of each piece, looked at together with the end of the stream before it
_PEM_CARRY_RUN = 13  # a longer run of label characters is kept as its length class and its last 12
_PEM_FEW_ENDS = 64  # key line ends looked at one by one in a piece; with more, the rest goes to the regex
# A key line end right after a begin word and a space: a label with a space but no qualifier before it,
# never a begin line.
_PEM_NEAR_MISS = _PEM_BEGIN + b" " + _PEM_KEY_END
# Pairs of a key that every key line end holds once and a near miss that ends in the key, holds it once and
# shows, by a dash before "BEGIN  ", that the end it is in closes no begin line. Counted near misses never
# overlap, so that each holds a key of its own, and a piece that ends inside a near miss ends before its key
# or holds both. What a count costs on lines of near misses depends on the needle and on the interpreter's
# search: CPython's from 3.10 on counts the label and a near miss cut after it fastest, at about two thirds
# of the cost of the tail and a whole near miss, which earlier ones and PyPy count fastest.
_PEM_MISS_COUNTS = {
    "cut": (_PEM_LABEL, b"-BEGIN  " + _PEM_LABEL),
    "whole": (b"Y" + _PEM_DASHES, _PEM_NEAR_MISS),
}
_PEM_MISS_COUNT = _PEM_MISS_COUNTS[
    "cut" if sys.implementation.name == "cpython" and sys.version_info >= (3, 10) else "whole"]
# _PRIVATE_PEM's answers at the regex engine's pace on any input: each begin word takes its whole run of
# label characters at once, never gives any back, and then looks behind for the label and its space. The
# run is taken by a lookahead, which the engine never re-enters, and consumed by a reference to what the
# lookahead captured: a run that cannot be given back, on every interpreter.
_PEM_BEGIN_LINE = re.compile(
    rb"-----BEGIN (?:PRIVATE KEY|(?=([A-Z0-9 ]*))\1(?<=[A-Z0-9 ] PRIVATE KEY)(?<!-----BEGIN  PRIVATE KEY))-----"
)


class _PrivateKeyScan:
    """Find a private key begin line in data fed piece by piece, across piece boundaries.

    Its answer over a whole stream is that of _PRIVATE_PEM.search over the stream's bytes. Every
    begin line ends in "PRIVATE KEY-----", so the scan looks for that end and decides each one by
    the last begin word before it: the run of label characters between them must be unbroken and
    be the bare label or end in a space and the label. Data without that end costs one search.
    """

    def __init__(self):
        """Start with nothing seen."""
        self.found = False
        # The end of the stream so far that a begin line may still grow from, with a long run
        # of label characters in it shortened: for what follows it stands for the whole stream.
        self._carry = b""

    def feed(self, data, end):
        """Scan data[:end], the next piece of the stream."""
        if self.found:
            return
        carry = self._carry
        cut = min(end, _PEM_JOIN_BYTES)
        joined = carry + bytes(data[:cut])
        # Begin lines that end early in the piece, perhaps begun before it.
        if _PRIVATE_PEM.search(joined) is not None:
            self.found = True
            return
        low = 0  # a begin word before here is cut off from the ends that follow by an earlier end
        anchor = data.find(_PEM_KEY_END, 0, end)
        for _ in range(_PEM_FEW_ENDS):
            if anchor < 0:
                break
            if (anchor + len(_PEM_KEY_END) > cut and data[anchor - 1] == 0x20
                    and self._completes(data, low, anchor, joined, len(carry))):
                self.found = True
                return
            low = anchor + len(_PEM_LABEL)  # its dashes may open the next begin word
            anchor = data.find(_PEM_KEY_END, anchor + len(_PEM_KEY_END), end)
        else:
            # Many ends in one piece: every line still to be found begins at low or later. When each of
            # them closes a near miss, none is one: two counts tell that, at the pace of a byte comparison.
            if anchor >= 0 and not self._near_misses_only(data, low, end) and (
                    _PEM_BEGIN_LINE.search(data, low, end) is not None):
                self.found = True
                return
        self._carry = self._next_carry(data, end, carry, joined)

    @staticmethod
    def _near_misses_only(data, low, end):
        """Tell whether every key line end in data[low:end] closes a near miss that begins there."""
        # A key that no near miss holds, or two whole near misses that share their dashes, which the count
        # takes once, make the counts differ: then the regex decides.
        key, miss = _PEM_MISS_COUNT
        misses = data.count(miss, low, end)
        return misses > 0 and misses == data.count(key, low, end)

    @staticmethod
    def _completes(data, low, anchor, joined, carried):
        """Tell whether the key line end at data[anchor] closes a begin line; its label follows a space."""
        begin = data.rfind(_PEM_BEGIN, low, anchor)
        if begin >= 0:
            label = begin + len(_PEM_BEGIN)
            # The bare label, or a qualifier of at least one character before the space.
            return anchor == label or (anchor >= label + 2 and _all_label(data, label, anchor))
        if low:
            return False
        # No begin word in the piece before it: one that ended before the piece or is cut by its
        # start, with the run going on through the piece's start. The run is long enough here.
        begin = joined.rfind(_PEM_BEGIN, 0, carried + len(_PEM_BEGIN) - 1)
        if begin < 0:
            return False
        label = begin + len(_PEM_BEGIN)
        return _all_label(joined, label, carried) and _all_label(data, max(label - carried, 0), anchor)

    @staticmethod
    def _next_carry(data, end, carry, joined):
        """Return the carry after data[:end]: what the stream ends in, a long run shortened."""
        if end <= 4 * _PEM_JOIN_BYTES:
            return _shortest_carry(carry + bytes(data[:end]))
        stop = end
        while stop > end - len(_PEM_DASHES) + 1 and data[stop - 1] == 0x2D:
            stop -= 1  # at most four closing dashes: with a fifth the line would be complete
        window = stop - 2 * _PEM_JOIN_BYTES
        if bytes(data[window:stop]).rstrip(_PEM_LABEL_CHARACTERS):
            # The run of label characters that ends the stream is short: it and its begin word lie here.
            return _shortest_carry(bytes(data[window - len(_PEM_BEGIN):end]))
        # Only the last begin word can still grow into a line, and only if its run reaches the end.
        begin = data.rfind(_PEM_BEGIN, 0, stop)
        if begin >= 0:
            head, label = _PEM_BEGIN, begin + len(_PEM_BEGIN)
        elif joined.rfind(_PEM_BEGIN, 0, len(carry) + len(_PEM_BEGIN) - 1) >= 0:
            head, label = joined[:len(carry) + _PEM_CARRY_RUN], _PEM_CARRY_RUN  # ended before, or cut by the start
        else:
            head, label = None, stop
        if head is None or not _all_label(data, label, stop):
            return bytes(data[end - len(_PEM_BEGIN) + 1:end])  # a begin word cut by the end, if any
        run = bytes(data[label:stop])
        if len(run) > 2 * _PEM_CARRY_RUN:
            run = run[:_PEM_CARRY_RUN] + run[-_PEM_CARRY_RUN:]
        return _shortest_carry(head + run + bytes(data[stop:end]))


def _all_label(data, start, stop):
    """Tell whether data[start:stop] holds label characters only."""
    return not data[start:stop].translate(None, _PEM_LABEL_CHARACTERS)


def _shortest_carry(text):
    """Return the end of text that a begin line may grow from: a begin word and its run, or a cut one."""
    body = text.rstrip(b"-")
    dashes = len(text) - len(body)
    run = len(body) - len(body.rstrip(_PEM_LABEL_CHARACTERS))
    label = len(body) - run + len(_PEM_BEGIN) - len(_PEM_DASHES)  # past the run's "BEGIN ", if it opens so
    if dashes < len(_PEM_DASHES) and label >= len(_PEM_BEGIN) and body.startswith(_PEM_BEGIN, label - len(_PEM_BEGIN)):
        kept = body[label:]
        if len(kept) > _PEM_CARRY_RUN:
            kept = b"A" + kept[-(_PEM_CARRY_RUN - 1):]
        return _PEM_BEGIN + kept + text[len(body):]
    return text[-(len(_PEM_BEGIN) - 1):]


def _holds_private_key(data):
    """Tell whether bytes hold the begin line of a private key."""
    scan = _PrivateKeyScan()
    scan.feed(data, len(data))
    return scan.found


# >>> compiled when used: extraction
# === Extraction into a new directory

# With --extract DIR the bundle's bytes are written as the checks read them, never read a second time,
# into a new staging directory beside DIR: made owner-only in DIR's parent through the descriptor opened
# when DIR was checked, and only once the signature verified. Every file and directory in it is created
# exclusively relative to an open directory descriptor, so that no path another process could exchange
# is ever followed; where the system has no descriptor calls (Windows), by path below the staging
# directory, every step first looked at for links and reparse points. Only a verified bundle, flushed
# and given ordinary modes, is renamed to DIR, in one rename that does not replace a file, a link or a
# non-empty directory that appeared there meanwhile; every other way out removes the staging directory.
# What a SIGKILL leaves is the staging directory, named by _STAGING_PREFIX, never DIR.


def _extraction_target(extract_path, bundle_path, mask):
    """Check DIR before anything of the bundle is read; return an _Extraction that holds its parent open.

    A refusal is a value error that names DIR; a parent that cannot be opened is the system's error naming it.
    """
    target = Path(extract_path).absolute()
    shown = _terminal_text(str(target))
    try:
        _no_symlink_components(target)
    except ValueError as error:
        raise ValueError(str(error) + ": " + shown) from None
    if _inside_bundle(target, Path(bundle_path).absolute()):
        raise ValueError("extraction directory must lie outside the bundle: " + shown)
    parent = _open_directory(target.parent) if _DESCRIPTORS else None
    try:
        if parent is None:
            status = os.stat(target.parent)  # the link check above left no link on the chain
            if not stat.S_ISDIR(status.st_mode):
                raise OSError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), str(target.parent))
        try:
            if not target.name:
                raise ValueError("extraction directory already exists: " + shown)  # a root of the system
            if parent is None:
                os.lstat(target)
            else:
                os.stat(target.name, dir_fd=parent, follow_symlinks=False)
        except FileNotFoundError:
            pass
        except OSError as error:
            raise _system_error(error, target) from None
        else:
            raise ValueError("extraction directory already exists: " + shown)
    except BaseException:
        if parent is not None:
            os.close(parent)
        raise
    return _Extraction(target, parent, mask)


def _plain_directory(path):
    """Refuse a step below DIR's parent that is a link or any other reparse point, before it is used."""
    status = os.lstat(path)
    if stat.S_ISLNK(status.st_mode):
        raise ValueError("symlinks are not accepted")
    if getattr(status, "st_file_attributes", 0) & _FILE_ATTRIBUTE_REPARSE_POINT:
        raise ValueError("reparse points are not accepted")
    if not stat.S_ISDIR(status.st_mode):
        raise OSError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), str(path))


def _remove_below(directory, name):
    """Remove the directory name of the open directory and everything in it, links never followed."""
    descriptor = os.open(name, _DIRECTORY_FLAGS, dir_fd=directory)
    try:
        os.fchmod(descriptor, 0o700)  # its final mode may no longer let its entries go
        with os.scandir(descriptor) as listing:
            entries = [(entry.name, entry.is_dir(follow_symlinks=False)) for entry in listing]
        for entry, is_directory in entries:
            if is_directory:
                _remove_below(descriptor, entry)
            else:
                os.unlink(entry, dir_fd=descriptor)
    finally:
        os.close(descriptor)
    os.rmdir(name, dir_fd=directory)


class _Extraction:
    """A new directory DIR that receives the bytes the checks read: staged beside it, renamed into place."""

    def __init__(self, target, parent, mask):
        """Hold DIR's absolute path, its parent's descriptor (None where files are reached by path only)
        and the umask that the final modes keep."""
        self.target = target
        self.failure = None  # the first error of the writing: the run then ends without a verdict
        self._parent = parent
        self._staging = None  # the staging directory's name in DIR's parent, while it exists
        self._root = None  # its descriptor
        self._chain = []  # (segment, descriptor) from the staging directory down, as a _Tree holds them
        self._directories = set()  # the directories made in it, by bundle path name
        self._output = None  # the file being written
        self._flusher = None  # started with the staging directory
        self._file_mode = _EXTRACTED_FILE_MODE & ~mask
        self._directory_mode = _EXTRACTED_DIRECTORY_MODE & ~mask
        self.guard = None  # the _SignalGuard of the run, disarmed while the staging directory is made

    @contextlib.contextmanager
    def _writing(self):
        """Remember the first failure of the writing as the run's outcome, and let it pass on."""
        try:
            yield
        except (OSError, ValueError) as error:
            if self.failure is None:
                self.failure = error
            raise

    def begin(self, manifest_raw, signature_raw):
        """Make the staging directory; write manifest.json and signature.base64 from the bytes checked."""
        with self._writing():
            self._flusher = _Flusher()
            self._make_staging()
            for name, raw in ((MANIFEST_NAME, manifest_raw), (SIGNATURE_NAME, signature_raw)):
                output = self.create(name)
                output.write(raw)
                output.close()

    def _make_staging(self):
        """Make the owner-only staging directory under a new random name in DIR's parent."""
        parent_path = self.target.parent
        if self._parent is None:
            _no_symlink_components(parent_path)
        if self.guard is not None:
            self.guard.disarm()  # a signal now waits until the name is kept, so that nothing is left behind
        try:
            for _ in range(_STAGING_TRIES):
                name = _STAGING_PREFIX + binascii.hexlify(os.urandom(8)).decode("ascii")
                try:
                    if self._parent is None:
                        os.mkdir(parent_path / name, 0o700)
                    else:
                        os.mkdir(name, 0o700, dir_fd=self._parent)
                except FileExistsError:
                    continue
                except OSError as error:
                    raise _system_error(error, parent_path / name) from None
                self._staging = name
                break
        finally:
            if self.guard is not None:
                self.guard.arm()
        if self._staging is None:
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), str(parent_path / name))
        if self._parent is None:
            _plain_directory(parent_path / name)
        else:
            self._root = os.open(name, _DIRECTORY_FLAGS, dir_fd=self._parent)

    def _directory(self, name):
        """Return the descriptor of the staging directory's directory name ("" for itself), made as needed."""
        segments = name.split("/") if name else []
        kept = 0
        while kept < min(len(segments), len(self._chain)) and self._chain[kept][0] == segments[kept]:
            kept += 1
        self._close_chain(kept)
        for depth in range(kept, len(segments)):
            parent = self._chain[-1][1] if self._chain else self._root
            if "/".join(segments[:depth + 1]) not in self._directories:
                os.mkdir(segments[depth], 0o700, dir_fd=parent)
                self._directories.add("/".join(segments[:depth + 1]))
            self._chain.append((segments[depth], os.open(segments[depth], _DIRECTORY_FLAGS, dir_fd=parent)))
        return self._chain[-1][1] if self._chain else self._root

    def _path(self, name):
        """Return the path of the staging directory's directory name, made as needed, each step looked at."""
        path = self.target.parent / self._staging
        _plain_directory(path)
        segments = name.split("/") if name else []
        for depth, segment in enumerate(segments):
            path = path / segment
            if "/".join(segments[:depth + 1]) not in self._directories:
                os.mkdir(path, 0o700)
                self._directories.add("/".join(segments[:depth + 1]))
            _plain_directory(path)
        return path

    def _close_chain(self, depth=0):
        """Close the chain's descriptors deeper than depth."""
        while len(self._chain) > depth:
            os.close(self._chain.pop()[1])

    def create(self, name):
        """Create the new file name, and the directories on its path; return it open for writing."""
        with self._writing():
            self._abandon()
            directory, _, leaf = name.rpartition("/")
            if self._parent is None:
                descriptor = os.open(self._path(directory) / leaf, _CREATE_FLAGS, 0o600)
            else:
                descriptor = os.open(leaf, _CREATE_FLAGS, 0o600, dir_fd=self._directory(directory))
            self._output = _ExtractedFile(self, descriptor)
            return self._output

    def _abandon(self):
        """Close a file left open by a check that failed while reading it."""
        output, self._output = self._output, None
        if output is not None:
            output.abandon()

    def seal(self):
        """Flush the directories and give them their final modes, deepest first, the staging directory last."""
        with self._writing():
            self._abandon()
            if self._parent is None:
                self._flusher.finish()
                staging = self.target.parent / self._staging
                for name in sorted(self._directories, reverse=True):
                    path = staging.joinpath(*name.split("/"))
                    _plain_directory(path)
                    os.chmod(path, self._directory_mode)
                _plain_directory(staging)
                os.chmod(staging, self._directory_mode)
                return
            # A directory's descendants sort after it: in reverse they are done before it, through it.
            for name in sorted(self._directories, reverse=True):
                descriptor = self._directory(name)
                os.fchmod(descriptor, self._directory_mode)
                self._flusher.submit(os.dup(descriptor))
            self._close_chain()
            self._flusher.finish()  # every file and directory below is on the disk
            os.fsync(self._root)
            os.fchmod(self._root, self._directory_mode)

    def rename(self):
        """Rename the staging directory to DIR in one step, which never replaces what appeared there."""
        with self._writing():
            try:
                if self._parent is None:
                    os.rename(self.target.parent / self._staging, self.target)
                else:
                    os.rename(self._staging, self.target.name, src_dir_fd=self._parent, dst_dir_fd=self._parent)
            except OSError as error:
                raise _system_error(error, self.target) from None
            self._staging = None
        if self._parent is not None:
            try:
                os.fsync(self._parent)  # the new name made durable; DIR is complete whatever this says
            except OSError:
                pass

    def close(self):
        """Remove the staging directory and all it holds if it is still there; close every descriptor."""
        self._abandon()
        flusher, self._flusher = self._flusher, None
        if flusher is not None:
            flusher.close()
        self._close_chain()
        root, self._root = self._root, None
        if root is not None:
            os.close(root)
        if self._staging is not None:
            try:
                if self._parent is None:
                    shutil.rmtree(str(self.target.parent / self._staging))
                else:
                    _remove_below(self._parent, self._staging)
            except OSError:
                pass  # the failure that ended the run is the one reported
            else:
                self._staging = None
        parent, self._parent = self._parent, None
        if parent is not None:
            os.close(parent)


class _ExtractedFile:
    """One new file of the staging directory, open for writing."""

    def __init__(self, extraction, descriptor):
        """Hold the file's descriptor and the extraction that records a failure."""
        self._extraction = extraction
        self._descriptor = descriptor

    def write(self, data):
        """Write all of data, which the checks have just read and looked at."""
        with self._extraction._writing():
            view = memoryview(data)
            while view:
                view = view[os.write(self._descriptor, view):]

    def close(self):
        """Hand the complete file over to be flushed, given its final mode and closed."""
        with self._extraction._writing():
            descriptor, self._descriptor = self._descriptor, None
            self._extraction._output = None
            self._extraction._flusher.submit(descriptor, self._extraction._file_mode)

    def abandon(self):
        """Close the file as it stands: the staging directory goes with everything in it."""
        descriptor, self._descriptor = self._descriptor, None
        if descriptor is not None:
            os.close(descriptor)


class _Flusher:
    """Flush new files and directories to the disk on a few threads; each descriptor is then closed."""

    def __init__(self):
        """Start the threads; only an extraction needs them, so only it imports their module."""
        import concurrent.futures
        self._pool = concurrent.futures.ThreadPoolExecutor(_FLUSH_THREADS)
        self._pending = []

    def submit(self, descriptor, mode=None):
        """Flush the descriptor, set mode if given, and close it; raise a failure of an earlier flush."""
        try:
            while len(self._pending) >= _FLUSH_PENDING:
                self._pending.pop(0).result()
            self._pending.append(self._pool.submit(_flush, descriptor, mode))
        except BaseException:
            os.close(descriptor)
            raise

    def finish(self):
        """Wait for every flush; raise the first failure."""
        while self._pending:
            self._pending[0].result()
            self._pending.pop(0)

    def close(self):
        """Wait for the flushes under way, whatever they end with, and stop the threads."""
        for pending in self._pending:
            pending.exception()
        self._pending = []
        self._pool.shutdown(wait=True)


def _flush(descriptor, mode):
    """Flush an open file or directory to the disk, set mode if given, and close it."""
    try:
        os.fsync(descriptor)
        if mode is not None:
            os.fchmod(descriptor, mode)
    finally:
        os.close(descriptor)


def _extract_verified(bundle_path, public_key, extract_path, progress=None):
    """Verify the bundle and, when it verifies, extract it to DIR; return (verified, failures, extraction,
    error): error is DIR's refusal, or the system's error that ended the writing, and then no verdict."""
    # Owner-only while staging: the final modes, less the umask given, are set before the rename.
    mask = os.umask(0o077)
    try:
        with _SignalGuard() as guard:
            try:
                extraction = _extraction_target(extract_path, bundle_path, mask)
            except (ValueError, OSError) as error:
                return None, [], None, error
            extraction.guard = guard
            try:
                try:
                    guard.arm()
                    verified, failures = _verification(bundle_path, public_key, progress, extraction)
                    if verified is not None and extraction.failure is None:
                        extraction.seal()
                        guard.disarm()
                        if guard.signum is not None:
                            raise _Interrupted()
                        extraction.rename()
                finally:
                    guard.disarm()
                    extraction.close()
            except _Interrupted:
                extraction.close()  # also when the signal cut the removal above short
                raise
            except (OSError, ValueError):
                if extraction.failure is None:
                    raise
    finally:
        os.umask(mask)
    if extraction.failure is not None:
        return None, [], extraction, extraction.failure
    return verified, failures, extraction, None
# <<< extraction


# === Verification pipeline and command line


def _check_listed_file(path, name, record, buffer, directory=None, writer=None):
    """Verify one listed file's size, digest and freedom from private keys; return bytes kept, if any."""
    with _open_regular(path, record["size"], directory, _mismatch(name)) as handle:
        return _check_listed_content(handle, name, record, buffer, writer=writer)


def _mismatch(name):
    """Return the refusal of a listed file whose size or digest is not the listed one."""
    refusal = _Refusal("bundle file size or hash mismatch", "listed-file", name)
    refusal.difference = "changed"
    return refusal


def _check_listed_content(handle, name, record, buffer, intact=None, writer=None):
    """Verify the content read from handle as the listed file name; intact checks what holds it, if given.

    With writer (an extraction), each piece is also written to the file name there, from the buffer that
    was just read and checked, so that what is written is what was verified and nothing is read twice.
    """
    output = None if writer is None else writer.create(name)
    found = _read_content(handle, record["size"], buffer, name in _RETAINED, output, name)
    _judge_listed(name, record, found, intact)
    if output is not None:
        output.close()
    return found[3]


def _read_content(handle, size, buffer, keep, output=None, longer=None):
    """Read size bytes of content from handle, hashing them, scanning them for a private key and writing them
    to output; return (bytes read, SHA-256, whether a key was found, the bytes when keep, else None).

    With longer, a listed file's name, one byte more is looked for, and found it is that file's mismatch.
    """
    digest = hashlib.sha256()
    scan = _PrivateKeyScan()
    bound = size + 1 if longer is not None else size
    kept = None
    if keep:
        kept = bytearray(bound)
        total = _read_into(handle, kept, 0, bound)
        if total > size:
            raise _mismatch(longer)
        del kept[total:]
        digest.update(kept)
        if output is not None:
            output.write(kept)
        for start in range(0, total, READ_PIECE_BYTES):
            piece = kept[start:start + READ_PIECE_BYTES]
            scan.feed(piece, len(piece))
    else:
        view = memoryview(buffer)
        total = 0
        while total < bound:
            count = _read_piece(handle, buffer, min(len(buffer), bound - total))
            if not count:
                break
            total += count
            if total > size:
                raise _mismatch(longer)
            digest.update(buffer if count == len(buffer) else view[:count])  # PyPy copies a view it is handed
            scan.feed(buffer, count)
            if output is not None:
                output.write(view[:count])
    return total, digest.hexdigest(), scan.found, kept


def _judge_listed(name, record, found, intact=None):
    """Refuse the listed file name when what _read_content found in it is not what its record lists, or when
    it holds a private key; intact, if given, checks what holds it in between."""
    total, sha256, key_found, _ = found
    if total != record["size"] or sha256 != record["sha256"]:
        raise _mismatch(name)
    if intact is not None:
        intact()
    if key_found:
        refusal = _Refusal("private key material is present in bundle", "private-key", name)
        refusal.difference = "private-key"
        raise refusal


def _within(path, root):
    """Tell whether path is root itself or lies below it, comparing the paths as they are written."""
    return path == root or root in path.parents


def _within_caseless(path, root):
    """Tell whether path is root or lies below it, whole segments compared with letter case folded."""
    # A case-insensitive file system may give each spelling its own file number, so that no identity
    # shows the two names to be one: a key in a directory that differs from the bundle's only by case
    # is taken to be inside it, on every system.
    path_parts = [_caseless(part) for part in path.parts]
    root_parts = [_caseless(part) for part in root.parts]
    return path_parts[:len(root_parts)] == root_parts


def _caseless(text):
    """Fold letter case the way a case-insensitive file system may compare names."""
    return unicodedata.normalize("NFC", unicodedata.normalize("NFC", text).casefold())


def _identity(path):
    """Return the status of what path names, or None when it cannot be taken or tells no identity."""
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return None
    # A file system without file numbers reports 0 for every file: no identity then.
    return status if status.st_ino else None


def _same_file(first, second):
    """Tell whether two statuses may be one file: one device and file number, or, seen through another
    mount such as an overlay, which reports a device of its own, one file number and modification time."""
    if first is None or second is None or first.st_ino != second.st_ino:
        return False
    return first.st_dev == second.st_dev or first.st_mtime_ns == second.st_mtime_ns


def _inside_by_identity(trusted_path, root):
    """Tell whether the key file is the bundle's public.pem, or the bundle is the key or one of its directories,
    under whatever other names (a second leading slash, hard links, bind mounts, overlays, letter case)."""
    if _same_file(_identity(trusted_path), _identity(root / PUBLIC_KEY_NAME)):
        return True
    bundle = _identity(root)
    return bundle is not None and any(
        _same_file(_identity(component), bundle) for component in (trusted_path, *trusted_path.parents)
    )


def _inside_bundle(path, root):
    """Tell whether path (the trusted key, or the extraction directory) lies in the bundle at root."""
    # Compared with ".." segments collapsed, exactly: the link checks on both paths come first and leave no
    # link for ".." to step back through. So a bundle path that leaves and re-enters itself cannot hide a
    # path inside it, and one beside the bundle named through ".." from inside it ("../key.pem",
    # "bundle/../key.pem") is outside. Then by identity, for what exists: text alone misses second names of
    # the same file or directory. Letter case aside as well, whatever the system: a refusal here costs the
    # recipient nothing.
    collapsed_path, collapsed_root = Path(os.path.normpath(path)), Path(os.path.normpath(root))
    return (_within(collapsed_path, collapsed_root) or _within_caseless(collapsed_path, collapsed_root)
            or _inside_by_identity(collapsed_path, collapsed_root))


def _verify_cryptographic(bundle_path, public_key, progress=None, extraction=None):
    """Run every check of a bundle against a trusted public key; return what was verified.

    progress, a _Progress, follows the steps as they run and keeps what an explanation may reuse. With
    extraction, the files are also written there as they are checked, once the signature verified."""
    progress = progress or _Progress()
    progress.step = "arguments"
    root = Path(bundle_path).absolute()
    _no_symlink_components(root)
    trusted_path = Path(public_key).absolute()
    _no_symlink_components(trusted_path)
    if _inside_bundle(trusted_path, root):
        raise ValueError("trusted public key must be supplied from outside the bundle")
    progress.step = "trusted-key"
    trusted = _read_regular(trusted_path, MAX_KEY_BYTES)
    trusted_der = _public_der(trusted)
    progress.trusted, progress.trusted_der = trusted, trusted_der
    progress.step = "bundle"
    tree = _open_bundle(root, extraction is not None)
    try:
        return _verify_tree(tree, trusted, trusted_der, progress, extraction)
    finally:
        if progress.explain:
            progress.tree = tree  # the explanation reads on in the same tree, and closes it
        else:
            tree.close()


def _verify_tree(tree, trusted, trusted_der, progress=None, extraction=None):
    """Run the checks of the bundle held open as tree (a directory or an archive), from its manifest on;
    return what was verified."""
    progress = progress or _Progress()
    root = tree.root
    progress.step = "manifest"
    manifest_raw = tree.read(MANIFEST_NAME, MAX_MANIFEST_BYTES)
    manifest = _json(manifest_raw)
    records = _manifest_shape(manifest)
    _require_canonical(manifest_raw, manifest)
    progress.step = "signer"
    signer, trusted_sha256 = manifest["signer"]["public_key_sha256"], hashlib.sha256(trusted_der).hexdigest()
    if signer != trusted_sha256:
        raise _Refusal("trusted public key fingerprint mismatch", "signer",
                       shown="the manifest names " + signer + ", the trusted key is " + trusted_sha256,
                       signer_sha256=signer, trusted_sha256=trusted_sha256)
    progress.step = "inventory"
    tree.inventory(set(records) | {MANIFEST_NAME, SIGNATURE_NAME})
    progress.inventory = True
    progress.step = "signature"
    signature_raw = tree.read(SIGNATURE_NAME, MAX_SIGNATURE_BYTES)
    signature = _detached_signature(signature_raw)
    try:
        _signature(manifest_raw, trusted, signature)
    except ValueError as error:
        progress.signature = "failed"
        raise ValueError("detached signature verification failed") from error
    progress.signature = "verified"
    if extraction is not None:
        extraction.begin(manifest_raw, signature_raw)
    progress.step = "listed-file"
    # Every page of a new buffer costs a fault on first touch: no larger than the largest file needs.
    streamed = [record["size"] for name, record in records.items() if name not in _RETAINED]
    buffer = _read_buffer(min(READ_PIECE_BYTES, max(streamed, default=0) + 1))
    if progress.explain:
        progress.outcomes = {}
    payloads = tree.check_listed(records, buffer, progress.outcomes, extraction)
    del buffer
    progress.step = "embedded-key"
    if _public_der(payloads[PUBLIC_KEY_NAME]) != trusted_der:
        raise ValueError("embedded public key differs from trusted public key")
    progress.step = "report"
    report = _json(payloads.pop(REPORT_NAME))
    _report_anchors(report, manifest, records)
    # What was checked, as it was checked: the verdict's facts come from here, never from a second read.
    return types.SimpleNamespace(root=root, manifest=manifest, records=records, report=report, archive=tree.kind)


def _verification(bundle_path, public_key, progress=None, extraction=None):
    """Verify a bundle; return what was verified (None on failure) and the list of failure messages.

    progress, a _Progress, keeps how far it came and the error that ended it; with extraction, the
    verified files are written there as they are checked."""
    progress = progress or _Progress()
    try:
        verified = _verify_cryptographic(bundle_path, public_key, progress, extraction)
    # What a bundle or key file can make the checks raise: the checks' own refusals and the decoders'
    # (ValueError, their subclasses included), the system's errors about the files, a value of the wrong
    # type in a bundle's JSON, and input too deep for the interpreter. Anything else is a fault of the
    # verifier or of its interpreter and passes out.
    except (ValueError, OSError, TypeError, RecursionError) as error:
        progress.failure = error
        return None, [str(error) or "bundle verification failed"]
    return verified, []


def verify_bundle(bundle_path, public_key):
    """Cryptographic and structural verification against an external trusted key."""
    return _verification(bundle_path, public_key)[1]


# >>> compiled when used: json-verdict
def _verdict_object(bundle_path, verified, failures):
    """Build the verdict that --json prints from what this run verified, or from its failure."""
    if verified is None:
        try:
            bundle = str(Path(bundle_path).absolute())
        except OSError:
            bundle = os.fspath(bundle_path)  # no current directory to stand on: the path as given
        return {"format": JSON_FORMAT, "verified": False, "bundle": bundle, "failure": failures[0]}
    manifest = verified.manifest
    anchor = manifest["report"]
    listed = verified.records[REPORT_NAME]
    verdict = {
        "format": JSON_FORMAT,
        "verified": True,
        "bundle": str(verified.root),
        "signer": {"public_key_sha256": manifest["signer"]["public_key_sha256"]},
        "schema": manifest["schema"],
        "report": {
            "contract_sha256": anchor["contract_sha256"],
            "root_sha256": anchor["root_sha256"],
            "size": listed["size"],
            "sha256": listed["sha256"],
        },
        "files": [
            {"path": name, "size": record["size"], "sha256": record["sha256"]}
            for name, record in verified.records.items()
        ],
        "verifier": VERSION_LINE,
    }
    if getattr(verified, "archive", None) is not None:
        verdict["archive"] = verified.archive
    return verdict


def _print_json(value):
    """Write value on standard output as one line of ASCII JSON, keys sorted, no blanks."""
    # ASCII only: a path that is not valid UTF-8 keeps its bytes as lone surrogate escapes (\udcXX).
    line = json.dumps(value, sort_keys=True, ensure_ascii=True, separators=(",", ":"), allow_nan=False) + "\n"
    binary = getattr(sys.stdout, "buffer", None)
    if binary is None:
        sys.stdout.write(line)
        return
    # Past the text layer, so that the line ends in a line feed on every system.
    sys.stdout.flush()
    binary.write(line.encode("ascii"))
    binary.flush()
# <<< json-verdict


def _help_text():
    """Return the program's name and its description: under the launcher its own, run by itself the script's."""
    if __name__ == _LAUNCHER_MODULE:
        return LAUNCHER_PROGRAM, HELP_DESCRIPTION + " " + HELP_LAUNCHER
    return STANDALONE_PROGRAM, HELP_DESCRIPTION + " " + HELP_STANDALONE


def main(argv=None):
    """Parse the command line, verify the bundle and print the verdict."""
    program, description = _help_text()
    parser = argparse.ArgumentParser(prog=program, description=description, epilog=HELP_STATUSES)
    parser.add_argument("bundle", metavar="BUNDLE",
                        help="the evidence bundle: a directory, or a .zip, .tar or .tar.gz file")
    parser.add_argument("--public-key", required=True, metavar="KEY",
                        help="the signer's Ed25519 public key as you received it apart from the bundle")
    parser.add_argument("--json", action="store_true",
                        help="print the verdict and the verified facts as one line of JSON on standard output")
    parser.add_argument("--explain", action="store_true",
                        help="also list every difference between the bundle and its manifest on standard output")
    parser.add_argument("--extract", metavar="DIR",
                        help="once the bundle verifies, write exactly the verified bundle into the new directory DIR")
    arguments = parser.parse_args(argv)
    status = _verify_and_print(arguments)
    if status is None:
        # No verdict on the bundle: like every status 2, text also under --json.
        print("not enough memory to verify the bundle", file=sys.stderr)
        return 2
    return status


def _verify_and_print(arguments):
    """Verify the bundle and print the verdict; return the status, or None when memory ran out."""
    try:
        explain = getattr(arguments, "explain", False)
        progress = _Progress(explain)
        extraction = None
        if getattr(arguments, "extract", None) is None:
            verified, failures = _verification(arguments.bundle, arguments.public_key, progress)
        else:
            _load_section("extraction")
            verified, failures, extraction, error = _extract_verified(
                arguments.bundle, arguments.public_key, arguments.extract, progress)
            if error is not None:
                # No verdict on the bundle: DIR was refused, or writing it failed. Text also under --json.
                print(str(error), file=sys.stderr)
                return 2
        explanation = None
        if explain:
            _load_section("explanation")
            explanation = _explain(verified, progress)
        if arguments.json:
            _load_section("json-verdict")
            verdict = _verdict_object(arguments.bundle, verified, failures)
            if failures:
                verdict.update(_failure_object(progress.failure, progress.step))
            if explanation is not None:
                verdict["explain"] = explanation.json_object()
            if extraction is not None and verified is not None:
                verdict["extracted"] = str(extraction.target)
            _print_json(verdict)
            return 1 if failures else 0
        if explanation is not None:
            for line in explanation.lines():
                print(line)
            sys.stdout.flush()
        if failures:
            for message in failures:
                print("FAILED: " + message, file=sys.stderr)
            return 1
        for line in VERIFIED_LINES:
            print(line)
        if extraction is not None:
            print("EXTRACTED: " + _terminal_text(str(extraction.target)))
        return 0
    except MemoryError:
        pass
    # Out of the handler, and soon out of this frame: the error, its traceback and the values half built
    # when it came are dropped before anything is printed, so that the printing has memory again.
    return None


# >>> compiled when used: explanation
# === Explanation of a verdict
#
# With --explain, once the verdict is decided, the bundle is compared with its manifest as far as it can be:
# in the tree that the verification opened, with its bounds and its file access, reusing what it checked.


class _Explanation:
    """The differences found between a bundle and its manifest, the first MAX_EXPLAINED kept in path order."""

    def __init__(self):
        """Start with no difference and the signature not checked."""
        self.signature = "not-checked"
        self.reason = None  # why the signature was not checked
        self.stopped = None  # the failure that ended the explanation, if one did
        self.ok = []  # on success, every listed file
        self.flagged = set()  # the paths named by a difference
        self.count = 0
        self._kept = []

    def add(self, refusal):
        """Take one difference: a refusal that names an entry and its kind of difference."""
        self.count += 1
        self.flagged.add(refusal.path)
        self._kept.append((refusal.path, refusal.difference))
        if len(self._kept) > 2 * MAX_EXPLAINED:
            self._kept.sort()
            del self._kept[MAX_EXPLAINED:]

    def differences(self):
        """Return the kept differences as (path, kind) in path order."""
        self._kept.sort()
        del self._kept[MAX_EXPLAINED:]
        return list(self._kept)

    def lines(self):
        """Return the explanation's lines."""
        if self.signature == "verified":
            lines = ["manifest signature: verified"]
        elif self.signature == "failed":
            lines = ["manifest signature: does not verify under the trusted key"]
        else:
            lines = ["manifest signature: not checked: " + self.reason]
        lines.extend("ok: " + _shown_name(name) for name in self.ok)
        differences = self.differences()
        lines.extend(_DIFFERENCE_WORDS[kind] + ": " + _shown_name(path) for path, kind in differences)
        if self.count > len(differences):
            lines.append("... and %d more" % (self.count - len(differences)))
        if self.stopped is not None:
            lines.append("explanation stopped: " + self.stopped)
        return lines

    def json_object(self):
        """Return the explanation as the "explain" member of the --json verdict."""
        differences = self.differences()
        value = {
            "signature": self.signature,
            "differences": [{"path": str(path), "kind": kind} for path, kind in differences],
            "more": self.count - len(differences),
        }
        if self.signature == "not-checked":
            value["reason"] = self.reason
        if self.stopped is not None:
            value["stopped"] = self.stopped
        if self.ok:
            value["ok"] = list(self.ok)
        return value


def _explain(verified, progress):
    """Explain the verdict of the run that progress followed: what held, and every difference found."""
    explanation = _Explanation()
    try:
        if verified is not None:
            explanation.signature = "verified"
            explanation.ok = list(verified.records)
        else:
            _explain_failure(progress, explanation)
    except (ValueError, OSError, TypeError, RecursionError) as error:
        explanation.stopped = str(error) or "bundle verification failed"
    finally:
        if progress.tree is not None:
            progress.tree.close()
            progress.tree = None
    return explanation


def _explain_failure(progress, explanation):
    """Compare the bundle of a failed verification with its manifest as far as the bundle lets it."""
    tree = progress.tree
    explanation.reason = str(progress.failure) or "bundle verification failed"
    if tree is None or progress.step in ("bundle", "archive"):
        return  # the paths, the key or the bundle itself failed: nothing to compare
    try:
        manifest_raw = tree.read(MANIFEST_NAME, MAX_MANIFEST_BYTES)
        manifest = _json(manifest_raw)
        records = _manifest_shape(manifest)
        _require_canonical(manifest_raw, manifest)
    except (ValueError, OSError, TypeError, RecursionError):
        return  # no manifest to compare with, which the verdict says
    if progress.signature is not None:
        explanation.signature = progress.signature
    elif progress.trusted is not None:
        _explain_signature(tree, manifest_raw, progress.trusted, explanation)
    names = set(records) | {MANIFEST_NAME, SIGNATURE_NAME}
    if not progress.inventory:
        tree.inventory(names, explanation)
    outcomes = progress.outcomes
    if outcomes is None:
        outcomes = {}
        checked = {name: record for name, record in records.items() if name not in explanation.flagged}
        streamed = [record["size"] for name, record in checked.items() if name not in _RETAINED]
        buffer = bytearray(min(READ_PIECE_BYTES, max(streamed, default=0) + 1))
        try:
            tree.check_listed(checked, buffer, outcomes)
        except (ValueError, OSError) as error:
            if not any(error is outcome for outcome in outcomes.values()):
                raise
    for name, outcome in outcomes.items():
        if outcome is None:
            continue
        if getattr(outcome, "difference", None) is None:
            raise outcome
        explanation.add(outcome)


def _explain_signature(tree, manifest_raw, trusted, explanation):
    """Tell whether the manifest's signature verifies under the trusted key, or why it cannot be checked."""
    try:
        signature = _detached_signature(tree.read(SIGNATURE_NAME, MAX_SIGNATURE_BYTES))
    except (ValueError, OSError) as error:
        explanation.reason = str(error) or "bundle verification failed"
        return
    try:
        _signature(manifest_raw, trusted, signature)
    except ValueError:
        explanation.signature = "failed"
        return
    explanation.signature = "verified"
# <<< explanation


# === Running by itself


def _search_openssl(environ):
    """Find openssl through the absolute entries of the search path only; None when absent."""
    if os.name == "nt":
        extensions = [
            extension if extension.startswith(".") else "." + extension
            for extension in environ.get("PATHEXT", "").lower().split(";") if extension
        ] or [".com", ".exe", ".bat", ".cmd"]
    else:
        extensions = [""]
    for entry in environ.get("PATH", os.defpath).split(os.pathsep):
        # The current directory and relative entries could hold a program planted in a received directory.
        if not entry or not os.path.isabs(entry):
            continue
        for extension in extensions:
            candidate = os.path.join(entry, "openssl" + extension)
            if os.name == "nt":
                if os.path.exists(candidate) and not os.path.isdir(candidate):
                    return candidate
            elif os.path.isfile(candidate) and os.access(candidate, os.X_OK):
                return candidate
    return None


def _standalone_runner(module, tool):
    """Return a process runner that starts only the resolved openssl tool."""

    def run(argv, **options):
        """Run openssl from its resolved path; refuse any other program."""
        if not argv or argv[0] != "openssl":
            raise ValueError("unexpected verifier dependency")
        if tool is None:
            raise FileNotFoundError(errno.ENOENT, "openssl was not found on the absolute search path entries")
        return module.run([tool, *argv[1:]], **options)

    return types.SimpleNamespace(run=run, PIPE=module.PIPE, TimeoutExpired=module.TimeoutExpired)


class _OldOpenSSL(Exception):
    """An OpenSSL older than 3 ran the tool: no verdict on the bundle can be given with it."""


def _openssl_3_or_newer(runner):
    """Tell whether the tool reports major version 3 or newer; a probe that cannot run cannot tell."""
    try:
        probe = runner.run(["openssl", "version"], stdout=runner.PIPE, stderr=runner.PIPE,
                           timeout=OPENSSL_SECONDS)
    except (OSError, runner.TimeoutExpired):
        return True  # the failed run keeps its own verdict
    match = _OPENSSL_VERSION.match(probe.stdout) if probe.returncode == 0 else None
    if match is None:
        return False
    # Compare the digits without int(), which refuses very long digit runs.
    major = match.group(1).lstrip(b"0")
    return len(major) > 1 or major >= b"3"


def _version_checked_runner(runner):
    """Wrap a runner so that its first failed run asks the tool's version, ending the run below OpenSSL 3."""
    probed = []

    def run(argv, **options):
        """Run through the wrapped runner; after the first failure, refuse an OpenSSL older than 3."""
        completed = runner.run(argv, **options)
        if completed.returncode != 0 and not probed:
            probed.append(True)
            if not _openssl_3_or_newer(runner):
                raise _OldOpenSSL()
        return completed

    return types.SimpleNamespace(run=run, PIPE=runner.PIPE, TimeoutExpired=runner.TimeoutExpired)


def _reap_children_normally():
    """Undo an inherited ignored SIGCHLD, under which every tool run would read as a success."""
    # With SIGCHLD ignored the system reaps each child by itself, and the wait for openssl then finds
    # no status and reports 0. The bootstrap does the same under the launcher; each script must run
    # without the other, so each has its own copy.
    if hasattr(signal, "SIGCHLD"):
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)


def _run_standalone():
    """Verify as a program by itself, openssl taken from the search path; return the exit status."""
    global subprocess, _no_symlink_components
    _reap_children_normally()
    if os.name == "nt":
        # A junction or other reparse point is no symbolic link to the base check, yet leads elsewhere.
        _no_symlink_components = _reparse_point_check(_no_symlink_components)
    # A tool that cannot verify must not turn a genuine bundle into a forged one. Asked only once a run
    # has failed, so that a verification that succeeds starts openssl no more often than under the launcher.
    subprocess = _version_checked_runner(_standalone_runner(subprocess, _search_openssl(os.environ)))
    try:
        return main()
    except _OldOpenSSL:
        print("OpenSSL 3 or newer is required.", file=sys.stderr)
        return 2
