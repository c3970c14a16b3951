#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Make a signed evidence bundle that grindlewick-verify accepts.

Python standard library + the openssl command-line tool. The bundle rules
(canonical JSON, path names, limits, manifest shape, private key scan, the
signed message) are taken from scripts/verify_bundle.py (installed:
share/grindlewick/verify_bundle.py) at run time, so the producer and the
verifier cannot drift apart.
"""

import argparse
import base64
import hashlib
import json
import os
import pathlib
import re
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import types
import zlib

# In a source checkout this file is tools/make_bundle.py and the rules are scripts/verify_bundle.py;
# installed as bin/grindlewick-make-bundle, they are the pinned verifier in share/grindlewick/.
_HOME = os.path.dirname(os.path.realpath(__file__))
if os.path.basename(_HOME) == "tools":
    VERIFIER_PATH = os.path.join(os.path.dirname(_HOME), "scripts", "verify_bundle.py")
else:
    VERIFIER_PATH = os.path.join(os.path.dirname(_HOME), "share", "grindlewick", "verify_bundle.py")
VERIFIER_MODULE_NAME = "_grindlewick_make_bundle_verifier"
OPENSSL_VARIABLE = "GRINDLEWICK_OPENSSL"
OPENSSL_TIMEOUT_SECONDS = 300  # long enough to type the pass phrase of an encrypted key
OPENSSL_END_SECONDS = 5  # for an interrupted openssl to put the terminal back before it is killed
TEMP_PREFIX = "grindlewick-make-"
DIRECTORY_MODE = 0o755
FILE_MODE = 0o644
# Where the system makes and opens names relative to a directory descriptor, the bundle is written so.
_DESCRIPTORS = (
    os.open in os.supports_dir_fd and os.mkdir in os.supports_dir_fd
    and hasattr(os, "O_DIRECTORY") and hasattr(os, "O_NOFOLLOW") and hasattr(os, "fchmod")
)
SIGNATURE_BYTES = 64
# OUTPUT names ending so are written as that archive; the longest suffix is tried first.
ARCHIVE_SUFFIXES = ((".tar.gz", "tar.gz"), (".zip", "zip"), (".tar", "tar"))
EPOCH_VARIABLE = "SOURCE_DATE_EPOCH"
ARCHIVE_EPOCH = 315532800  # 1980-01-01 00:00:00 UTC, the first time a ZIP member can carry
ARCHIVE_MAX_EPOCH = 8 ** 11 - 1  # the largest time a ustar header holds
ZIP_FIRST_EPOCH = ARCHIVE_EPOCH
ZIP_LAST_EPOCH = 4354819198  # 2107-12-31 23:59:58 UTC, the last time a ZIP member can carry
DEFLATE_LEVEL = 6
DEFLATE_MEMORY_LEVEL = 8
ARCHIVE_PIECE_BYTES = 1024 * 1024
TAR_PAX_NAME = "././@PaxHeader"
GZIP_HEADER = b"\x1f\x8b\x08\x00" + b"\x00\x00\x00\x00" + b"\x00\xff"  # no name, no time, no system
ZIP_VERSION_MADE_BY = (3 << 8) | 20  # Unix attributes, ZIP 2.0
ZIP_VERSION_NEEDED = 20
ZIP_STORED = 0
ZIP_DEFLATED = 8
ZIP_MSDOS_DIRECTORY = 0x10
ZIP_LIMIT = 0xFFFFFFFF
ZIP_COUNT_LIMIT = 0xFFFF
EXIT_REFUSED = 1
EXIT_OLD_OPENSSL = 2  # no bundle can be made with such a tool: a dependency, not the input, is at fault
JSON_FORMAT = 1  # the "format" of the --json lines; raised when a member changes meaning or goes away
# The second line of --version, the launcher's rights line word for word.
RIGHTS_LINE = "Copyright (c) 2026 Grindlewick contributors. Licensed under the Apache License 2.0."
FINGERPRINT_LABEL = "Signer public key SHA-256: "
SUGGESTED_COMMAND = "Recipients verify it with: grindlewick-verify --public-key TRUSTED_KEY.pem -- "
KEY_PEEK_BYTES = 64 * 1024  # enough of a key file to tell whether it is encrypted
# A terminal, for openssl to ask for a pass phrase on, even when standard input is redirected.
TERMINAL_DEVICE = "CONIN$" if os.name == "nt" else "/dev/tty"
# The encrypted PEM forms: PKCS #8 and the older one with an encryption header.
_ENCRYPTED_PEM = re.compile(
    rb"-----BEGIN ENCRYPTED PRIVATE KEY-----|^Proc-Type:[ \t]*4[ \t]*,[ \t]*ENCRYPTED", re.MULTILINE)

USAGE = """\
%(prog)s --private-key KEY.pem --report REPORT.json [--attach NAME=FILE]... [--json] [--] OUTPUT_DIR
       %(prog)s --fingerprint KEY.pem [--json]
       %(prog)s --version"""

DESCRIPTION = """\
Make a signed Grindlewick evidence bundle: a new directory OUTPUT_DIR holding
report.json (your report, copied byte for byte), attachments/ (each --attach
file, copied byte for byte), public.pem (the public half of your key),
manifest.json (every file's size and SHA-256, in canonical JSON) and
signature.base64 (your Ed25519 signature over the manifest).

The private key is used only by openssl (`openssl pkey`, `openssl pkeyutl`);
it is never copied into the bundle. An encrypted key makes openssl ask for
its pass phrase on the terminal; without one, it is refused (the producer
looks at the key file only then, to tell that it is encrypted). The openssl
tool (3.0 or newer) is taken from GRINDLEWICK_OPENSSL (an absolute path) or
else from the absolute entries of PATH.

--fingerprint KEY.pem prints the SHA-256 of the public half of a public or
private key file, the value that recipients compare with the key they trust.
"""

EPILOG = """\
report:
  REPORT.json must be a JSON object (no repeated member names, no NaN) that
  carries the anchors the manifest repeats: "contract_sha256" and
  "evidence": {"root_sha256": ...}, each 64 lower-case hexadecimal digits.
  They are SHA-256 digests that you choose (of your assessment's contract
  and of its evidence); the verifier checks only that the report repeats
  the signed manifest's copies. Other members are free. A report whose
  "kind" is "platform-anchor" has a fixed shape and needs an attachment
  named platform.json (see grindlewick-make-bundle(1)).

attachments:
  --attach NAME=FILE copies FILE to attachments/NAME in the bundle. NAME is
  relative to attachments/ and uses "/" between directories; each part
  starts with a letter or digit, holds only letters, digits, ".", "_"
  and "-", does not end with "." and is no name that Windows opens as a
  device (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, in any case, with any
  extension). At most 1022 attachments, 64 MiB each, 256 MiB for the bundle.
  No file may contain a "-----BEGIN ... PRIVATE KEY-----" line.

archives:
  An OUTPUT_DIR whose name ends in .zip, .tar or .tar.gz is written as that
  archive instead: one top-level directory named after the archive (its file
  name without the suffix, which must be a name the bundle rules allow), the
  manifest, signature, public key and report first, then the attachments.
  Directories are 0755, files 0644, owner and group 0; every member carries
  the time SOURCE_DATE_EPOCH, or else 1980-01-01 00:00:00 UTC. The same
  inputs give the same archive bytes.

example:
  openssl genpkey -algorithm ed25519 -out signer.key
  openssl pkey -in signer.key -pubout -out signer-public.pem
  %(prog)s --private-key signer.key --report report.json \\
      --attach logs/run.txt=run.txt --attach platform.json=platform.json bundle

  Send the bundle directory; hand signer-public.pem to the recipient by a
  separate trusted channel. The recipient runs:
  grindlewick-verify --public-key signer-public.pem -- bundle

exit status:
  0 bundle written, or the fingerprint or version printed; 1 input refused
  (nothing is left behind); 2 bad usage, or an OpenSSL older than 3.
"""

_verifier_module = None


def _verifier():
    """Load the verifier script once, under a private name, and return it."""
    global _verifier_module
    if _verifier_module is None:
        with open(VERIFIER_PATH, "rb") as handle:
            source = handle.read()
        # Compiled by hand rather than imported so that no byte code lands in scripts/.
        module = types.ModuleType(VERIFIER_MODULE_NAME)
        module.__file__ = VERIFIER_PATH
        exec(compile(source, VERIFIER_PATH, "exec"), module.__dict__)
        _verifier_module = module
    return _verifier_module


def resolve_openssl():
    """Return the absolute path of the openssl tool, never one found through the current directory."""
    candidate = os.environ.get(OPENSSL_VARIABLE, "")
    if candidate:
        if not os.path.isabs(candidate):
            raise ValueError(f"{OPENSSL_VARIABLE} must identify an absolute executable path")
    else:
        candidate = _verifier()._search_openssl(os.environ)
        if candidate is None:
            raise ValueError(f"cannot locate openssl; set {OPENSSL_VARIABLE} to its trusted absolute file path")
    if not os.path.isfile(candidate):
        raise ValueError(f"openssl is unavailable: {candidate}")
    return candidate


class OldOpenSSL(Exception):
    """The openssl tool is older than 3: it cannot sign, so no bundle can be made with it."""


def _run_openssl(tool, arguments, what, key=None, needs_openssl_3=True):
    """Run openssl with arguments; return its standard output or refuse with one line.

    key names the private key file that the run reads, if any: an encrypted one that cannot ask for its
    pass phrase gets a refusal that says so. A failed run of a tool older than 3 raises OldOpenSSL where
    the work needs OpenSSL 3.
    """
    process = None
    try:
        # A terminating signal that comes while the tool starts waits until its process is known, so that
        # the tool is ended too and not left running.
        with _verifier()._SignalGuard():
            # Standard input stays the terminal's so that openssl can ask for a pass phrase.
            process = subprocess.Popen([tool, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as error:
        raise ValueError(f"openssl cannot be started: {error}") from error
    except BaseException:
        if process is not None:
            with process:
                _end_openssl(process)
        raise
    with process:
        try:
            stdout, stderr = process.communicate(timeout=OPENSSL_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired as error:
            _end_openssl(process)
            _refuse_unaskable_key(key)
            raise ValueError(f"openssl did not finish: {what}") from error
        except BaseException:
            _end_openssl(process)
            raise
    if process.returncode != 0:
        if needs_openssl_3 and not _verifier()._openssl_3_or_newer(_verifier()._standalone_runner(subprocess, tool)):
            raise OldOpenSSL()
        _refuse_unaskable_key(key)
        # A byte that is not UTF-8, as in a key path's name, is kept as a \udcXX escape, as the path is.
        lines = stderr.decode("utf-8", "surrogateescape").strip().splitlines()
        detail = f" ({lines[0].strip()})" if lines else ""
        raise ValueError(f"openssl failed: {what}{detail}")
    return stdout


def _refuse_unaskable_key(key):
    """Refuse an encrypted key that openssl had no terminal to ask the pass phrase on; else do nothing."""
    # A pass phrase piped to standard input still serves where there is no terminal; only a run that
    # failed comes here, so that way stays open.
    if key is not None and not _terminal_available() and _encrypted_key(key):
        raise ValueError(f"private key is encrypted and its pass phrase needs a terminal: {key}")


def _terminal_available():
    """Tell whether openssl could ask for a pass phrase: on standard input or on the process's terminal."""
    if os.isatty(0):
        return True
    try:
        descriptor = os.open(TERMINAL_DEVICE, os.O_RDWR | getattr(os, "O_NOCTTY", 0))
    except OSError:
        return False
    os.close(descriptor)
    return True


def _encrypted_key(path):
    """Tell whether a key file holds an encrypted private key, in PEM or in DER form."""
    try:
        with open(path, "rb") as handle:
            raw = handle.read(KEY_PEEK_BYTES)
    except OSError:
        return False
    return _ENCRYPTED_PEM.search(raw) is not None or _encrypted_der(raw)


def _der_header(raw, at, tag):
    """Return (content start, content end) of the DER element with tag at offset at, or None."""
    if raw[at:at + 1] != bytes([tag]) or at + 1 >= len(raw):
        return None
    first = raw[at + 1]
    if first < 0x80:
        return at + 2, at + 2 + first
    count = first & 0x7F
    if not 1 <= count <= 4 or at + 2 + count > len(raw):
        return None
    start = at + 2 + count
    return start, start + int.from_bytes(raw[at + 2:start], "big")


def _encrypted_der(raw):
    """Tell whether raw begins as an EncryptedPrivateKeyInfo: SEQUENCE { SEQUENCE { OID, ... }, OCTET STRING }."""
    # A plain private key has an INTEGER where the inner SEQUENCE is, a public key a BIT STRING after it.
    outer = _der_header(raw, 0, 0x30)
    algorithm = outer and _der_header(raw, outer[0], 0x30)
    if not algorithm or _der_header(raw, algorithm[0], 0x06) is None:
        return False
    return _der_header(raw, algorithm[1], 0x04) is not None


def _end_openssl(process):
    """End an openssl run that is still going: asked first, so that a pass-phrase prompt restores the terminal."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=OPENSSL_END_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _create(path, raw, mode=0o666):
    """Create path exclusively (never through a link) and write raw to it."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
    with open(os.open(path, flags, mode), "wb") as handle:
        handle.write(raw)


class _BundleWriter:
    """Writes a new bundle below its root: every directory and file made by name in its parent's descriptor,
    never through a link, with fixed permission bits whatever the file creation mask."""

    def __init__(self, root):
        """Make the root directory, which must not exist yet."""
        self.root = root
        self._descriptors = _DESCRIPTORS
        os.mkdir(root, DIRECTORY_MODE)
        self._fd = self._open_directory(root, None, root)
        self._chain = []  # (segment, descriptor) of the directory last written into, from the root down

    def _open_directory(self, name, parent, path):
        """Open a directory this writer made and give it its fixed permission bits; None without descriptors."""
        if not self._descriptors:
            os.chmod(path, DIRECTORY_MODE)
            return None
        flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW
        descriptor = os.open(name, flags) if parent is None else os.open(name, flags, dir_fd=parent)
        try:
            os.fchmod(descriptor, DIRECTORY_MODE)
        except BaseException:
            os.close(descriptor)
            raise
        return descriptor

    def _parent(self, segments):
        """Return the descriptor of the directory segments below the root, making what is new."""
        kept = 0
        while kept < min(len(segments), len(self._chain)) and self._chain[kept][0] == segments[kept]:
            kept += 1
        while len(self._chain) > kept:
            os.close(self._chain.pop()[1])
        for depth in range(kept, len(segments)):
            parent = self._chain[-1][1] if self._chain else self._fd
            path = os.path.join(self.root, *segments[:depth + 1])
            # Names come in sorted order, so a directory is made once: one that exists was planted.
            if self._descriptors:
                os.mkdir(segments[depth], DIRECTORY_MODE, dir_fd=parent)
            else:
                os.mkdir(path, DIRECTORY_MODE)
            self._chain.append((segments[depth], self._open_directory(segments[depth], parent, path)))
        return self._chain[-1][1] if self._chain else self._fd

    def write(self, name, raw):
        """Create the bundle file name ("/"-separated), which must not exist yet, holding raw."""
        segments = name.split("/")
        parent = self._parent(segments[:-1])
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
        if self._descriptors:
            descriptor = os.open(segments[-1], flags, FILE_MODE, dir_fd=parent)
        else:
            descriptor = os.open(os.path.join(self.root, *segments), flags, FILE_MODE)
        with open(descriptor, "wb") as handle:
            if hasattr(os, "fchmod"):
                os.fchmod(handle.fileno(), FILE_MODE)
            handle.write(raw)

    def close(self):
        """Close every descriptor held."""
        while self._chain:
            os.close(self._chain.pop()[1])
        if self._fd is not None:
            descriptor, self._fd = self._fd, None
            os.close(descriptor)


def _read_input(path, limit, label):
    """Read a regular input file whole, refusing it when it holds more than limit bytes."""
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
    try:
        with open(os.open(path, flags), "rb") as handle:
            info = os.fstat(handle.fileno())
            if not stat.S_ISREG(info.st_mode):
                raise ValueError(f"{label} is not a regular file: {path}")
            # Ask for what the file holds, not for the whole limit; go on if it has grown since.
            expected = min(info.st_size, limit)
            raw = handle.read(expected + 1)
            if len(raw) > expected:
                raw += handle.read(limit + 1 - len(raw))
    except OSError as error:
        raise ValueError(f"cannot read {label}: {error}") from error
    if len(raw) > limit:
        raise ValueError(f"{label} exceeds the size limit of {limit} bytes: {path}")
    return raw


def _input_size(path, label):
    """Return the size of a regular input file without reading it."""
    try:
        info = os.stat(path)
    except OSError as error:
        raise ValueError(f"cannot read {label}: {error}") from error
    if not stat.S_ISREG(info.st_mode):
        raise ValueError(f"{label} is not a regular file: {path}")
    return info.st_size


def _bundle_names(verifier, attachments):
    """Check the attachment names and return (bundle name, source path) pairs sorted by name."""
    pairs = []
    for name, source in attachments:
        full = verifier.ATTACHMENTS_PREFIX + name if isinstance(name, str) else name
        try:
            verifier._safe_name(full)
        except ValueError as error:
            raise ValueError(f"{error}: {full!r}") from None
        pairs.append((full, os.fspath(source)))
    if len(pairs) > verifier.MAX_FILES - 2:
        raise ValueError(f"too many attachments: a bundle holds at most {verifier.MAX_FILES - 2}")
    pairs.sort(key=lambda pair: pair[0])
    names = set()
    for full, _source in pairs:
        if full in names:
            raise ValueError(f"duplicate attachment name: {full}")
        names.add(full)
    for full, _source in pairs:
        parts = full.split("/")
        for end in range(2, len(parts)):
            directory = "/".join(parts[:end])
            if directory in names:
                raise ValueError(f"attachment name is also a directory of another attachment: {directory}")
    # Where letter case is folded, as on Windows and macOS, two names that differ only by it are one file.
    folded = {}
    for full, _source in pairs:
        parts = full.split("/")
        for end in range(2, len(parts) + 1):
            name = "/".join(parts[:end])
            other = folded.setdefault(name.lower(), name)
            if other != name:
                raise ValueError(f"attachment names differ only in letter case: {other} and {name}")
    return pairs


def _anchors_from_report(verifier, report, names):
    """Return (contract_sha256, root_sha256) from the report, refusing a report that lacks them."""
    evidence = report.get("evidence")
    root = evidence.get("root_sha256") if isinstance(evidence, dict) else None
    contract = report.get("contract_sha256")
    for value in (root, contract):
        if not verifier._is_digest(value):
            raise ValueError(
                "report must carry contract_sha256 and evidence.root_sha256 as 64 lower-case hex digits"
            )
    if report.get("kind") == verifier.PLATFORM_KIND and verifier.PLATFORM_ATTACHMENT not in names:
        raise ValueError("a platform-anchor report needs an attachment named platform.json")
    return contract, root


def _check_private_key(private_key, sources):
    """Refuse a private key file that is missing or that is also one of the bundle's inputs."""
    try:
        info = os.stat(private_key)
    except OSError as error:
        raise ValueError(f"cannot read private key: {error}") from error
    if not stat.S_ISREG(info.st_mode):
        raise ValueError(f"private key is not a regular file: {private_key}")
    for source in sources:
        try:
            same = os.path.samefile(private_key, source)
        except OSError:
            continue
        if same:
            raise ValueError(f"the private key must not be put into the bundle: {source}")


def _sign(tool, private_key, message, workdir):
    """Sign message with the private key through openssl and return the 64 signature bytes."""
    message_path = os.path.join(workdir, "message")
    _create(message_path, message, 0o600)
    signature = _run_openssl(
        tool, ["pkeyutl", "-sign", "-rawin", "-inkey", os.path.abspath(private_key), "-in", message_path],
        "signing with the private key", key=private_key,
    )
    os.remove(message_path)
    if len(signature) != SIGNATURE_BYTES:
        raise ValueError("openssl did not produce an Ed25519 signature")
    return signature


def _copy_payload(verifier, source, limit, label, writer):
    """Copy one input file into the bundle as label; return its manifest size and digest."""
    raw = _read_input(source, limit, label)
    if verifier._holds_private_key(raw):
        raise ValueError(f"{label} holds a private key: {source}")
    writer.write(label, raw)
    return len(raw), hashlib.sha256(raw).hexdigest()


def make_bundle(output_dir, private_key, report, attachments=(), openssl=None):
    """Write a signed bundle to the new directory output_dir from (name below attachments/, path) pairs.

    Returns the manifest; refuses with a one-line ValueError, or OldOpenSSL, and then leaves nothing of
    output_dir behind. SIGTERM, SIGHUP and SIGINT end the openssl run, remove what was made and end the
    process by the signal.
    """
    verifier = _verifier()
    try:
        with verifier._SignalGuard() as guard:
            guard.arm()
            return _make_bundle(verifier, guard, output_dir, private_key, report, attachments, openssl)
    except verifier._OldOpenSSL:
        raise OldOpenSSL() from None


def key_fingerprint(key, openssl=None):
    """Return the SHA-256 hex digest of the DER form of a public or private Ed25519 key file's public half.

    Refuses with a one-line ValueError. An encrypted private key makes openssl ask for its pass phrase;
    SIGTERM, SIGHUP and SIGINT end that run and the process by the signal.
    """
    verifier = _verifier()
    with verifier._SignalGuard() as guard:
        guard.arm()
        tool = openssl or resolve_openssl()
        key = os.fspath(key)
        try:
            info = os.stat(key)
        except OSError as error:
            raise ValueError(f"cannot read key: {error}") from error
        if not stat.S_ISREG(info.st_mode):
            raise ValueError(f"key is not a regular file: {key}")
        # No key is this large: refuse it before openssl spends minutes reading it.
        if info.st_size > verifier.MAX_KEY_BYTES:
            raise ValueError(f"key file exceeds size limit: {key}")
        path = os.path.abspath(key)
        # A public key first, never asking for a pass phrase; else the public half of a private key. Any
        # OpenSSL that knows Ed25519 does both, so a failure here is the key's.
        der = _try_openssl(tool, ["pkey", "-pubin", "-in", path, "-pubout", "-outform", "DER", "-passin", "pass:"])
        if der is None:
            der = _run_openssl(tool, ["pkey", "-in", path, "-pubout", "-outform", "DER"], "reading the key", key=key,
                               needs_openssl_3=False)
        prefix = verifier._ED25519_DER_PREFIX
        if len(der) != len(prefix) + 32 or not der.startswith(prefix):
            raise ValueError("key is not accepted: only Ed25519 public keys are accepted")
        return hashlib.sha256(der).hexdigest()


def _try_openssl(tool, arguments):
    """Run openssl with arguments and no terminal input; return its standard output, or None if it failed."""
    try:
        done = subprocess.run([tool, *arguments], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=_verifier().OPENSSL_SECONDS)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return done.stdout if done.returncode == 0 else None


def _make_bundle(verifier, guard, output_dir, private_key, report, attachments, openssl):
    """Check the inputs, then make the bundle beside output_dir and move it there; see make_bundle."""
    tool = openssl or resolve_openssl()
    # The verifier's own openssl runs (key conversion, the final check) go to the same resolved tool, which
    # is asked for its version once one of them fails.
    verifier.subprocess = verifier._version_checked_runner(verifier._standalone_runner(subprocess, tool))
    output_dir = os.fspath(output_dir)
    report = os.fspath(report)
    private_key = os.fspath(private_key)
    archive = _archive_kind(output_dir)
    if archive is not None:
        top = _archive_top(verifier, output_dir, archive)
        epoch = _archive_epoch(os.environ)
    _refuse_existing(output_dir, archive)

    pairs = _bundle_names(verifier, attachments)
    names = {name for name, _source in pairs}
    _check_private_key(private_key, [report, *[source for _name, source in pairs]])
    public_pem = _run_openssl(tool, ["pkey", "-in", os.path.abspath(private_key), "-pubout"], "reading the private key",
                              key=private_key)
    try:
        der = verifier._public_der(public_pem)
    except ValueError as error:
        raise ValueError(f"private key is not accepted: {error}") from None

    # Refuse on the sizes the files have now, before anything is read or written.
    total = 0
    for name, source in pairs:
        size = _input_size(source, name)
        if size > verifier.MAX_FILE_BYTES:
            raise ValueError(f"{name} exceeds the size limit of {verifier.MAX_FILE_BYTES} bytes: {source}")
        total += size
    report_size = _input_size(report, "report")
    if report_size > verifier.MAX_REPORT_BYTES:
        raise ValueError(f"report exceeds the size limit of {verifier.MAX_REPORT_BYTES} bytes: {report}")
    if total + report_size + len(public_pem) > verifier.MAX_TOTAL_BYTES:
        raise ValueError(f"bundle exceeds the total size limit of {verifier.MAX_TOTAL_BYTES} bytes")

    report_raw = _read_input(report, verifier.MAX_REPORT_BYTES, "report")
    try:
        report_object = verifier._json(report_raw)
    except ValueError as error:
        raise ValueError(f"report is not accepted: {error}") from None
    contract, root = _anchors_from_report(verifier, report_object, names)
    del report_object  # only its anchors are needed: the final check parses the report again
    if verifier._holds_private_key(report_raw):
        raise ValueError(f"report holds a private key: {report}")

    # Everything is made in a private directory beside the output and moved into place only once it has
    # passed the final check; nothing of it is left on any way out, a terminating signal included.
    guard.disarm()  # a signal now only waits for the directory's name to be known
    staging = tempfile.mkdtemp(prefix=TEMP_PREFIX, dir=os.path.dirname(os.path.abspath(output_dir)))
    try:
        try:
            guard.arm()
            workdir = os.path.join(staging, "work")
            os.mkdir(workdir, 0o700)
            bundle = os.path.join(staging, "bundle")
            manifest = _write_bundle(
                verifier, tool, bundle, workdir, private_key, pairs, report_raw, public_pem, der, contract, root,
                check=archive is None,
            )
            if archive is not None:
                _archive_bundle(verifier, staging, bundle, workdir, manifest, output_dir, archive, top, epoch)
                return manifest
            _refuse_existing(output_dir, None)
            os.rename(bundle, output_dir)
            return manifest
        finally:
            guard.disarm()
            shutil.rmtree(staging, ignore_errors=True)
    except verifier._Interrupted:
        shutil.rmtree(staging, ignore_errors=True)  # also when the signal cut the removal above short
        raise


def _refuse_existing(output, archive):
    """Refuse an output name that is taken, whatever it names."""
    if os.path.lexists(output):
        what = "directory" if archive is None else "archive"
        raise ValueError(f"output {what} already exists: {output}")


def _archive_bundle(verifier, staging, bundle, workdir, manifest, output, kind, top, epoch):
    """Write the staged bundle as an archive in staging, prove that the verifier accepts it, and move it to
    output, never over a file that appeared there meanwhile."""
    staged = os.path.join(staging, os.path.basename(output))
    entries = _archive_entries(verifier, [record["path"] for record in manifest["files"]])
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
    with open(os.open(staged, flags, FILE_MODE), "wb") as handle:
        if hasattr(os, "fchmod"):
            os.fchmod(handle.fileno(), FILE_MODE)
        write_archive(bundle, handle, kind, top, epoch, entries)
    # The recipient's check of what is handed out: the archive itself, with the key from outside it.
    _check_with_verifier(verifier, staged, os.path.join(workdir, verifier.PUBLIC_KEY_NAME))
    try:
        os.link(staged, output)
    except FileExistsError:
        raise ValueError(f"output archive already exists: {output}") from None
    except OSError:
        # A file system without hard links: a rename, right after one more look.
        _refuse_existing(output, kind)
        os.rename(staged, output)


def _write_bundle(verifier, tool, bundle, workdir, private_key, pairs, report_raw, public_pem, der,
                  contract, root, check=True):
    """Make the new directory bundle, signature last, and, when check is set, prove that the verifier accepts
    it; the trusted key for that check is left in workdir either way."""
    writer = _BundleWriter(bundle)
    try:
        manifest = _write_files(verifier, tool, writer, workdir, private_key, pairs, report_raw, public_pem, der,
                                contract, root)
    finally:
        writer.close()
    # The recipient's check, with the key from outside the bundle, before the bundle is handed out.
    trusted = os.path.join(workdir, verifier.PUBLIC_KEY_NAME)
    _create(trusted, public_pem, 0o600)
    if check:
        _check_with_verifier(verifier, bundle, trusted)
    return manifest


def _check_with_verifier(verifier, bundle, trusted):
    """Refuse unless the verifier accepts the bundle directory or archive with the trusted key file."""
    try:
        verifier._verify_cryptographic(os.path.realpath(bundle), os.path.realpath(trusted))
    except ValueError as error:
        raise ValueError(f"the bundle would not verify: {error}") from None


def _write_files(verifier, tool, writer, workdir, private_key, pairs, report_raw, public_pem, der, contract, root):
    """Write the payloads, the manifest and the signature; return the manifest."""
    files = []
    for name, source in pairs:
        size, digest = _copy_payload(verifier, source, verifier.MAX_FILE_BYTES, name, writer)
        files.append({"path": name, "sha256": digest, "size": size})
    writer.write(verifier.REPORT_NAME, report_raw)
    files.append({"path": verifier.REPORT_NAME, "sha256": hashlib.sha256(report_raw).hexdigest(), "size": len(report_raw)})
    writer.write(verifier.PUBLIC_KEY_NAME, public_pem)
    files.append({"path": verifier.PUBLIC_KEY_NAME, "sha256": hashlib.sha256(public_pem).hexdigest(), "size": len(public_pem)})
    files.sort(key=lambda record: record["path"])

    manifest = {
        "algorithm": verifier.ALGORITHM,
        "domain": verifier.DOMAIN,
        "files": files,
        "report": {"contract_sha256": contract, "path": verifier.REPORT_NAME, "root_sha256": root},
        "schema": verifier.SCHEMA,
        "schema_version": 1,
        "signer": {"public_key_sha256": hashlib.sha256(der).hexdigest()},
    }
    try:
        verifier._manifest_shape(manifest)
    except ValueError as error:
        raise ValueError(f"manifest refused: {error}") from None
    manifest_raw = verifier._canonical(manifest)
    try:
        verifier._require_canonical(manifest_raw, verifier._json(manifest_raw))
    except ValueError as error:
        raise ValueError(f"manifest refused: {error}") from None
    signature = _sign(tool, private_key, verifier.SIGNING_DOMAIN + manifest_raw, workdir)
    writer.write(verifier.MANIFEST_NAME, manifest_raw)
    writer.write(verifier.SIGNATURE_NAME, base64.b64encode(signature) + b"\n")
    return manifest


# Archives: the bundle's files below one top-level directory, in a fixed order, with fixed modes, owners
# and times, so that the same inputs and the same zlib give the same bytes on every interpreter.


def _archive_kind(output):
    """Return "zip", "tar" or "tar.gz" when the output name asks for that archive, else None."""
    name = os.path.basename(os.fspath(output))
    for suffix, kind in ARCHIVE_SUFFIXES:
        if name.endswith(suffix):
            return kind
    return None


def _archive_top(verifier, output, kind):
    """Return the archive's top-level directory: its file name without the suffix, a safe path segment."""
    name = os.path.basename(os.fspath(output))
    top = name[:len(name) - len(kind) - 1]
    try:
        verifier._safe_name(top)
    except ValueError:
        raise ValueError(f"unsafe archive top-level directory name: {top!r}") from None
    if "/" in top:
        raise ValueError(f"unsafe archive top-level directory name: {top!r}")
    return top


def _archive_epoch(environ):
    """Return the time every member carries: SOURCE_DATE_EPOCH when set, else 1980-01-01 UTC."""
    value = environ.get(EPOCH_VARIABLE, "")
    if not value:
        return ARCHIVE_EPOCH
    if not re.fullmatch(r"[0-9]{1,11}", value) or int(value) > ARCHIVE_MAX_EPOCH:
        raise ValueError(f"{EPOCH_VARIABLE} must be a whole number of seconds from 0 to {ARCHIVE_MAX_EPOCH}")
    return int(value)


def _archive_entries(verifier, names):
    """Return the (bundle name, is a directory) members below the top directory in the order written.

    The manifest, the signature, the public key and the report come first, then the attachments in path
    order, each directory just before its first file.
    """
    first = [verifier.MANIFEST_NAME, verifier.SIGNATURE_NAME, verifier.PUBLIC_KEY_NAME, verifier.REPORT_NAME]
    entries = [(name, False) for name in first]
    made = set()
    for name in sorted(set(names) - set(first)):
        parts = name.split("/")
        for end in range(1, len(parts)):
            directory = "/".join(parts[:end])
            if directory not in made:
                made.add(directory)
                entries.append((directory, True))
        entries.append((name, False))
    return entries


def _pieces(path):
    """Yield the bytes of a file in pieces."""
    with open(path, "rb") as handle:
        while True:
            piece = handle.read(ARCHIVE_PIECE_BYTES)
            if not piece:
                return
            yield piece


def write_archive(bundle, handle, kind, top, epoch, entries):
    """Write the bundle directory's entries (see _archive_entries) to the open binary file handle as an
    archive of the kind "zip", "tar" or "tar.gz", all below the directory top."""
    if kind == "zip":
        writer = _ZipWriter(handle, epoch)
    else:
        sink = _GzipSink(handle) if kind == "tar.gz" else handle
        writer = _TarWriter(sink, epoch)
    writer.add(top + "/", None)
    for name, is_directory in entries:
        if is_directory:
            writer.add(f"{top}/{name}/", None)
        else:
            path = os.path.join(bundle, *name.split("/"))
            writer.add(f"{top}/{name}", path)
    writer.close()
    if kind == "tar.gz":
        sink.close()


class _GzipSink:
    """A gzip member written through zlib: a header with no name, no time and the system "unknown"."""

    def __init__(self, handle):
        """Start the member on handle."""
        self._handle = handle
        self._compressor = zlib.compressobj(DEFLATE_LEVEL, zlib.DEFLATED, -zlib.MAX_WBITS, DEFLATE_MEMORY_LEVEL)
        self._crc = 0
        self._size = 0
        handle.write(GZIP_HEADER)

    def write(self, data):
        """Compress data into the member."""
        self._crc = zlib.crc32(data, self._crc)
        self._size += len(data)
        self._handle.write(self._compressor.compress(data))

    def close(self):
        """End the member with its CRC and size."""
        self._handle.write(self._compressor.flush())
        self._handle.write(struct.pack("<II", self._crc, self._size & 0xFFFFFFFF))


class _TarWriter:
    """Writes a POSIX tar stream: ustar headers, a pax header before any name that ustar cannot hold."""

    def __init__(self, sink, epoch):
        """Write to sink (a file or a _GzipSink); every member carries the time epoch."""
        self._sink = sink
        self._epoch = epoch
        self._written = 0

    def _write(self, data):
        """Write data, counting it."""
        self._sink.write(data)
        self._written += len(data)

    def _pad(self, size):
        """Write the zero bytes that fill a member's data to a whole block."""
        self._write(bytes(-size % _verifier()._TAR_BLOCK))

    def add(self, name, path):
        """Add a directory (name ends in "/", path None) or the file at path."""
        size = 0 if path is None else os.path.getsize(path)
        mode, typeflag = (DIRECTORY_MODE, b"5") if path is None else (FILE_MODE, b"0")
        fields = _ustar_name(name)
        if fields is None:
            record = _pax_record("path", name)
            self._write(_tar_header((TAR_PAX_NAME.encode("ascii"), b""), len(record), FILE_MODE, b"x", self._epoch))
            self._write(record)
            self._pad(len(record))
            fields = (name.encode("ascii")[:_tar_width("name")], b"")
        self._write(_tar_header(fields, size, mode, typeflag, self._epoch))
        if path is None:
            return
        copied = 0
        for piece in _pieces(path):
            copied += len(piece)
            if copied > size:
                break
            self._write(piece)
        if copied != size:
            raise ValueError(f"bundle file changed while it was archived: {name}")
        self._pad(size)

    def close(self):
        """Write the two end blocks and fill the last record with zero bytes."""
        self._write(bytes(2 * _verifier()._TAR_BLOCK))
        self._write(bytes(-self._written % _verifier()._TAR_RECORD))


def _tar_width(field):
    """Return how many bytes a field of the ustar header holds."""
    where = _verifier()._TAR_FIELDS[field]
    return where.stop - where.start


def _ustar_name(name):
    """Return (name, prefix) fields for a ustar header, or None when the name needs a pax header."""
    raw = name.encode("ascii")
    if len(raw) <= _tar_width("name"):
        return raw, b""
    # The longest prefix that fits, cut at a "/", as tar programs split it.
    cut = raw.rfind(b"/", 0, min(_tar_width("prefix") + 1, len(raw) - 1))
    if cut <= 0 or len(raw) - cut - 1 > _tar_width("name"):
        return None
    return raw[cut + 1:], raw[:cut]


def _pax_record(keyword, value):
    """Return one pax extended header record, "LENGTH KEYWORD=VALUE\\n", its length counting itself."""
    body = f" {keyword}={value}\n".encode("utf-8")
    length = len(body)
    while len(str(length).encode("ascii")) + len(body) != length:
        length = len(str(length).encode("ascii")) + len(body)
    return str(length).encode("ascii") + body


def _tar_header(fields, size, mode, typeflag, epoch):
    """Return one 512-byte ustar header: owner and group 0 without names, no link, no device."""
    name, prefix = fields
    verifier = _verifier()
    at = verifier._TAR_FIELDS
    header = bytearray(verifier._TAR_BLOCK)
    header[at["name"].start:at["name"].start + len(name)] = name
    header[at["mode"]] = b"%07o\0" % mode
    header[at["uid"]] = b"0000000\0"
    header[at["gid"]] = b"0000000\0"
    header[at["size"]] = b"%011o\0" % size
    header[at["mtime"]] = b"%011o\0" % epoch
    header[at["checksum"]] = b" " * 8
    header[at["typeflag"]] = typeflag
    header[at["magic"]] = verifier._TAR_MAGICS[0]
    header[at["devmajor"]] = b"0000000\0"
    header[at["devminor"]] = b"0000000\0"
    header[at["prefix"].start:at["prefix"].start + len(prefix)] = prefix
    header[at["checksum"]] = b"%06o\0 " % sum(header)
    return bytes(header)


class _ZipWriter:
    """Writes a ZIP file: deflated files, stored directories, Unix modes, no extra fields, no data descriptors."""

    def __init__(self, handle, epoch):
        """Write to the seekable handle; every member carries the time epoch, clamped to what ZIP holds."""
        self._handle = handle
        moment = time.gmtime(min(max(epoch, ZIP_FIRST_EPOCH), ZIP_LAST_EPOCH))
        self._time = (moment.tm_hour << 11) | (moment.tm_min << 5) | (moment.tm_sec // 2)
        self._date = ((moment.tm_year - 1980) << 9) | (moment.tm_mon << 5) | moment.tm_mday
        self._central = []
        self._offset = 0

    def add(self, name, path):
        """Add a directory (name ends in "/", path None) or the file at path."""
        raw = name.encode("ascii")
        offset = self._offset
        method = ZIP_STORED if path is None else ZIP_DEFLATED
        local = _verifier()._ZIP_LOCAL_RECORD
        fields = dict(signature=_verifier()._ZIP_LOCAL, version=ZIP_VERSION_NEEDED, flags=0, method=method,
                      time=self._time, date=self._date, crc=0, packed=0, size=0, name_length=len(raw), extra_length=0)
        self._handle.write(local.build(**fields))
        self._handle.write(raw)
        crc = size = compressed = 0
        if path is not None:
            compressor = zlib.compressobj(DEFLATE_LEVEL, zlib.DEFLATED, -zlib.MAX_WBITS, DEFLATE_MEMORY_LEVEL)
            for piece in _pieces(path):
                crc = zlib.crc32(piece, crc)
                size += len(piece)
                data = compressor.compress(piece)
                compressed += len(data)
                self._handle.write(data)
            data = compressor.flush()
            compressed += len(data)
            self._handle.write(data)
            # The sizes and CRC go into the local header once known, as no data descriptor follows.
            self._handle.seek(offset)
            self._handle.write(local.build(**dict(fields, crc=crc, packed=compressed, size=size)))
            self._handle.seek(0, os.SEEK_END)
        self._offset = offset + local.size + len(raw) + compressed
        if self._offset > ZIP_LIMIT or len(self._central) >= ZIP_COUNT_LIMIT:
            raise ValueError("bundle too large for a ZIP file without ZIP64 records")
        if path is None:
            attributes = ((stat.S_IFDIR | DIRECTORY_MODE) << 16) | ZIP_MSDOS_DIRECTORY
        else:
            attributes = (stat.S_IFREG | FILE_MODE) << 16
        self._central.append(_verifier()._ZIP_CENTRAL_RECORD.build(
            signature=_verifier()._ZIP_CENTRAL, made_by=ZIP_VERSION_MADE_BY, version=ZIP_VERSION_NEEDED, flags=0,
            method=method, time=self._time, date=self._date, crc=crc, packed=compressed, size=size,
            name_length=len(raw), extra_length=0, comment_length=0, disk=0, internal=0, attributes=attributes,
            offset=offset) + raw)

    def close(self):
        """Write the central directory and its end record."""
        directory = b"".join(self._central)
        self._handle.write(directory)
        self._handle.write(_verifier()._ZIP_END_RECORD.build(
            signature=_verifier()._ZIP_END, disk=0, first_disk=0, disk_entries=len(self._central),
            entries=len(self._central), length=len(directory), offset=self._offset, comment_length=0))


def _attachment(text):
    """Split one --attach value NAME=FILE."""
    name, separator, source = text.partition("=")
    if not separator or not name or not source:
        raise argparse.ArgumentTypeError(f"expected NAME=FILE, got {text!r}")
    return name, source


class _Parser(argparse.ArgumentParser):
    """The argument parser, its error line made safe for a terminal."""

    def error(self, message):
        """Print the usage and the error, every unprintable character escaped, and exit with status 2."""
        super().error(_terminal_text(message))


def _parser():
    """Build the command-line parser."""
    parser = _Parser(
        usage=USAGE, description=DESCRIPTION, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--private-key", metavar="KEY.pem",
                        help="the signer's Ed25519 private key (read only by openssl); required")
    parser.add_argument("--report", metavar="REPORT.json", help="the report to sign; required")
    parser.add_argument("--attach", action="append", default=[], type=_attachment, metavar="NAME=FILE",
                        help="copy FILE to attachments/NAME in the bundle; may be repeated")
    parser.add_argument("output", nargs="?", metavar="OUTPUT_DIR",
                        help="the bundle directory, or .zip, .tar or .tar.gz archive, to create; must not exist;"
                        " required")
    parser.add_argument("--json", action="store_true",
                        help="print what was written, or the refusal, as one line of JSON on standard output")
    parser.add_argument("--fingerprint", metavar="KEY.pem",
                        help="only print the SHA-256 of the public half of this public or private key file")
    parser.add_argument("--version", action="store_true", help="only print the version and exit")
    return parser


def _check_usage(parser, arguments):
    """End with the usage text and status 2 unless the options make exactly one of the three uses."""
    making = [arguments.private_key, arguments.report, arguments.output]
    if arguments.version:
        if arguments.fingerprint is not None or arguments.json or arguments.attach or any(
                value is not None for value in making):
            parser.error("--version is used alone")
    elif arguments.fingerprint is not None:
        if arguments.attach or any(value is not None for value in making):
            parser.error("--fingerprint is used alone, or with --json only")
    else:
        missing = [name for name, value in zip(("--private-key", "--report", "OUTPUT_DIR"), making) if value is None]
        if missing:
            parser.error("the following arguments are required: " + ", ".join(missing))


def _terminal_text(text):
    """Return text with the backslash and every character that is not printable as a Python escape."""
    return "".join(
        character if character.isprintable() and character != "\\" else repr(character)[1:-1]
        for character in text
    )


def _say(line, stream=None):
    """Write one line meant for a terminal, its escape sequences and controls made harmless."""
    print(_terminal_text(line), file=stream or sys.stdout)


def _print_json(value):
    """Write value on standard output as one line of ASCII JSON, keys sorted, no blanks."""
    # The verifier's _print_json, repeated on purpose: a refusal must still be printed when the verifier's
    # file is the thing that cannot be read.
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


def main(argv=None):
    """Parse the command line, then write the bundle, or print a key's fingerprint or the version."""
    parser = _parser()
    arguments = parser.parse_args(argv)
    _check_usage(parser, arguments)
    out_of_memory = False
    try:
        if arguments.version:
            version = _verifier().VERSION_LINE
        elif arguments.fingerprint is not None:
            fingerprint = key_fingerprint(arguments.fingerprint)
        else:
            manifest = make_bundle(arguments.output, arguments.private_key, arguments.report, arguments.attach)
    except MemoryError:
        # Reported below, once the error and what was half built are gone; nothing is left behind.
        out_of_memory = True
    except OldOpenSSL:
        print("OpenSSL 3 or newer is required.", file=sys.stderr)
        return EXIT_OLD_OPENSSL
    except (ValueError, OSError) as error:
        if arguments.json:
            _print_json({"format": JSON_FORMAT, "written": False, "refused": " ".join(str(error).splitlines())})
        else:
            _say("REFUSED: " + str(error), sys.stderr)
        return EXIT_REFUSED
    if out_of_memory:
        print("not enough memory to verify the bundle", file=sys.stderr)  # text also under --json
        return 2
    if arguments.version:
        _say(version)
        _say(RIGHTS_LINE)
    elif arguments.fingerprint is not None:
        if arguments.json:
            _print_json({"format": JSON_FORMAT, "fingerprint": {"public_key_sha256": fingerprint}})
        else:
            _say(FINGERPRINT_LABEL + fingerprint)
    elif arguments.json:
        _print_json({
            "format": JSON_FORMAT,
            "written": str(pathlib.Path(arguments.output).absolute()),
            "signer": {"public_key_sha256": manifest["signer"]["public_key_sha256"]},
            "files": [
                {"path": record["path"], "size": record["size"], "sha256": record["sha256"]}
                for record in manifest["files"]
            ],
        })
    else:
        count = len(arguments.attach)
        _say(f"WROTE: {arguments.output} ({count} {'attachment' if count == 1 else 'attachments'})")
        _say(FINGERPRINT_LABEL + manifest["signer"]["public_key_sha256"])
        # Quoted for the shell, so that the line can be pasted; the bundle after "--", whatever its name.
        _say(SUGGESTED_COMMAND + shlex.quote(arguments.output))
    return 0


if __name__ == "__main__":
    sys.exit(main())
