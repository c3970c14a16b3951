#!/usr/bin/env python3
"""Standalone Grindlewick Ed25519 verifier: Python standard library + OpenSSL.

This script has no Grindlewick imports. It verifies signature, hashes, inventory,
JSON structure and report anchor binding. Use the installed main verifier for
report outcome/dependency semantics and internal hash-chain validation.
"""

import argparse
import base64
import binascii
import errno
import hashlib
import json
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import types
from pathlib import Path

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
OPENSSL_SECONDS = 15
READ_PIECE_BYTES = 1024 * 1024
DOMAIN = "Grindlewick.EvidenceBundle"
ALGORITHM = "Ed25519"
PLATFORM_KIND = "platform-anchor"
PLATFORM_CLAIM = "frozen_assessment_snapshot_not_network_execution"
PLATFORM_ATTACHMENT = "attachments/platform.json"
VERIFIED_LINES = (
    "VERIFIED: Ed25519 signature, exact inventory, file hashes and report anchors.",
    "Report assertion/dependency semantics and execution truth are not established by this standalone verifier.",
)

_SHA256 = re.compile(r"[0-9a-f]{64}")
_SEGMENT = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")
_PRIVATE_PEM = re.compile(rb"-----BEGIN (?:[A-Z0-9 ]+ )?PRIVATE KEY-----")
_ED25519_DER_PREFIX = bytes.fromhex("302a300506032b6570032100")

_MANIFEST_FIELDS = {"schema", "schema_version", "domain", "algorithm", "signer", "report", "files"}
_ANCHOR_FIELDS = {"path", "root_sha256", "contract_sha256"}
_RECORD_FIELDS = {"path", "size", "sha256"}
_PLATFORM_FIELDS = {
    "schema_version", "kind", "snapshot_digest", "scope_digest", "contract_sha256", "evidence", "claim",
}
_SIZE_LIMITS = {"report.json": MAX_REPORT_BYTES, "public.pem": MAX_KEY_BYTES}
_RETAINED = ("report.json", "public.pem")

# Pieces of the private key begin line, for the streaming scan.
_PEM_BEGIN = b"-----BEGIN "
_PEM_LABEL = b"PRIVATE KEY"
_PEM_DASHES = b"-----"
_PEM_RUN = re.compile(rb"[A-Z0-9 ]*")
_PEM_RUN_WINDOW = 64
_PEM_KEY_END = b"PRIVATE KEY-----"
_PEM_TRAIL_WINDOW = 4096
_PEM_RUN_MARKS = bytes(0 if chr(code) in " 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" else 1 for code in range(256))
# A begin word that needs a closer look: its run may go on past the piece or past 4096
# characters, or it is the bare label or a qualifier, a space and the label, followed by the
# dashes or by their start at the piece's end. Every other begin word is passed over inside the
# regex engine, so that a piece full of begin words costs no interpreter step for each of them.
_PEM_CANDIDATE = re.compile(
    rb"-----BEGIN (?!-)[A-Z0-9 ]{0,4096}+(?:\Z|(?=[A-Z0-9 ])|(?<=Y)"
    rb"(?:(?<=-----BEGIN PRIVATE KEY)|(?<=[A-Z0-9 ] PRIVATE KEY)(?<!-----BEGIN  PRIVATE KEY))(?:-----|-{1,4}\Z))"
)


# Strict and canonical JSON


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

    try:
        value = json.loads(text, object_pairs_hook=pairs, parse_constant=constant)
    except (json.JSONDecodeError, RecursionError) as error:
        raise ValueError("invalid or excessively nested UTF-8 JSON") from error
    del text  # a report may be large: keep only the parsed value while it is written once more
    _canonical(value)
    if not isinstance(value, dict):
        raise ValueError("expected a JSON object")
    return value


# Confined file access and inventory


def _safe_name(name):
    """Return name when it is a safe relative bundle path name."""
    if not isinstance(name, str) or len(name) > MAX_PATH_CHARACTERS:
        raise ValueError("invalid bundle file path")
    segments = name.split("/")
    if len(segments) > MAX_PATH_SEGMENTS or any(
        segment in (".", "..") or not _SEGMENT.fullmatch(segment) for segment in segments
    ):
        raise ValueError("unsafe bundle file path")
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


def _open_regular(path, limit):
    """Open a regular file of at most limit bytes for reading, never through a link."""
    path = Path(path)
    _no_symlink_components(path)
    flags = os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
    # Opened by name through an opener, so that the file object's refusal of a directory names the path
    # and closes the descriptor itself.
    handle = open(path, "rb", buffering=0, opener=lambda name, _flags: os.open(name, flags))
    try:
        status = os.fstat(handle.fileno())
        if not stat.S_ISREG(status.st_mode):
            raise ValueError("expected a regular file")
        if status.st_size > limit:
            raise ValueError("file exceeds size limit")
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


def _read_regular(path, limit):
    """Read a whole regular file of at most limit bytes, never through a link."""
    with _open_regular(path, limit) as handle:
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


def _inventory(root, names):
    """Require the bundle directory to hold exactly the expected files and their directories."""
    root = Path(root)
    _no_symlink_components(root)
    if not os.path.isdir(root):
        raise ValueError("evidence package must be a directory")
    names = set(names)
    expected_directories = {
        name[:index] for name in names for index, character in enumerate(name) if character == "/"
    }
    found = set()
    pending = [(root, "")]
    while pending:
        directory, prefix = pending.pop()
        _no_symlink_components(directory)
        with os.scandir(directory) as listing:
            for entry in listing:
                mode = entry.stat(follow_symlinks=False).st_mode
                name = _safe_name(prefix + entry.name)
                if stat.S_ISLNK(mode):
                    raise ValueError("symlinks are not accepted in bundles")
                if stat.S_ISDIR(mode):
                    if name not in expected_directories:
                        raise ValueError("unexpected bundle directory")
                    pending.append((directory / entry.name, name + "/"))
                elif stat.S_ISREG(mode):
                    if name not in names:
                        raise ValueError("missing or extra bundle files")
                    found.add(name)
                else:
                    raise ValueError("non-regular bundle file")
    if found != names:
        raise ValueError("missing or extra bundle files")


# Ed25519 through the OpenSSL tool


def _openssl(arguments):
    """Run one OpenSSL command and return its standard output."""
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


def _public_der(public_key):
    """Return the 44-byte DER form of an Ed25519 public key file's bytes."""
    with tempfile.TemporaryDirectory(prefix="grindlewick-key-") as directory:
        path = Path(directory) / "public.pem"
        _write_new(path, public_key)
        der = _openssl(["pkey", "-pubin", "-in", str(path), "-pubout", "-outform", "DER"])
    if len(der) != len(_ED25519_DER_PREFIX) + 32 or not der.startswith(_ED25519_DER_PREFIX):
        raise ValueError("only Ed25519 public keys are accepted")
    return der


def _signature(message, key, signature):
    """Verify a detached Ed25519 signature over the signing domain line and message."""
    with tempfile.TemporaryDirectory(prefix="grindlewick-sign-") as directory:
        key_path = Path(directory) / "key.pem"
        message_path = Path(directory) / "message"
        signature_path = Path(directory) / "signature"
        _write_new(key_path, key)
        _write_new(message_path, SIGNING_DOMAIN + message)
        _write_new(signature_path, signature)
        _openssl([
            "pkeyutl", "-rawin", "-inkey", str(key_path), "-in", str(message_path),
            "-verify", "-pubin", "-sigfile", str(signature_path),
        ])
    return b""


# Evidence bundle format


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
    if not (isinstance(anchor, dict) and set(anchor) == _ANCHOR_FIELDS and anchor["path"] == "report.json"
            and _is_digest(anchor["root_sha256"]) and _is_digest(anchor["contract_sha256"])):
        raise ValueError("invalid report anchor")
    files = manifest["files"]
    if not (isinstance(files, list) and 2 <= len(files) <= MAX_FILES):
        raise ValueError("invalid manifest file count")
    records = {}
    for record in files:
        if not (isinstance(record, dict) and set(record) == _RECORD_FIELDS):
            raise ValueError("invalid manifest file record")
        path = _safe_name(record["path"])
        if path not in _SIZE_LIMITS and not path.startswith("attachments/"):
            raise ValueError("unexpected bundle payload path")
        if path in records:
            raise ValueError("duplicate manifest file path")
        size = record["size"]
        if not (_is_integer(size) and 0 <= size <= _SIZE_LIMITS.get(path, MAX_FILE_BYTES)):
            raise ValueError("invalid file size or file exceeds size limit")
        if not _is_digest(record["sha256"]):
            raise ValueError("invalid file digest")
        records[path] = record
    if "report.json" not in records or "public.pem" not in records:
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


# Private key material


class _PrivateKeyScan:
    """Find a private key begin line in data fed piece by piece, across piece boundaries.

    Its answer over a whole stream is that of _PRIVATE_PEM.search over the stream's bytes, in
    linear time: after each begin word only the end of the run of label characters matters,
    and of that run only whether it is the bare label or ends in a space and the label.
    """

    def __init__(self):
        """Start with nothing seen."""
        self.found = False
        self._tail = b""  # data ended with this proper prefix of the begin word
        self._run = None  # inside the run of a begin line: its last bytes, shortened
        self._dashes = 0  # the run ended in the label and this many closing dashes followed
        self._marks = None  # the current piece with label characters as 0 and every other byte as 1

    def feed(self, data, end):
        """Scan data[:end], the next piece of the stream."""
        if self.found:
            return
        self._marks = None
        position = 0
        tail, run, dashes = self._tail, self._run, self._dashes
        self._tail, self._run, self._dashes = b"", None, 0
        if run is not None:
            position = self._after_begin(data, end, run, 0)
        elif dashes:
            wanted = _PEM_DASHES[dashes:]
            if data.startswith(wanted, 0, end):
                self.found = True
                return
            if end < len(wanted) and wanted.startswith(data[:end]):
                self._dashes = dashes + end
                return
        elif tail:
            joined = tail + bytes(data[:min(end, len(_PEM_BEGIN))])
            start = joined.find(_PEM_BEGIN)
            if 0 <= start < len(tail):
                position = self._after_begin(data, end, b"", start + len(_PEM_BEGIN) - len(tail))
            elif end < len(_PEM_BEGIN):
                self._tail = self._prefix_tail(joined, 0, len(joined))
                return
        if position is not None:
            position = self._trailing_begin(data, position, end)
        while position is not None:
            start = data.find(_PEM_BEGIN, position, end)
            if start >= 0:
                candidate = _PEM_CANDIDATE.search(data, start, end)
                start = -1 if candidate is None else candidate.start()
            if start < 0:
                self._tail = self._prefix_tail(data, position, end)
                return
            position = self._after_begin(data, end, b"", start + len(_PEM_BEGIN))

    @staticmethod
    def _trailing_begin(data, position, end):
        """Where the scan of data[position:end] must start: there, or late when no key line can end in it.

        Without a key line's end in the piece, only a begin word whose run reaches the piece's end,
        perhaps with the label and the first closing dashes after it, or a begin word cut at the
        end, can go on into the next piece. That run is the run of label characters that ends the
        piece, and its begin word stands just before it, as the begin word ends in label characters.
        """
        stop = end
        while stop > max(position, end - len(_PEM_DASHES) + 1) and data[stop - 1] == 0x2D:
            stop -= 1
        low = max(position, stop - _PEM_TRAIL_WINDOW)
        last = data[low:stop].translate(_PEM_RUN_MARKS).rfind(1)
        if (last < 0 and low > position) or data.find(_PEM_KEY_END, position, end) >= 0:
            return position  # a long run ends the piece, or a key line may end in it: scan it all
        begin = low + last + 1 - len(_PEM_DASHES)
        if begin >= position and data.startswith(_PEM_BEGIN, begin, end):
            return begin
        return max(position, end - len(_PEM_BEGIN) + 1)

    @staticmethod
    def _prefix_tail(data, start, end):
        """Return the longest end of data[start:end] that is a proper prefix of the begin word."""
        for length in range(min(len(_PEM_BEGIN) - 1, end - start), 0, -1):
            if data.endswith(_PEM_BEGIN[:length], start, end):
                return bytes(_PEM_BEGIN[:length])
        return b""

    def _run_stop(self, data, start, end):
        """Return where the run of label characters from data[start] stops, at most end."""
        window = min(end, start + _PEM_RUN_WINDOW)
        stop = _PEM_RUN.match(data, start, window).end()
        if stop < window or window == end:
            return stop
        # A long run: find its end in the piece's marks, made once per piece at memchr speed.
        if self._marks is None:
            self._marks = (data if end == len(data) else data[:end]).translate(_PEM_RUN_MARKS)
        stop = self._marks.find(1, window, end)
        return end if stop < 0 else stop

    def _after_begin(self, data, end, run, start):
        """Follow a run of label characters that began before data[start]; return where to search on."""
        stop = self._run_stop(data, start, end)
        if stop == end:
            # The run may go on in the next piece: keep its length class and its last bytes.
            kept = run + bytes(data[max(start, stop - 13):stop])
            self._run = kept if len(kept) <= 13 else b"A" + kept[-12:]
            return None
        length = len(run) + stop - start
        last = (run + bytes(data[max(start, stop - 12):stop]))[-12:]
        # The qualifier, when present, is at least one character and ends in a space.
        if last.endswith(_PEM_LABEL) and (length == len(_PEM_LABEL) or (length > 12 and last[0] == 0x20)):
            if data.startswith(_PEM_DASHES, stop, end):
                self.found = True
                return None
            rest = end - stop
            if rest < len(_PEM_DASHES) and data[stop:end] == _PEM_DASHES[:rest]:
                self._dashes = rest
                return None
        return stop


def _holds_private_key(data):
    """Tell whether bytes hold the begin line of a private key."""
    scan = _PrivateKeyScan()
    scan.feed(data, len(data))
    return scan.found


# Verification pipeline and command line


def _check_listed_file(path, name, record, buffer):
    """Verify one listed file's size, digest and freedom from private keys; return bytes kept, if any."""
    size = record["size"]
    digest = hashlib.sha256()
    scan = _PrivateKeyScan()
    kept = None
    with _open_regular(path, size) as handle:
        if name in _RETAINED:
            kept = bytearray(size + 1)
            total = _read_into(handle, kept, 0, size + 1)
            if total > size:
                raise ValueError("file exceeds size limit")
            del kept[total:]
            digest.update(kept)
            for start in range(0, total, READ_PIECE_BYTES):
                piece = kept[start:start + READ_PIECE_BYTES]
                scan.feed(piece, len(piece))
        else:
            view = memoryview(buffer)
            total = 0
            while total <= size:
                count = _read_into(handle, buffer, 0, min(len(buffer), size + 1 - total))
                if not count:
                    break
                total += count
                if total > size:
                    raise ValueError("file exceeds size limit")
                digest.update(view[:count])
                scan.feed(buffer, count)
    if total != size or digest.hexdigest() != record["sha256"]:
        raise ValueError("bundle file size or hash mismatch: " + name)
    if scan.found:
        raise ValueError("private key material is present in bundle")
    return kept


def _within(path, root):
    """Tell whether path is root itself or lies below it, comparing the paths as they are written."""
    return path == root or root in path.parents


def _verify_cryptographic(bundle_path, public_key):
    """Run every check of a bundle against a trusted public key; return the report."""
    root = Path(bundle_path).absolute()
    _no_symlink_components(root)
    trusted_path = Path(public_key).absolute()
    _no_symlink_components(trusted_path)
    # Compared as written, and with ".." segments collapsed so that a bundle path that leaves and re-enters
    # itself cannot hide a key inside it; the link checks above leave no link for ".." to step back through.
    if _within(trusted_path, root) or _within(Path(os.path.normpath(trusted_path)), Path(os.path.normpath(root))):
        raise ValueError("trusted public key must be supplied from outside the bundle")
    trusted = _read_regular(trusted_path, MAX_KEY_BYTES)
    trusted_der = _public_der(trusted)
    manifest_raw = _read_regular(root / "manifest.json", MAX_MANIFEST_BYTES)
    manifest = _json(manifest_raw)
    records = _manifest_shape(manifest)
    _require_canonical(manifest_raw, manifest)
    if manifest["signer"]["public_key_sha256"] != hashlib.sha256(trusted_der).hexdigest():
        raise ValueError("trusted public key fingerprint mismatch")
    _inventory(root, set(records) | {"manifest.json", "signature.base64"})
    signature_raw = _read_regular(root / "signature.base64", MAX_SIGNATURE_BYTES)
    signature = _detached_signature(signature_raw)
    try:
        _signature(manifest_raw, trusted, signature)
    except ValueError as error:
        raise ValueError("detached signature verification failed") from error
    payloads = {}
    # Every page of a new buffer costs a fault on first touch: no larger than the largest file needs.
    streamed = [record["size"] for name, record in records.items() if name not in _RETAINED]
    buffer = bytearray(min(READ_PIECE_BYTES, max(streamed, default=0) + 1))
    for name, record in records.items():
        kept = _check_listed_file(root / name, name, record, buffer)
        if kept is not None:
            payloads[name] = kept
    del buffer
    if _public_der(payloads["public.pem"]) != trusted_der:
        raise ValueError("embedded public key differs from trusted public key")
    report = _json(payloads.pop("report.json"))
    _report_anchors(report, manifest, records)
    return report


def verify_bundle(bundle_path, public_key):
    """Cryptographic and structural verification against an external trusted key."""
    try:
        _verify_cryptographic(bundle_path, public_key)
    except (ValueError, OSError, TypeError, RecursionError) as error:
        return [str(error) or "bundle verification failed"]
    return []


def main(argv=None):
    """Parse the command line, verify the bundle and print the verdict."""
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("bundle", help="Evidence package directory")
    parser.add_argument("--public-key", required=True, help="External independently trusted Ed25519 public key")
    arguments = parser.parse_args(argv)
    failures = verify_bundle(arguments.bundle, arguments.public_key)
    if failures:
        for message in failures:
            print("FAILED: " + message, file=sys.stderr)
        return 1
    for line in VERIFIED_LINES:
        print(line)
    return 0


# Running by itself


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


def _reap_children_normally():
    """Undo an inherited ignored SIGCHLD, under which every tool run would read as a success."""
    if hasattr(signal, "SIGCHLD"):
        signal.signal(signal.SIGCHLD, signal.SIG_DFL)


if __name__ == "__main__":
    _reap_children_normally()
    subprocess = _standalone_runner(subprocess, _search_openssl(os.environ))
    sys.exit(main())
