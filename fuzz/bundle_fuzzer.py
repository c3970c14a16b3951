#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Mutation fuzzer for evidence bundles, run through the real command line.

Valid bundles are made once by tools/make_bundle.py (without attachments, with
nested attachments, with a platform anchor report). Each case copies one of
them, applies seeded random mutations and runs the verifier on the copy: the
script by itself and the built launcher take turns when a launcher is given.
Every run must end with status 0 or 1, print exactly one verdict (the two
success lines, or one "FAILED: " line), show no traceback, leave no
"grindlewick-" directory in its private TMPDIR and finish within the time
bound. A bundle that differs in any byte or entry from what its signer made
must never verify; one that is unchanged must. Cases that re-sign the
manifest with the signer's key carry their own expected outcome.

With --archive the verifier gets the bundle as a .zip, .tar or .tar.gz file
(mixed: each case picks one): the copy changed as above and packed, the
producer's archive as made, or the producer's archive with its structure
changed. A change that may leave the bundle's bytes as they were (a member's
time or mode, padding, the gzip header's time, a removed directory member)
may be verified or refused; any other change must never verify. With --extractors every archive that
verifies is also unpacked by each common extractor (GNU tar, bsdtar, unzip, 7z, BusyBox, Python's
tarfile and zipfile; tests/support/extractors.py), each as an unprivileged user inside a canary tree: one
that writes anything but exactly the bundle, or touches the canary tree, fails the case.

With --extract every run also gets --extract DIR, a new directory in an empty
one of the case's own: a case that verifies must leave there exactly the bundle
as it stood when it was verified (its entries and bytes), and the line
"EXTRACTED: DIR" after the two success lines; every other case must leave that
directory empty.

Each case is decided by its seed alone. A failing case prints its seed;
`--seed N --cases 1` replays it. The last line is "N passed, N failed".

    fuzz/bundle_fuzzer.py --cases 300 --seed 1 --launcher build/grindlewick-verify
"""

import argparse
import base64
import gzip
import hashlib
import io
import json
import concurrent.futures
import multiprocessing
import os
import random
import re
import resource
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import time
import types
import zipfile
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
PRODUCER = os.path.join(REPO, "tools", "make_bundle.py")
VERIFIER = os.path.join(REPO, "scripts", "verify_bundle.py")

DEFAULT_CASES = 300
DEFAULT_SEED = 1
CASE_TIMEOUT_SECONDS = 60
WORKER_MEMORY_BYTES = 4 * 1024**3  # a worker, and every run it starts, ends with a memory error beyond this
PENDING_PER_JOB = 8
TEMP_PREFIX = "grindlewick-"
# The success lines, the messages, the signing domain and the private key pattern below are copied from the
# verifier on purpose, not imported: the fuzzer is an independent oracle of what the verifier must say and
# sign, so a change on the verifier's side that breaks the format shows up here as a failing case.
VERIFIED_OUTPUT = (
    "VERIFIED: Ed25519 signature, exact inventory, file hashes and report anchors.\n"
    "Report assertion/dependency semantics and execution truth are not established by this standalone verifier.\n"
)
FAILED_PREFIX = "FAILED: "
PRIVATE_KEY_MESSAGE = "private key material is present in bundle"
# Messages that go on with ": " and the entry at fault, cut to this many characters and escaped for a terminal.
NAMED_MESSAGES = (
    "bundle file size or hash mismatch", PRIVATE_KEY_MESSAGE, "missing or extra bundle files",
    "unexpected bundle directory", "unsafe bundle file path", "invalid bundle file path",
    "symlinks are not accepted in bundles", "non-regular bundle file", "invalid bundle archive",
    "trusted public key fingerprint mismatch",
)
SHOWN_NAME_CHARACTERS = 256
PLATFORM_MESSAGE = "invalid platform snapshot anchor"
SIGNING_DOMAIN = b"Grindlewick:EvidenceBundle:Ed25519:v1\n"
MAX_FILES = 1024
_PRIVATE_BEGIN = re.compile(rb"-----BEGIN (?:[A-Z0-9 ]+ )?PRIVATE KEY-----")

# Throwaway Ed25519 keys for fuzzing only, derived from fixed labels so that a
# seed replays the very same bytes on every run: PKCS #8 prefix + 32-byte seed.
_PKCS8_ED25519_PREFIX = bytes.fromhex("302e020100300506032b657004220420")
SIGNER_LABEL = b"grindlewick fuzz signer"
FOREIGN_LABEL = b"grindlewick fuzz foreign signer"

CONTRACT = hashlib.sha256(b"fuzz contract").hexdigest()
ROOT = hashlib.sha256(b"fuzz evidence root").hexdigest()
PLATFORM_CLAIM = "frozen_assessment_snapshot_not_network_execution"

PRIVATE_BEGIN_LINES = (
    b"-----BEGIN PRIVATE KEY-----",
    b"-----BEGIN RSA PRIVATE KEY-----",
    b"-----BEGIN EC PRIVATE KEY-----",
    b"-----BEGIN ENCRYPTED PRIVATE KEY-----",
    b"-----BEGIN OPENSSH PRIVATE KEY-----",
)
HARMLESS_BEGIN_LINES = (
    b"-----BEGIN PUBLIC KEY-----",
    b"-----begin private key-----",
    b"-----END PRIVATE KEY-----",
    b"-----BEGIN  PRIVATE KEY-----",
    b"-----BEGIN PRIVATE KEY----",
)
ODD_NAMES = (
    ".hidden", "_under", "-dash", "a b", "tab\tname", "new\nline", "back\\slash", "co:lon",
    "caf\u00e9.txt", "...", "x" * 200, "trailing.", "a..b", "UPPER.TXT", "manifest.json",
    "signature.base64", "report.json", "public.pem", "attachments", "Attachments", "report.JSON",
)

ARCHIVE_KINDS = ("zip", "tar", "tar.gz")
ARCHIVE_TIME = 315532800  # the producer's default member time, 1980-01-01 00:00:00 UTC

_config = {}
_originals = {}
_modules = {}
_parsed = {}


# Keys, signing and the base bundles


def _key_pem(label):
    """Return a PEM private key made from the SHA-256 of label."""
    der = _PKCS8_ED25519_PREFIX + hashlib.sha256(label).digest()
    body = base64.encodebytes(der).decode().replace("\n", "")
    return ("-----BEGIN PRIVATE KEY-----\n" + body + "\n-----END PRIVATE KEY-----\n").encode()


def _openssl(arguments, data=None):
    """Run the openssl tool and return its standard output; raise on failure."""
    completed = subprocess.run([_config["openssl"], *arguments], input=data, capture_output=True, check=False)
    if completed.returncode != 0:
        raise RuntimeError("openssl " + arguments[0] + " failed: " + completed.stderr.decode(errors="replace"))
    return completed.stdout


def _sign(key_path, message):
    """Return the 64-byte Ed25519 signature of message with the private key file."""
    with tempfile.NamedTemporaryFile(dir=_config["work"], prefix="message-") as handle:
        handle.write(message)
        handle.flush()
        return _openssl(["pkeyutl", "-sign", "-rawin", "-inkey", key_path, "-in", handle.name])


def _canonical(value):
    """Canonical JSON bytes, as bundle producers write them."""
    return json.dumps(value, sort_keys=True, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode()


def _make_keys(directory):
    """Write the signer's and a foreign signer's key pairs; return their paths."""
    keys = {}
    for name, label in (("signer", SIGNER_LABEL), ("foreign", FOREIGN_LABEL)):
        private = os.path.join(directory, name + ".key")
        public = os.path.join(directory, name + "-public.pem")
        with open(private, "wb") as handle:
            handle.write(_key_pem(label))
        os.chmod(private, 0o600)
        with open(public, "wb") as handle:
            handle.write(_openssl(["pkey", "-in", private, "-pubout"]))
        keys[name] = private
        keys[name + "_public"] = public
    return keys


def _base_inputs():
    """Return {base name: (report bytes, {attachment name: bytes})}."""
    filler = random.Random(0)
    binary = bytes(filler.randrange(256) for _ in range(700))
    report = {"contract_sha256": CONTRACT, "evidence": {"root_sha256": ROOT, "items": [1, 2, 3]},
              "title": "fuzz base \u00e9", "notes": None}
    platform = {
        "schema_version": 1, "kind": "platform-anchor", "snapshot_digest": ROOT, "scope_digest": CONTRACT,
        "contract_sha256": CONTRACT, "evidence": {"root_sha256": ROOT}, "claim": PLATFORM_CLAIM,
    }
    return {
        "minimal": (json.dumps(report).encode(), {}),
        "attachments": (json.dumps(report, indent=2).encode() + b"\n", {
            "notes.txt": b"plain notes\r\nwith a carriage return\n",
            "empty.bin": b"",
            "logs/run-1.log": b"run 1 ok\n" * 40,
            "logs/run-2.log": b"run 2 ok\n",
            "deep/a/b/c/data.bin": binary,
            "z-last.txt": b"-----BEGIN PUBLIC KEY-----\nnot a private key\n",
        }),
        "platform": (json.dumps(platform).encode(), {
            "platform.json": b'{"platform": "fuzz"}\n',
            "logs/snapshot.txt": b"snapshot\n",
        }),
    }


def _make_bases(directory, keys):
    """Make every base bundle with the producer; return {name: bundle path}. In archive mode the producer
    also writes each base as every archive the run uses, into _config["archives"] as {(name, kind): bytes}."""
    bases = {}
    kinds = [] if not _config.get("archive") else ARCHIVE_KINDS if _config["archive"] == "mixed" \
        else [_config["archive"]]
    _config["archives"] = {}
    inputs_dir = os.path.join(directory, "inputs")
    os.mkdir(inputs_dir)
    environment = dict(os.environ, GRINDLEWICK_OPENSSL=_config["openssl"])
    for name, (report, attachments) in sorted(_base_inputs().items()):
        report_path = os.path.join(inputs_dir, name + "-report.json")
        with open(report_path, "wb") as handle:
            handle.write(report)
        command = [_config["python"], "-B", PRODUCER, "--private-key", keys["signer"], "--report", report_path]
        for index, (attachment, content) in enumerate(sorted(attachments.items())):
            source = os.path.join(inputs_dir, f"{name}-{index}")
            with open(source, "wb") as handle:
                handle.write(content)
            command += ["--attach", attachment + "=" + source]
        output = os.path.join(directory, name)
        for target in [output] + [os.path.join(inputs_dir, name + "." + kind) for kind in kinds]:
            completed = subprocess.run(command + [target], capture_output=True, env=environment, check=False)
            if completed.returncode != 0:
                raise RuntimeError("the producer refused the " + name + " base bundle: " + completed.stderr.decode())
        for kind in kinds:
            with open(os.path.join(inputs_dir, name + "." + kind), "rb") as handle:
                _config["archives"][(name, kind)] = handle.read()
        bases[name] = output
    return bases


# Looking at a tree


def _read_file(path):
    """The bytes of a regular file, or None for anything else: a pipe or device is never opened."""
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            return None
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    with open(descriptor, "rb") as handle:
        return handle.read()


def _write_file(path, raw):
    """Make path a regular file holding raw, replacing whatever stood there (never writing through a link)."""
    if os.path.lexists(path) and not stat.S_ISREG(os.lstat(path).st_mode):
        _replace(path)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644)
    with open(descriptor, "wb") as handle:
        handle.write(raw)


def _snapshot(root):
    """Describe a tree by kind and content of every entry, links not followed."""
    result = {}
    pending = [b""]
    base = os.fsencode(root)
    while pending:
        relative = pending.pop()
        path = os.path.join(base, relative) if relative else base
        try:
            mode = os.lstat(path).st_mode
        except FileNotFoundError:
            result[relative] = ("missing",)
            continue
        if stat.S_ISLNK(mode):
            result[relative] = ("link", os.readlink(path))
        elif stat.S_ISDIR(mode):
            result[relative] = ("dir",)
            for name in os.listdir(path):
                pending.append(os.path.join(relative, name) if relative else name)
        elif stat.S_ISREG(mode):
            result[relative] = ("file", _read_file(path))
        else:
            result[relative] = ("special", stat.S_IFMT(mode))
    return result


def _walk(bundle):
    """Return (files, directories) below bundle as sorted relative paths, links not followed."""
    files, directories = [], []
    for current, subdirectories, names in os.walk(bundle):
        relative = os.path.relpath(current, bundle)
        for name in names:
            path = os.path.normpath(os.path.join(relative, name))
            if stat.S_ISREG(os.lstat(os.path.join(bundle, path)).st_mode):
                files.append(path)
        for name in subdirectories:
            directories.append(os.path.normpath(os.path.join(relative, name)))
    return sorted(files), sorted(directories)


# Mutations that leave the signature alone: any change must be refused


class _Case:
    """The state of one case while it is mutated."""

    def __init__(self, rng, bundle, outside, keys):
        """Remember where the bundle and the space outside it are."""
        self.rng = rng
        self.bundle = bundle
        self.outside = outside
        self.keys = keys
        self.counter = 0

    def path(self, relative):
        """Absolute path of a name inside the bundle."""
        return os.path.join(self.bundle, relative)

    def spare(self, name="spare"):
        """A fresh path outside the bundle."""
        self.counter += 1
        return os.path.join(self.outside, f"{name}-{self.counter}")

    def pick_file(self):
        """A random regular file of the bundle, or None."""
        files, _ = _walk(self.bundle) if os.path.isdir(self.bundle) else ([], [])
        return self.rng.choice(files) if files else None

    def pick_entry(self):
        """A random file or directory of the bundle, or None."""
        if not os.path.isdir(self.bundle) or os.path.islink(self.bundle):
            return None
        files, directories = _walk(self.bundle)
        entries = files + directories
        return self.rng.choice(entries) if entries else None

    def new_name(self):
        """A name for something new: a valid one, or one the bundle rules refuse."""
        rng = self.rng
        if rng.random() < 0.5:
            alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-"
            return rng.choice("abcxyz0123") + "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))
        return rng.choice(ODD_NAMES)

    def place(self):
        """A directory of the bundle (relative, "" for the root) to put something new in."""
        _, directories = _walk(self.bundle)
        return self.rng.choice([""] + directories)

    def content(self):
        """Some bytes for a new or changed file."""
        rng = self.rng
        choice = rng.randrange(4)
        if choice == 0:
            return b""
        if choice == 1:
            return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200)))
        if choice == 2:
            return b'{"contract_sha256": "' + CONTRACT.encode() + b'"}\n'
        return b"text\n" * rng.randrange(1, 20)


def _flip(case):
    """Flip a few bits of one file."""
    name = case.pick_file()
    if name is None:
        return None
    with open(case.path(name), "r+b") as handle:
        raw = bytearray(handle.read())
        if not raw:
            return None
        for _ in range(case.rng.randrange(1, 4)):
            position = case.rng.randrange(len(raw))
            raw[position] ^= 1 << case.rng.randrange(8)
        handle.seek(0)
        handle.write(raw)
    return "flip " + name


def _truncate(case):
    """Cut one file short."""
    name = case.pick_file()
    if name is None:
        return None
    size = os.path.getsize(case.path(name))
    if size == 0:
        return None
    length = case.rng.choice([0, size - 1, case.rng.randrange(size)])
    os.truncate(case.path(name), length)
    return f"truncate {name} to {length}"


def _extend(case):
    """Append bytes to one file."""
    name = case.pick_file()
    if name is None:
        return None
    tail = case.rng.choice([b"\n", b" ", b"\x00", b"\r\n", b"\n\n", None, None])
    if tail is None:
        tail = bytes(case.rng.randrange(256) for _ in range(case.rng.randrange(1, 64)))
    with open(case.path(name), "ab") as handle:
        handle.write(tail)
    return f"extend {name} by {len(tail)}"


def _insert_begin_line(case):
    """Insert the begin line of a private key, or a harmless look-alike, into one file."""
    name = case.pick_file()
    if name is None:
        return None
    line = case.rng.choice(PRIVATE_BEGIN_LINES + HARMLESS_BEGIN_LINES)
    with open(case.path(name), "r+b") as handle:
        raw = handle.read()
        position = case.rng.randrange(len(raw) + 1)
        handle.seek(0)
        handle.write(raw[:position] + line + raw[position:])
    return f"insert {line.decode()!r} into {name}"


def _rename(case):
    """Rename a file or directory, maybe into another directory."""
    name = case.pick_entry()
    if name is None:
        return None
    target = os.path.join(case.place(), case.new_name())
    if target == name or os.path.lexists(case.path(target)) or (target + os.sep).startswith(name + os.sep):
        return None
    try:
        os.rename(case.path(name), case.path(target))
    except OSError:
        return None
    return f"rename {name} to {target!r}"


def _remove(case):
    """Remove a file or a whole directory."""
    name = case.pick_entry()
    if name is None:
        return None
    path = case.path(name)
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.unlink(path)
    return "remove " + name


def _add(case):
    """Add a file, an empty directory or a chain of directories."""
    if not os.path.isdir(case.bundle) or os.path.islink(case.bundle):
        return None
    target = os.path.join(case.place(), case.new_name())
    if os.path.lexists(case.path(target)):
        return None
    kind = case.rng.randrange(3)
    if kind == 0:
        _write_file(case.path(target), case.content())
        return f"add file {target!r}"
    if kind == 1:
        os.mkdir(case.path(target))
        return f"add directory {target!r}"
    chain = os.path.join(target, *["d"] * case.rng.randrange(1, 20))
    os.makedirs(case.path(chain))
    with open(os.path.join(case.path(chain), "leaf.txt"), "wb") as handle:
        handle.write(b"leaf\n")
    return f"add nested directories {chain!r}"


def _duplicate(case):
    """Copy a file or directory under a second name."""
    name = case.pick_entry()
    if name is None or os.path.islink(case.path(name)):
        return None
    suffix = case.rng.choice(["", ".bak", "~", "2", ".json"])
    target = os.path.join(case.place(), case.rng.choice([os.path.basename(name), case.new_name()]) + suffix)
    if os.path.lexists(case.path(target)) or (target + os.sep).startswith(name + os.sep):
        return None
    if os.path.isdir(case.path(name)):
        _copy_tree(case.path(name), case.path(target))
    else:
        shutil.copy2(case.path(name), case.path(target))
    return f"duplicate {name} as {target!r}"


def _symlink(case):
    """Put a symbolic link in the bundle, or make the bundle itself one."""
    rng = case.rng
    kind = rng.randrange(6)
    if kind == 0:
        # The bundle directory itself, moved aside and reached through a link.
        if os.path.islink(case.bundle) or not os.path.isdir(case.bundle):
            return None
        moved = case.spare("moved-bundle")
        os.rename(case.bundle, moved)
        os.symlink(moved, case.bundle)
        return "bundle root becomes a link"
    name = case.pick_entry()
    if name is None:
        return None
    path = case.path(name)
    if kind in (1, 2):
        # The same bytes, reached through a link (absolute or relative target).
        moved = case.spare()
        os.rename(path, moved)
        os.symlink(moved if kind == 1 else os.path.relpath(moved, os.path.dirname(path)), path)
        return f"{name} becomes a link to its moved self"
    if kind == 3:
        target = os.path.join(os.path.dirname(name), case.new_name())
        if os.path.lexists(case.path(target)):
            return None
        os.symlink(rng.choice(["/nonexistent-target", os.path.basename(name), "/dev/zero", "."]), case.path(target))
        return f"add link {target!r}"
    if kind == 4:
        _replace(path)
        os.symlink(os.path.basename(path), path)
        return f"{name} becomes a link to itself"
    _replace(path)
    os.symlink("/dev/zero", path)
    return f"{name} becomes a link to /dev/zero"


def _copy_tree(source, target):
    """Copy a tree, links as links, leaving out pipes and devices (which a copy would read)."""

    def specials(directory, names):
        """The names in directory that are neither files, directories nor links."""
        return [name for name in names if not (stat.S_ISREG(mode := os.lstat(os.path.join(directory, name)).st_mode)
                                               or stat.S_ISDIR(mode) or stat.S_ISLNK(mode))]

    shutil.copytree(source, target, symlinks=True, ignore=specials)


def _replace(path):
    """Remove whatever stands at path."""
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.unlink(path)


def _special(case):
    """Put a named pipe or a device where a file was, or beside the files."""
    rng = case.rng
    name = case.pick_entry() if rng.random() < 0.7 else None
    if name is None:
        if not os.path.isdir(case.bundle) or os.path.islink(case.bundle):
            return None
        name = os.path.join(case.place(), case.new_name())
        if os.path.lexists(case.path(name)):
            return None
    else:
        _replace(case.path(name))
    if rng.random() < 0.5 and _make_device(case.path(name)):
        return f"{name!r} becomes a device (/dev/zero)"
    os.mkfifo(case.path(name))
    return f"{name!r} becomes a named pipe"


def _make_device(path):
    """Make a character device like /dev/zero at path; tell whether that was allowed."""
    if _config.get("no_devices"):
        return False
    try:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 5))
    except OSError:
        _config["no_devices"] = True
        return False
    return True


def _hardlink(case):
    """Use hard links: to another file of the bundle, to a copy outside, or as an extra name."""
    rng = case.rng
    name = case.pick_file()
    if name is None:
        return None
    path = case.path(name)
    kind = rng.randrange(4)
    if kind == 0:
        other = case.pick_file()
        if other == name:
            return None
        os.unlink(path)
        os.link(case.path(other), path)
        return f"{name} becomes a hard link to {other}"
    if kind in (1, 2):
        # A copy outside, the same bytes or changed, linked back under the name.
        copy = case.spare()
        shutil.copyfile(path, copy)
        if kind == 2:
            with open(copy, "ab") as handle:
                handle.write(b"!")
        os.unlink(path)
        os.link(copy, path)
        return f"{name} becomes a hard link to a {'changed' if kind == 2 else 'same'} copy outside"
    target = os.path.join(case.place(), case.new_name())
    if os.path.lexists(case.path(target)):
        return None
    os.link(path, case.path(target))
    return f"add hard link {target!r} to {name}"


def _manifest_edit(case):
    """Edit the manifest and write it back canonically, or in a form that is not canonical."""
    edited = _edited_manifest(case)
    if edited is None:
        return None
    manifest, description = edited
    rng = case.rng
    form = rng.randrange(6)
    if form == 0:
        raw = json.dumps(manifest, sort_keys=True, separators=(", ", ": "), ensure_ascii=False).encode()
        description += ", written with spaces"
    elif form == 1:
        raw = _canonical(manifest) + b"\n"
        description += ", with a final line feed"
    elif form == 2:
        raw = _canonical(manifest).replace(b"/", b"\\/")
        description += ", with escaped solidi"
    else:
        raw = _canonical(manifest)
    _write_file(case.path("manifest.json"), raw)
    return description


def _read_manifest(case):
    """The parsed manifest, or None when it is no longer a JSON object with a files list."""
    try:
        manifest = json.loads(_read_file(case.path("manifest.json")))
    except (OSError, ValueError, TypeError):
        return None
    if not isinstance(manifest, dict) or not isinstance(manifest.get("files"), list):
        return None
    return manifest


def _edited_manifest(case):
    """Return (manifest, description) with one edit that makes it lie about the bundle."""
    manifest = _read_manifest(case)
    if manifest is None:
        return None
    rng = case.rng
    files = manifest["files"]
    record = rng.choice(files) if files else None
    if not isinstance(record, dict):
        record = None
    # Drawn by position, not by weight, so that every seed keeps making the same case.
    needs_record, edit = _MANIFEST_EDITS[rng.randrange(len(_MANIFEST_EDITS))]
    if needs_record and record is None:
        return None
    description = edit(rng, manifest, files, record)
    return None if description is None else (manifest, description)


def _edit_size(rng, manifest, files, record):
    """A record's size becomes another number, or no integer at all."""
    record["size"] = rng.choice([record.get("size", 0) + 1, record.get("size", 0) - 1, 0, -1, 2**26 + 1,
                                 True, 1.5, "1"])
    return f"size of {record.get('path')} becomes {record['size']!r}"


def _edit_digest(rng, manifest, files, record):
    """A record's digest changes case, one digit or its length, or names other bytes."""
    digest = str(record.get("sha256", ""))
    record["sha256"] = rng.choice([digest.upper(), digest[:-1] + ("0" if digest[-1:] != "0" else "1"),
                                   digest[:-1], hashlib.sha256(b"other").hexdigest()])
    return f"digest of {record.get('path')} changed"


def _edit_path(rng, manifest, files, record):
    """A record's path names another file, or an unsafe or unexpected one."""
    old = record.get("path")
    record["path"] = rng.choice([str(old).upper(), str(old) + "x", "attachments/" + str(old), "../" + str(old),
                                 "attachments/new.txt", "manifest.json", "attachments//x", "attachments/"])
    files.sort(key=_path_key)
    return f"path {old} becomes {record['path']!r}"


def _edit_remove_record(rng, manifest, files, record):
    """A record disappears while its file stays."""
    if len(files) <= 2:
        return None
    removed = files.pop(rng.randrange(len(files)))
    return f"record {removed.get('path')} removed"


def _edit_repeat_record(rng, manifest, files, record):
    """A record is listed twice."""
    files.append(dict(record))
    files.sort(key=_path_key)
    return f"record {record.get('path')} listed twice"


def _edit_swap_records(rng, manifest, files, record):
    """Two records change places, out of path order."""
    if len(files) < 2:
        return None
    first, second = rng.sample(range(len(files)), 2)
    files[first], files[second] = files[second], files[first]
    return "two records swapped"


def _edit_missing_file(rng, manifest, files, record):
    """A record names a file that the bundle does not hold."""
    files.append({"path": "attachments/zz-missing.bin", "sha256": hashlib.sha256(b"").hexdigest(), "size": 0})
    return "record for a missing file added"


def _edit_schema_version(rng, manifest, files, record):
    """The schema version becomes another number or another type."""
    manifest["schema_version"] = rng.choice([2, 0, True, "1", 1.0])
    return f"schema_version becomes {manifest['schema_version']!r}"


def _edit_fixed_text(rng, manifest, files, record):
    """The schema, domain or algorithm text changes slightly."""
    field = rng.choice(["schema", "domain", "algorithm"])
    manifest[field] = str(manifest.get(field)) + rng.choice(["/", "x"]) if rng.random() < 0.7 \
        else str(manifest.get(field)).upper()
    return f"{field} changed"


def _edit_signer(rng, manifest, files, record):
    """The signer fingerprint changes case or names another key."""
    signer = manifest.get("signer")
    if not (isinstance(signer, dict) and isinstance(signer.get("public_key_sha256"), str)):
        return None
    signer["public_key_sha256"] = rng.choice([signer["public_key_sha256"].upper(),
                                              hashlib.sha256(b"someone else").hexdigest()])
    return "signer fingerprint changed"


def _edit_report_anchor(rng, manifest, files, record):
    """A member of the report anchor changes, or one is added."""
    anchor = manifest.get("report")
    if not isinstance(anchor, dict):
        return None
    member = rng.choice(["root_sha256", "contract_sha256", "path", "extra"])
    anchor[member] = rng.choice([hashlib.sha256(b"another anchor").hexdigest(), "Report.json", 7])
    return f"report anchor member {member} changed"


def _edit_extra_member(rng, manifest, files, record):
    """The manifest gains a member."""
    manifest[rng.choice(["extra", "comment", "Files"])] = rng.choice([1, "x", [], {}])
    return "extra manifest member"


def _edit_remove_member(rng, manifest, files, record):
    """The manifest loses a member."""
    removed = rng.choice(sorted(manifest))
    del manifest[removed]
    return f"manifest member {removed} removed"


def _edit_extra_record_member(rng, manifest, files, record):
    """A record gains a member."""
    record[rng.choice(["mode", "Path", "size "])] = 0
    return "extra record member"


def _edit_files(rng, manifest, files, record):
    """The files list becomes too short, another type, or repeats itself."""
    manifest["files"] = rng.choice([files[:1], {}, "files", files * 2])
    return "files replaced"


def _edit_path_type(rng, manifest, files, record):
    """A record's path becomes no text, or too deep or too long."""
    record["path"] = rng.choice([7, None, ["x"], "attachments/" + "a/" * 16 + "x", "attachments/" + "x" * 600])
    return f"path becomes {record['path']!r:.40}"


# (needs a record, edit); each edit returns its description, or None when it does not apply.
_MANIFEST_EDITS = (
    (True, _edit_size), (True, _edit_digest), (True, _edit_path), (False, _edit_remove_record),
    (True, _edit_repeat_record), (False, _edit_swap_records), (False, _edit_missing_file),
    (False, _edit_schema_version), (False, _edit_fixed_text), (False, _edit_signer),
    (False, _edit_report_anchor), (False, _edit_extra_member), (False, _edit_remove_member),
    (True, _edit_extra_record_member), (False, _edit_files), (True, _edit_path_type),
)


def _path_key(record):
    """Sort key of a manifest record, whatever it has become."""
    return str(record.get("path")) if isinstance(record, dict) else str(record)


def _reencode_signature(case):
    """Write the same signature, or a near one, in another encoding."""
    path = case.path("signature.base64")
    try:
        signature = base64.b64decode(_read_file(path).strip(), validate=False)
    except (OSError, ValueError, AttributeError):
        return None
    if len(signature) != 64:
        return None
    rng = case.rng
    standard = base64.b64encode(signature)
    variants = {
        "url-safe alphabet": base64.urlsafe_b64encode(signature) + b"\n",
        "no padding": standard.rstrip(b"=") + b"\n",
        "no final line feed": standard,
        "carriage return": standard + b"\r\n",
        "two line feeds": standard + b"\n\n",
        "leading space": b" " + standard + b"\n",
        "wrapped lines": standard[:44] + b"\n" + standard[44:] + b"\n",
        "hexadecimal": signature.hex().encode() + b"\n",
        "raw bytes": signature,
        "one byte short": base64.b64encode(signature[:-1]) + b"\n",
        "one byte long": base64.b64encode(signature + b"\x00") + b"\n",
        "low bits set in the last character": _low_bits_set(standard) + b"\n",
        "bit flipped": base64.b64encode(bytes([signature[0] ^ 1]) + signature[1:]) + b"\n",
        "lower case": standard.lower() + b"\n",
        "mime line breaks": base64.encodebytes(signature),
        "unchanged": standard + b"\n",
    }
    name = rng.choice(sorted(variants))
    _write_file(path, variants[name])
    return "signature re-encoded: " + name


def _low_bits_set(standard):
    """The encoding with nonzero low bits in the character that carries the last two signature bits."""
    alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    index = alphabet.index(standard[85:86])
    return standard[:85] + alphabet[index | 1:(index | 1) + 1] + standard[86:]


def _foreign_signature(case):
    """Sign the manifest with another key, or with the signer's key over the wrong message."""
    manifest = _read_file(case.path("manifest.json"))
    if manifest is None:
        return None
    rng = case.rng
    kind = rng.randrange(5)
    if kind == 1 and not manifest:
        kind = 3  # OpenSSL 3.0's pkeyutl cannot sign an empty message: sign over the line feed added
    if kind == 0:
        signature, description = _sign(case.keys["foreign"], SIGNING_DOMAIN + manifest), "signed by a foreign key"
    elif kind == 1:
        signature, description = _sign(case.keys["signer"], manifest), "signed without the domain line"
    elif kind == 2:
        signature, description = _sign(case.keys["signer"], SIGNING_DOMAIN[:-1] + b"\r\n" + manifest), \
            "signed over a CRLF domain line"
    elif kind == 3:
        signature, description = _sign(case.keys["signer"], SIGNING_DOMAIN + manifest + b"\n"), \
            "signed over the manifest and a line feed"
    else:
        signature, description = _sign(case.keys["signer"], SIGNING_DOMAIN + manifest), \
            "signed again by the signer, same message"
    _write_file(case.path("signature.base64"), base64.b64encode(signature) + b"\n")
    return description


TAMPERS = (
    (_flip, 3), (_truncate, 2), (_extend, 2), (_insert_begin_line, 2), (_rename, 2), (_remove, 2), (_add, 2),
    (_duplicate, 2), (_symlink, 2), (_special, 1), (_hardlink, 2), (_manifest_edit, 3),
    (_reencode_signature, 2), (_foreign_signature, 1),
)


# Mutations that re-sign the manifest with the signer's key


def _resign(case, manifest):
    """Write the manifest canonically and sign it with the signer's key."""
    raw = _canonical(manifest)
    _write_file(case.path("manifest.json"), raw)
    _write_file(case.path("signature.base64"), base64.b64encode(_sign(case.keys["signer"], SIGNING_DOMAIN + raw)) + b"\n")


def _record(name, raw):
    """A manifest file record for the bytes raw at name."""
    return {"path": name, "sha256": hashlib.sha256(raw).hexdigest(), "size": len(raw)}


def _attachment_names(manifest):
    """The listed attachment paths."""
    return [record["path"] for record in manifest["files"] if record["path"].startswith("attachments/")]


def _signed_add(case, manifest):
    """Add an attachment and its record: the bundle stays sound."""
    rng = case.rng
    listed = {record["path"] for record in manifest["files"]}
    segments = ["attachments"] + [rng.choice(["n", "logs", "deep", "x1"]) for _ in range(rng.randrange(3))]
    name = "/".join(segments + [rng.choice(["a", "b.txt", "Z", "0-x", "new.bin"])])
    prefixes = {"/".join(name.split("/")[:end]) for end in range(1, name.count("/") + 1)}
    if name in listed or prefixes & listed or any(path.startswith(name + "/") for path in listed):
        return None
    if len(manifest["files"]) >= MAX_FILES:
        return None
    raw = case.content()
    os.makedirs(os.path.dirname(case.path(name)), exist_ok=True)
    _write_file(case.path(name), raw)
    manifest["files"].append(_record(name, raw))
    manifest["files"].sort(key=lambda record: record["path"])
    return "pass", f"signed: add {name}"


def _signed_remove(case, manifest):
    """Remove an attachment, its record and the directories it leaves empty."""
    names = _attachment_names(manifest)
    if not names:
        return None
    name = case.rng.choice(names)
    os.unlink(case.path(name))
    directory = os.path.dirname(name)
    while directory and not os.listdir(case.path(directory)):
        os.rmdir(case.path(directory))
        directory = os.path.dirname(directory)
    manifest["files"] = [record for record in manifest["files"] if record["path"] != name]
    if name == "attachments/platform.json":
        return ("message", PLATFORM_MESSAGE), f"signed: remove {name} of a platform anchor"
    return "pass", f"signed: remove {name}"


def _signed_update(case, manifest):
    """Change an attachment's bytes and record them: sound unless a private key line went in."""
    names = _attachment_names(manifest)
    if not names:
        return None
    rng = case.rng
    name = rng.choice(names)
    raw = _read_file(case.path(name))
    if rng.random() < 0.5:
        line = rng.choice(PRIVATE_BEGIN_LINES)
    else:
        line = rng.choice(HARMLESS_BEGIN_LINES + (b"", b"changed"))
    position = rng.randrange(len(raw) + 1)
    raw = raw[:position] + line + raw[position:]
    # A look-alike can still complete a begin line with the bytes around it.
    expectation = ("message", _named(PRIVATE_KEY_MESSAGE, name)) if _PRIVATE_BEGIN.search(raw) else "pass"
    _write_file(case.path(name), raw)
    for record in manifest["files"]:
        if record["path"] == name:
            record.update(_record(name, raw))
    return expectation, f"signed: {name} gets {line.decode()!r} at {position}"


def _signed_private_key_in_payload(case, manifest):
    """Put a private key begin line after the key in public.pem, or inside a report string."""
    rng = case.rng
    line = rng.choice(PRIVATE_BEGIN_LINES)
    if rng.random() < 0.5:
        name = "public.pem"
        raw = _read_file(case.path(name)) + line + b"\n"
    else:
        name = "report.json"
        report = json.loads(_read_file(case.path(name)))
        report["comment"] = "see " + line.decode() + " below"
        raw = json.dumps(report).encode()
    _write_file(case.path(name), raw)
    for record in manifest["files"]:
        if record["path"] == name:
            record.update(_record(name, raw))
    return ("message", _named(PRIVATE_KEY_MESSAGE, name)), f"signed: {name} carries {line.decode()!r}"


def _named(message, name):
    """A message that names an entry: the name cut, then its controls and backslashes written as escapes."""
    if len(name) > SHOWN_NAME_CHARACTERS:
        name = name[:SHOWN_NAME_CHARACTERS] + "..."
    return message + ": " + "".join(
        character if character.isprintable() and character != "\\" else repr(character)[1:-1] for character in name)


def _signed_lie(case, manifest):
    """Any edit that makes the manifest lie about the bundle, re-signed: never sound."""
    case_manifest = _edited_manifest(case)
    if case_manifest is None:
        return None
    edited, description = case_manifest
    if _canonical(edited) == _canonical(manifest):
        return None  # the edit happened to write the value that was there
    manifest.clear()
    manifest.update(edited)
    return "fail", "signed: " + description


SIGNED = ((_signed_add, 3), (_signed_remove, 2), (_signed_update, 3), (_signed_private_key_in_payload, 2),
          (_signed_lie, 4))


# Archive mode: the bundle packed as a .zip, .tar or .tar.gz, changed before packing or in its structure


def _producer():
    """The producer module, loaded once per process for its archive writer."""
    if "producer" not in _modules:
        module = types.ModuleType("_fuzz_make_bundle")
        module.__file__ = PRODUCER
        with open(PRODUCER, "rb") as handle:
            exec(compile(handle.read(), PRODUCER, "exec"), module.__dict__)
        _modules["producer"] = module
    return _modules["producer"]


def _formats():
    """The verifier's description of the archive formats, as the producer loaded it."""
    return _producer()._verifier()


def _positions(record, *names):
    """The byte positions of a ZIP record's fields, from the record's start."""
    return {at for name in names for at in range(record.span(name).start, record.span(name).stop)}


def _pack_tree(bundle, top, kind, target):
    """Pack whatever the case's tree holds below top, links, pipes and devices as such members; a file that
    the tree holds twice by hard link is a hard link member in a tar and a second copy in a ZIP."""
    entries = []
    pending = [""]
    while pending:
        relative = pending.pop(0)
        path = os.path.join(bundle, relative) if relative else bundle
        if not os.path.lexists(path):
            continue
        info = os.lstat(path)
        entries.append((top + "/" + relative if relative else top, info, path))
        if stat.S_ISDIR(info.st_mode):
            pending[0:0] = [relative + "/" + name if relative else name for name in sorted(os.listdir(path))]
    if kind == "zip":
        with zipfile.ZipFile(target, "w") as archive:
            for name, info, path in entries:
                directory = stat.S_ISDIR(info.st_mode)
                member = zipfile.ZipInfo(name + "/" if directory else name, date_time=(1980, 1, 1, 0, 0, 0))
                member.create_system = 3
                member.external_attr = ((info.st_mode & 0xFFFF) << 16) | (0x10 if directory else 0)
                if stat.S_ISREG(info.st_mode):
                    data = _read_file(path)
                elif stat.S_ISLNK(info.st_mode):
                    data = os.fsencode(os.readlink(path))
                else:
                    data = b""
                archive.writestr(member, data, zipfile.ZIP_STORED if directory else zipfile.ZIP_DEFLATED)
        return
    seen = {}
    with tarfile.open(target, "w:gz" if kind == "tar.gz" else "w", format=tarfile.PAX_FORMAT) as archive:
        for name, info, path in entries:
            member = tarfile.TarInfo(name)
            member.mtime, member.mode = ARCHIVE_TIME, stat.S_IMODE(info.st_mode)
            content = None
            if stat.S_ISDIR(info.st_mode):
                member.type = tarfile.DIRTYPE
            elif stat.S_ISLNK(info.st_mode):
                member.type, member.linkname = tarfile.SYMTYPE, os.readlink(path)
            elif stat.S_ISREG(info.st_mode) and (info.st_dev, info.st_ino) in seen:
                member.type, member.linkname = tarfile.LNKTYPE, seen[(info.st_dev, info.st_ino)]
            elif stat.S_ISREG(info.st_mode):
                seen[(info.st_dev, info.st_ino)] = name
                content = _read_file(path)
                member.size = len(content)
            elif stat.S_ISFIFO(info.st_mode):
                member.type = tarfile.FIFOTYPE
            else:
                member.type = tarfile.CHRTYPE
                member.devmajor, member.devminor = os.major(info.st_rdev), os.minor(info.st_rdev)
            archive.addfile(member, None if content is None else io.BytesIO(content))


def _gzip(raw):
    """Compress raw as the producer does."""
    out = io.BytesIO()
    sink = _producer()._GzipSink(out)
    sink.write(raw)
    sink.close()
    return out.getvalue()


class _Tar:
    """The members of a tar that the producer wrote: header offset, data offset, size, end and name."""

    def __init__(self, raw):
        """Walk the headers up to the end blocks."""
        self.raw = raw
        self.members = []
        at = _formats()._TAR_FIELDS
        offset = 0
        while offset + 512 <= len(raw) and raw[offset:offset + 512] != bytes(512):
            header = raw[offset:offset + 512]
            size = _formats()._tar_number(header[at["size"]])
            data = offset + 512
            self.members.append(types.SimpleNamespace(
                header=offset, data=data, size=size, end=data + -(-size // 512) * 512, typeflag=header[at["typeflag"]],
                name=header[at["name"]].split(b"\0")[0]))
            offset = self.members[-1].end
        self.end = offset
        self.content_end = max(member.data + member.size for member in self.members)

    def entries(self):
        """Member groups (a pax header with the member it describes) as (start, end, last member)."""
        groups, start = [], None
        for member in self.members:
            start = member.header if start is None else start
            if member.typeflag != b"x":
                groups.append((start, member.end, member))
                start = None
        return groups

    def region(self, position):
        """Whether a change of the byte at position changes the bundle ("fail") or may not ("either")."""
        for member in self.members:
            if member.header <= position < member.data:
                field = position - member.header
                header = self.raw[member.header:member.data]
                at = _formats()._TAR_FIELDS
                if field < at["name"].stop:
                    ends = header[at["name"]].find(b"\0")
                    return "fail" if ends < 0 or field <= ends else "either"
                if at["prefix"].start <= field < at["prefix"].stop:
                    prefix = header[at["prefix"]]
                    ends = prefix.index(b"\0") if b"\0" in prefix else len(prefix)
                    return "fail" if field - at["prefix"].start <= ends else "either"
                # The size's digits; a change of its last byte, a NUL, may leave the size as it was.
                return "fail" if at["size"].start <= field < at["size"].stop - 1 else "either"
            if member.data <= position < member.data + member.size:
                return "fail"
        return "either"

    def compare(self, changed):
        """The expectation for tar bytes changed from these: content, names or sizes changed, or else not."""
        if len(changed) < self.content_end:
            return "fail"
        if any(changed[len(self.raw):]):
            return "fail"
        limit = min(len(changed), len(self.raw))
        for block in range(0, limit, 512):
            if changed[block:block + 512] != self.raw[block:block + 512]:
                for position in range(block, min(block + 512, limit)):
                    if changed[position] != self.raw[position] and self.region(position) == "fail":
                        return "fail"
        return "either"


def _tar_header(name, typeflag=b"0", size=0, linkname=b""):
    """A ustar header as the producer writes one, with a link name."""
    header = bytearray(_producer()._tar_header((name[:100], b""), size, 0o644, typeflag, ARCHIVE_TIME))
    link = _formats()._TAR_FIELDS["linkname"]
    header[link.start:link.start + len(linkname[:100])] = linkname[:100]
    return _checksummed(header)


def _checksummed(header):
    """The header with its checksum computed again."""
    header = bytearray(header)
    checksum = _formats()._TAR_FIELDS["checksum"]
    header[checksum] = b" " * 8
    header[checksum] = b"%06o\0 " % sum(header)
    return bytes(header)


def _pax(records, typeflag=b"x"):
    """A pax extended header and its records, padded to whole blocks."""
    body = b"".join(_producer()._pax_record(keyword, value) for keyword, value in records)
    return _tar_header(b"././@PaxHeader", typeflag, len(body)) + body + bytes(-len(body) % 512)


def _other_name(rng, name):
    """A name that differs from name: one character changed, a suffix, a climb out, an absolute one."""
    choices = [name + b"x", name[:-1] + (b"_" if name[-1:] != b"_" else b"-"), b"../" + name.split(b"/", 1)[-1],
               b"/" + name, name.upper(), name.replace(b"/", b"//", 1)]
    return rng.choice([choice for choice in choices if choice != name] or [name + b"x"])


def _tar_mutation(rng, tar):
    """One change of a tar's structure; return (tar bytes, expectation, description)."""
    raw = tar.raw
    groups = tar.entries()
    start, end, member = rng.choice(groups)
    kind = rng.randrange(10)
    if kind == 0:
        changed = bytearray(raw)
        positions = [rng.randrange(member.header, member.end) if rng.random() < 0.7 else rng.randrange(len(raw))
                     for _ in range(rng.randrange(1, 4))]
        for position in positions:
            changed[position] ^= 1 << rng.randrange(8)
        return bytes(changed), tar.compare(changed), f"tar: flip bits at {positions}"
    if kind == 1:
        cut = rng.choice([rng.randrange(len(raw)), tar.end, tar.end + 512, tar.content_end, member.data])
        return raw[:cut], tar.compare(raw[:cut]), f"tar: cut at {cut}"
    if kind == 2:
        tail = rng.choice([bytes(512), bytes(rng.randrange(1, 2000)), b"\0" * 100 + b"x",
                           bytes(rng.randrange(256) for _ in range(rng.randrange(1, 600)))])
        return raw + tail, tar.compare(raw + tail), f"tar: {len(tail)} bytes appended"
    if kind == 3:
        head = rng.choice([bytes(512), raw[:512], bytes(rng.randrange(256) for _ in range(rng.randrange(1, 1024)))])
        # The top-level directory's own member is no bundle entry: once more, it changes nothing.
        return head + raw, "either" if head == raw[:512] else "fail", f"tar: {len(head)} bytes prepended"
    if kind == 4:
        if member.typeflag == b"x" or start != member.header or len(member.name) > 99:
            return None
        new = _other_name(rng, member.name)[:100]
        header = bytearray(raw[member.header:member.data])
        header[_formats()._TAR_FIELDS["name"]] = new + bytes(100 - len(new))
        return raw[:start] + _checksummed(header) + raw[member.data:], "fail", f"tar: rename {member.name!r} to {new!r}"
    if kind == 5:
        at = rng.choice([end, tar.end])
        expectation = "either" if start == 0 else "fail"  # the top-level directory's member twice changes nothing
        return raw[:at] + raw[start:end] + raw[at:], expectation, f"tar: {member.name!r} twice"
    if kind == 6:
        flag = rng.choice([b"1", b"2", b"3", b"4", b"6", b"S"])
        name = rng.choice([member.name, groups[0][2].name + b"new.txt"])
        link = rng.choice([b"/etc/passwd", b"../x", groups[-1][2].name, b"manifest.json"])
        header = _tar_header(name, flag, 0, link)
        if rng.random() < 0.5 and name == member.name:
            return raw[:start] + header + raw[end:], "fail", f"tar: {member.name!r} becomes type {flag!r}"
        return raw[:end] + header + raw[end:], "fail", f"tar: type {flag!r} member {name!r} added"
    if kind == 7:
        if member.typeflag != b"0" or start != member.header:
            return None
        size = rng.choice([member.size + 1, member.size - 1, member.size + 512, 0, member.size * 2])
        if size < 0 or size == member.size:
            return None
        header = bytearray(raw[member.header:member.data])
        header[_formats()._TAR_FIELDS["size"]] = b"%011o\0" % size
        return raw[:start] + _checksummed(header) + raw[member.data:], "fail", f"tar: size of {member.name!r} says {size}"
    if kind == 8:
        if start != member.header:
            return None
        ignored = [("mtime", "1700000000.5"), ("atime", "1"), ("ctime", "2"), ("comment", "made elsewhere"),
                   ("uid", "1000"), ("gid", "1000"), ("uname", "someone"), ("gname", "staff"),
                   ("charset", "ISO-IR 10646 2000 UTF-8"), ("SCHILY.xattr.user.note", "x")]
        choice = rng.randrange(6)
        if choice == 0:
            records, expectation = rng.sample(ignored, rng.randrange(1, 4)), "either"
        elif choice == 1:
            records, expectation = [("size", str(member.size))], "either"
        elif choice == 2:
            records, expectation = [("path", _other_name(rng, member.name).decode("latin-1"))], "fail"
        elif choice == 3:
            records, expectation = [("size", str(member.size + 1))], "fail"
        elif choice == 4:
            records, expectation = [rng.choice([("linkpath", "x"), ("GNU.sparse.size", "10"),
                                                ("GNU.sparse.map", "0,1")])], "fail"
        else:
            header = _pax([("comment", "global")], b"g")
            return header + raw, "fail", "tar: a global pax header first"
        return raw[:start] + _pax(records) + raw[start:], expectation, f"tar: pax {records} before {member.name!r}"
    removed = raw[:start] + raw[end:]
    return removed, "either" if member.typeflag == b"5" else "fail", f"tar: {member.name!r} removed"


def _inflated(compressed):
    """The bytes a raw deflate stream gives before it ends or breaks."""
    decompressor = zlib.decompressobj(-zlib.MAX_WBITS)
    out = []
    try:
        for start in range(0, len(compressed), 64):
            out.append(decompressor.decompress(compressed[start:start + 64]))
            if decompressor.eof:
                break
    except zlib.error:
        pass
    return b"".join(out)


def _gzip_mutation(rng, tar, gzipped):
    """One change of the gzip stream around a tar; return (bytes, expectation, description)."""
    kind = rng.randrange(4)
    if kind == 0:
        changed = bytearray(gzipped)
        positions = [rng.randrange(len(gzipped)) for _ in range(rng.randrange(1, 3))]
        for position in positions:
            changed[position] ^= 1 << rng.randrange(8)
        if any(position < 3 or (position == 3 and changed[3] & ~1) for position in positions):
            return bytes(changed), "fail", f"gzip: header flipped at {positions}"
        return bytes(changed), tar.compare(_inflated(bytes(changed[10:]))), f"gzip: flip bits at {positions}"
    if kind == 1:
        cut = rng.randrange(len(gzipped))
        return gzipped[:cut], tar.compare(_inflated(gzipped[10:cut])) if cut > 10 else "fail", f"gzip: cut at {cut}"
    if kind == 2:
        tail = rng.choice([b"\0" * rng.randrange(1, 100), b"garbage", gzipped[:20]])
        return gzipped + tail, "either" if not any(tail) else "fail", f"gzip: {len(tail)} bytes after the stream"
    inner = rng.choice([b"", b"not a tar\n", tar.raw[:512], bytes(10240)])
    return _gzip(inner), "fail", f"gzip: holds {len(inner)} bytes that are no bundle tar"


class _Zip:
    """The entries of a ZIP file that the producer wrote."""

    def __init__(self, raw):
        """Read the end record and the central directory."""
        formats = _formats()
        self.raw = raw
        self.end = len(raw) - formats._ZIP_END_RECORD.size
        end = formats._ZIP_END_RECORD.read(raw, self.end)
        self.directory = end.offset
        self.entries = []
        position = self.directory
        central, local = formats._ZIP_CENTRAL_RECORD, formats._ZIP_LOCAL_RECORD
        for _ in range(end.entries):
            fields = central.read(raw, position)
            name = raw[position + central.size:position + central.size + fields.name_length]
            self.entries.append(types.SimpleNamespace(
                central=position, central_end=position + central.size + fields.name_length, local=fields.offset,
                data=fields.offset + local.size + fields.name_length, csize=fields.packed, method=fields.method,
                name=name))
            position += central.size + fields.name_length
        for index, entry in enumerate(self.entries):
            entry.local_end = self.entries[index + 1].local if index + 1 < end.entries else self.directory
            entry.content = _inflated(raw[entry.data:entry.data + entry.csize]) if entry.method == 8 else b""

    def region(self, changed, position):
        """Whether a change of the byte at position changes what the archive holds or may not."""
        formats = _formats()
        local, central = formats._ZIP_LOCAL_RECORD, formats._ZIP_CENTRAL_RECORD
        either_local = _positions(local, "version", "time", "date")
        either_central = _positions(central, "made_by", "version", "time", "date", "disk", "internal", "attributes")
        # Of the flags, the bits of encryption (the first byte's 0x41, the second's 0x20) fail.
        local_flags, central_flags = local.span("flags").start, central.span("flags").start
        for entry in self.entries:
            if entry.local <= position < entry.data:
                field = position - entry.local
                if field in (local_flags, local_flags + 1):
                    return "fail" if (changed[position] ^ self.raw[position]) & (0x41, 0x20)[field - local_flags] \
                        else "either"
                return "either" if field in either_local else "fail"
            if entry.data <= position < entry.local_end:
                compressed = bytes(changed[entry.data:entry.data + entry.csize])
                decompressor = zlib.decompressobj(-zlib.MAX_WBITS)
                try:
                    same = decompressor.decompress(compressed) == entry.content and decompressor.eof \
                        and not decompressor.unused_data
                except zlib.error:
                    same = False
                return "either" if same else "fail"
            if entry.central <= position < entry.central_end:
                field = position - entry.central
                if field in (central_flags, central_flags + 1):
                    return "fail" if (changed[position] ^ self.raw[position]) & (0x41, 0x20)[field - central_flags] \
                        else "either"
                return "either" if field in either_central else "fail"
        return "either" if position - self.end in _positions(formats._ZIP_END_RECORD, "disk", "first_disk") \
            else "fail"

    def rebuild(self, pieces, prefix=b""):
        """A ZIP file from prefix and (local bytes, central bytes) pairs, offsets and end record made to fit."""
        formats = _formats()
        out, central = bytearray(prefix), bytearray()
        for local, record in pieces:
            record = bytearray(record)
            record[formats._ZIP_CENTRAL_RECORD.span("offset")] = struct.pack("<I", len(out))
            out += local
            central += record
        end = formats._ZIP_END_RECORD.build(
            signature=formats._ZIP_END, disk=0, first_disk=0, disk_entries=len(pieces), entries=len(pieces),
            length=len(central), offset=len(out), comment_length=0)
        return bytes(out + central + end)

    def pieces(self):
        """The (local bytes, central bytes) of every entry."""
        return [(self.raw[entry.local:entry.local_end], self.raw[entry.central:entry.central_end])
                for entry in self.entries]


def _zip_mutation(rng, archive):
    """One change of a ZIP file's structure; return (bytes, expectation, description)."""
    raw = archive.raw
    index = rng.randrange(len(archive.entries))
    entry = archive.entries[index]
    pieces = archive.pieces()
    kind = rng.randrange(9)
    if kind == 0:
        changed = bytearray(raw)
        area = rng.choice([(entry.local, entry.local_end), (entry.central, entry.central_end), (archive.end, len(raw)),
                           (0, len(raw))])
        positions = [rng.randrange(*area) for _ in range(rng.randrange(1, 3))]
        for position in positions:
            changed[position] ^= 1 << rng.randrange(8)
        # Two flips of one bit give the archive back as it was: judged by the bytes that changed, never by aim.
        moved = [position for position in set(positions) if changed[position] != raw[position]]
        if not moved:
            return bytes(changed), "pass", f"zip: flip bits at {positions}, which cancel"
        classes = {archive.region(changed, position) for position in moved}
        return bytes(changed), "fail" if "fail" in classes else "either", f"zip: flip bits at {positions}"
    if kind == 1:
        cut = rng.randrange(len(raw))
        return raw[:cut], "fail", f"zip: cut at {cut}"
    if kind == 2:
        tail = rng.choice([b"\0" * 10, b"trailing", raw[:30]])
        return raw + tail, "either", f"zip: {len(tail)} bytes after the end record"
    if kind == 3:
        # Junk before the first member, between two, or before the directory; every offset still right.
        head = rng.choice([b"\0", b"PK\x03\x04", bytes(rng.randrange(256) for _ in range(rng.randrange(1, 100)))])
        if index == 0 and rng.random() < 0.5:
            return archive.rebuild(pieces, head), "fail", f"zip: {len(head)} bytes before the first member"
        local, record = pieces[index]
        pieces[index] = (local + head, record)
        return archive.rebuild(pieces), "fail", f"zip: {len(head)} bytes after member {index}"
    if kind == 4:
        new = _other_name(rng, entry.name)
        where = rng.choice(["both", "local", "central"])
        local, record = bytearray(pieces[index][0]), bytearray(pieces[index][1])
        local_record, central_record = _formats()._ZIP_LOCAL_RECORD, _formats()._ZIP_CENTRAL_RECORD
        if where != "central":
            local[local_record.span("name_length")] = struct.pack("<H", len(new))
            local[local_record.size:local_record.size + len(entry.name)] = new
        if where != "local":
            record[central_record.span("name_length")] = struct.pack("<H", len(new))
            record[central_record.size:] = new
        pieces[index] = (bytes(local), bytes(record))
        return archive.rebuild(pieces), "fail", f"zip: rename {entry.name!r} to {new!r} in {where}"
    if kind == 5:
        pieces.insert(rng.randrange(len(pieces) + 1), pieces[index])
        expectation = "either" if index == 0 else "fail"  # the top-level directory's member twice changes nothing
        return archive.rebuild(pieces), expectation, f"zip: {entry.name!r} twice"
    if kind == 6:
        kind_bits = rng.choice([stat.S_IFLNK, stat.S_IFIFO, stat.S_IFCHR, stat.S_IFBLK, stat.S_IFSOCK])
        local, record = pieces[index][0], bytearray(pieces[index][1])
        record[_formats()._ZIP_CENTRAL_RECORD.span("attributes")] = struct.pack("<I", (kind_bits | 0o777) << 16)
        pieces[index] = (local, bytes(record))
        return archive.rebuild(pieces), "fail", f"zip: {entry.name!r} becomes mode {oct(kind_bits)}"
    if kind == 7:
        if entry.method != 8:
            return None
        field, label = rng.choice([("crc", "crc"), ("packed", "compressed size"), ("size", "size")])
        where = rng.choice(["both", "local", "central"])
        local, record = bytearray(pieces[index][0]), bytearray(pieces[index][1])
        delta = rng.choice([1, -1, 0x10000])
        for target, layout in ((local, _formats()._ZIP_LOCAL_RECORD), (record, _formats()._ZIP_CENTRAL_RECORD)):
            if where in ("both", "local" if target is local else "central"):
                at = layout.span(field)
                value = struct.unpack("<I", target[at])[0]
                target[at] = struct.pack("<I", (value + delta) & 0xFFFFFFFF)
        pieces[index] = (bytes(local), bytes(record))
        return archive.rebuild(pieces), "fail", f"zip: {label} of {entry.name!r} off by {delta} in {where}"
    if kind == 8:
        choice = rng.randrange(4)
        if choice < 3:
            changed = bytearray(raw)
            span = _formats()._ZIP_END_RECORD.span(("disk_entries", "length", "offset")[choice])
            at = archive.end + span.start
            width = span.stop - span.start
            value = int.from_bytes(changed[at:at + width], "little") + rng.choice([1, -1])
            changed[at:at + width] = (value % (1 << (8 * width))).to_bytes(width, "little")
            if choice == 0:
                changed[at + 2:at + 4] = changed[at:at + 2]
            return bytes(changed), "fail", f"zip: end record field {choice} off by one"
        local, record = pieces[index]
        if entry.method != 8:
            return None
        method = rng.choice([12, 14, 99, 0])
        local, record = bytearray(local), bytearray(record)
        local[_formats()._ZIP_LOCAL_RECORD.span("method")] = struct.pack("<H", method)
        record[_formats()._ZIP_CENTRAL_RECORD.span("method")] = struct.pack("<H", method)
        pieces[index] = (bytes(local), bytes(record))
        return archive.rebuild(pieces), "fail", f"zip: method of {entry.name!r} becomes {method}"
    return None


def _archive_structure(rng, kind, base_name):
    """The base archive with one change of its structure; return (bytes, expectation, description)."""
    key = (base_name, kind)
    if key not in _parsed:
        raw = _config["archives"][key]
        _parsed[key] = _Zip(raw) if kind == "zip" else _Tar(gzip.decompress(raw) if kind == "tar.gz" else raw)
    parsed = _parsed[key]
    for _ in range(50):
        if kind == "zip":
            outcome = _zip_mutation(rng, parsed)
        elif kind == "tar.gz" and rng.random() < 0.4:
            outcome = _gzip_mutation(rng, parsed, _config["archives"][key])
        else:
            outcome = _tar_mutation(rng, parsed)
            if outcome is not None and kind == "tar.gz":
                outcome = (_gzip(outcome[0]),) + outcome[1:]
        if outcome is not None:
            return outcome
    raise RuntimeError("no archive mutation applied")


def _archive_case(rng, case, case_dir, base_name):
    """Make the case's archive; return (its path, expectation, descriptions)."""
    kind = _config["archive"] if _config["archive"] != "mixed" else rng.choice(ARCHIVE_KINDS)
    case.archive_kind = kind
    # The verifier tells an archive by its content: the name's suffix decides nothing.
    target = os.path.join(case_dir, rng.choice([base_name + "." + kind, base_name + "." + kind,
                                                "evidence", "bundle.bin"]))
    roll = rng.random()
    if roll < 0.4:
        expectation, descriptions = _mutate(case)
        if expectation is None:
            if base_name not in _originals:
                _originals[base_name] = _snapshot(_config["bases"][base_name])
            expectation = "fail" if _snapshot(case.bundle) != _originals[base_name] else "pass"
        _pack_tree(case.bundle, base_name, kind, target)
        return target, expectation, [f"{kind} packed after: {description}" for description in descriptions]
    if roll < 0.5:
        raw, expectation, description = _config["archives"][(base_name, kind)], "pass", f"{kind} as made"
    else:
        raw, expectation, description = _archive_structure(rng, kind, base_name)
    with open(target, "wb") as handle:
        handle.write(raw)
    return target, expectation, [description]


# One case


def _weighted(rng, table):
    """Pick a function from a (function, weight) table."""
    return rng.choices([item for item, _ in table], weights=[weight for _, weight in table])[0]


def _mutate(case):
    """Apply the case's mutations; return (expectation or None, descriptions)."""
    rng = case.rng
    if rng.random() < 0.25:
        for _ in range(20):
            manifest = _read_manifest(case)
            outcome = _weighted(rng, SIGNED)(case, manifest)
            if outcome is not None:
                expectation, description = outcome
                _resign(case, manifest)
                return expectation, [description]
        return None, []
    descriptions = []
    wanted = rng.choices([1, 2, 3], weights=[7, 2, 1])[0]
    attempts = 0
    while len(descriptions) < wanted and attempts < 50:
        attempts += 1
        description = _weighted(rng, TAMPERS)(case)
        if description is not None:
            descriptions.append(description)
    return None, descriptions


def _runner_command(runner, bundle_argument, case_dir):
    """The command line and environment of one verification."""
    environment = {key: value for key, value in os.environ.items() if not key.startswith("GRINDLEWICK_")}
    environment["TMPDIR"] = os.path.join(case_dir, "tmp")
    environment["PATH"] = os.path.dirname(_config["openssl"]) + os.pathsep + "/usr/bin:/bin"
    arguments = [bundle_argument, "--public-key", _config["keys"]["signer_public"]]
    if _config.get("extract"):
        arguments[:0] = ["--extract", _extraction_directory(case_dir)]
    if runner == "launcher":
        environment["GRINDLEWICK_PYTHON"] = _config["python"]
        environment["GRINDLEWICK_OPENSSL"] = _config["openssl"]
        return [_config["launcher"], *arguments], environment
    return [_config["python"], "-B", VERIFIER, *arguments], environment


def _extraction_directory(case_dir):
    """Where --extract writes a case's bundle: a new name in a directory of its own, empty before the run."""
    return os.path.join(case_dir, "landing", "extracted")


def _check_extraction(status, case_dir, signed):
    """Return the broken invariant of what --extract left, or None: the signed bundle on success, else nothing."""
    landing = os.path.dirname(_extraction_directory(case_dir))
    left = sorted(os.listdir(landing))
    if status != 0:
        return "a failed run left " + left[0] + " behind" if left else None
    if left != [os.path.basename(_extraction_directory(case_dir))]:
        return "the extraction left " + repr(left)
    if _snapshot(_extraction_directory(case_dir)) != signed:
        return "the extracted tree differs from the bundle that verified"
    return None


def _check_run(status, stdout, stderr, expectation, extracted=None):
    """Return the first broken invariant of a finished run, or None; extracted is DIR's success line, if any."""
    if status not in (0, 1):
        return f"exit status {status}"
    if "Traceback" in stderr:
        return "traceback on standard error"
    if status == 0:
        if stdout != VERIFIED_OUTPUT + (extracted or "") or stderr:
            return "status 0 without exactly the two success lines"
    elif stdout or not stderr.startswith(FAILED_PREFIX) or stderr.count("\n") != 1 or not stderr.endswith("\n"):
        return "status 1 without exactly one FAILED line"
    if expectation == "pass" and status != 0:
        return "a bundle as its signer made it was refused"
    if expectation == "fail" and status == 0:
        return "a changed bundle verified"
    if isinstance(expectation, tuple) and stderr != FAILED_PREFIX + expectation[1] + "\n":
        return f"expected the verdict {expectation[1]!r}"
    return None


def _run_case(seed):
    """Make, mutate and verify one case; return (seed, problem or None, details)."""
    rng = random.Random(seed)
    base_name = rng.choice(sorted(_config["bases"]))
    runner = _config["runner"] if _config["runner"] != "both" else ("launcher" if seed % 2 else "script")
    case_dir = tempfile.mkdtemp(prefix=f"case-{seed}-", dir=_config["work"])
    bundle = os.path.join(case_dir, "bundle")
    outside = os.path.join(case_dir, "outside")
    os.mkdir(outside)
    os.mkdir(os.path.join(case_dir, "tmp"))
    shutil.copytree(_config["bases"][base_name], bundle, symlinks=True)
    details = {"runner": runner, "base": base_name, "mutations": []}
    try:
        case = _Case(rng, bundle, outside, _config["keys"])
        if _config.get("archive"):
            archive, expectation, details["mutations"] = _archive_case(rng, case, case_dir, base_name)
            bundle_argument = rng.choice([archive, os.path.basename(archive)])
        else:
            expectation, details["mutations"] = _mutate(case)
            if expectation is None:
                if base_name not in _originals:
                    _originals[base_name] = _snapshot(_config["bases"][base_name])
                expectation = "fail" if _snapshot(bundle) != _originals[base_name] else "pass"
            bundle_argument = rng.choice([bundle, bundle, "bundle", "./bundle/", bundle + "//"])
        details["expect"] = expectation
        signed = None
        if _config.get("extract"):
            # The bundle as it stands is what a run that verifies must write: the packed tree, or the
            # producer's own where the archive was made or changed without it.
            signed = _snapshot(bundle)
            os.mkdir(os.path.dirname(_extraction_directory(case_dir)))
        command, environment = _runner_command(runner, bundle_argument, case_dir)
        started = time.monotonic()
        process = subprocess.Popen(command, cwd=case_dir, env=environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            stdout, stderr = process.communicate(timeout=_config["timeout"])
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            process.communicate()
            return seed, f"no verdict within {_config['timeout']} seconds", details
        details["seconds"] = time.monotonic() - started
        stdout = stdout.decode("utf-8", "replace")
        stderr = stderr.decode("utf-8", "replace")
        details["status"] = process.returncode
        details["verdict"] = (stderr or stdout).splitlines()[0] if (stderr or stdout) else ""
        extracted = "EXTRACTED: " + _extraction_directory(case_dir) + "\n" if _config.get("extract") else None
        problem = _check_run(process.returncode, stdout, stderr, expectation, extracted)
        if problem is None and _config.get("extract"):
            problem = _check_extraction(process.returncode, case_dir, signed)
        left = [name for name in os.listdir(os.path.join(case_dir, "tmp")) if name.startswith(TEMP_PREFIX)]
        if problem is None and left:
            problem = "temporary directory left behind: " + left[0]
        if _config.get("extractors") and process.returncode == 0:
            disagreement = _extraction_differential(archive, case, details)
            if problem is None and disagreement is not None:
                problem = disagreement
        if problem is not None:
            details["stdout"], details["stderr"] = stdout[-400:], stderr[-800:]
            if _config.get("keep"):
                _copy_tree(case_dir, os.path.join(_config["keep"], f"case-{seed}"))
        return seed, problem, details
    except Exception as error:  # the fuzzer's own failure is a failed case too, with its seed
        return seed, f"fuzzer error: {error!r}", details
    finally:
        _remove_tree(case_dir)


def _extractors():
    """The extraction differential of the tests' support, loaded once per process."""
    if "extractors" not in _modules:
        path = os.path.join(REPO, "tests", "support", "extractors.py")
        module = types.ModuleType("_fuzz_extractors")
        module.__file__ = path
        with open(path, "rb") as handle:
            exec(compile(handle.read(), path, "exec"), module.__dict__)
        _modules["extractors"] = module
    return _modules["extractors"]


def _extraction_differential(archive, case, details):
    """Unpack an archive the verifier accepted with every extractor; return the disagreement, or None."""
    started = time.monotonic()
    result = _extractors().differential(archive, case.archive_kind, case.bundle, timeout=_config["timeout"])
    details["extraction_seconds"] = time.monotonic() - started
    if result.disagreements:
        return "an accepted archive unpacks to another bundle: " + " | ".join(result.disagreements)
    return None


def _remove_tree(path):
    """Remove a case directory whatever it holds."""

    def retry(function, failed, _error):
        """Make the parent writable and try once more."""
        os.chmod(os.path.dirname(failed), 0o700)
        function(failed)

    shutil.rmtree(path, onerror=retry)


def _initialise(config):
    """Give a pool worker the run's configuration and a memory bound."""
    _config.update(config)
    resource.setrlimit(resource.RLIMIT_AS, (WORKER_MEMORY_BYTES, WORKER_MEMORY_BYTES))


# Command line


def _parser():
    """The fuzzer's argument parser."""
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", type=int, default=DEFAULT_CASES, help="number of cases (default %(default)s)")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED, help="seed of the first case; case i has seed+i")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="cases run at once")
    parser.add_argument("--launcher", default=os.environ.get("GRINDLEWICK_LAUNCHER"),
                        help="built launcher; with it, cases alternate between the script and the launcher")
    parser.add_argument("--runner", choices=("both", "script", "launcher"), default=None,
                        help="run every case this way (default: both when a launcher is given)")
    parser.add_argument("--python", default=os.environ.get("GRINDLEWICK_PYTHON") or os.path.realpath(sys.executable),
                        help="interpreter for the verifier and the producer")
    parser.add_argument("--openssl", default=os.environ.get("GRINDLEWICK_TEST_OPENSSL") or shutil.which("openssl"),
                        help="the openssl tool")
    parser.add_argument("--archive", choices=ARCHIVE_KINDS + ("mixed",), default=None,
                        help="verify the bundles as archives of this kind (mixed: each case picks one), changed"
                        " before packing or in the archive's structure")
    parser.add_argument("--extract", action="store_true",
                        help="extract every case into a new directory: the signed bundle on success, else nothing")
    parser.add_argument("--extractors", action="store_true",
                        help="with --archive: unpack every archive that verifies with each common extractor, which"
                        " must write exactly the bundle")
    parser.add_argument("--timeout", type=float, default=CASE_TIMEOUT_SECONDS, help="seconds allowed per case")
    parser.add_argument("--work", default=None, help="where cases are made (default: /dev/shm when present)")
    parser.add_argument("--keep", default=None, help="copy each failing case's files into this directory")
    parser.add_argument("--progress", type=int, default=0, help="print a progress line every N cases")
    parser.add_argument("--verbose", action="store_true", help="print every case: its mutations and verdict")
    return parser


def main(argv=None):
    """Run the cases and print every failure and the closing count."""
    arguments = _parser().parse_args(argv)
    if not arguments.openssl:
        print("bundle_fuzzer: openssl not found; pass --openssl", file=sys.stderr)
        return 2
    runner = arguments.runner or ("both" if arguments.launcher else "script")
    if arguments.extractors and not arguments.archive:
        print("bundle_fuzzer: --extractors needs --archive", file=sys.stderr)
        return 2
    if arguments.extractors and _extractors().missing_programs():
        print("bundle_fuzzer: extractors not found: " + ", ".join(_extractors().missing_programs())
              + " (bash .ci/setup --all installs them)", file=sys.stderr)
        return 2
    if runner != "script" and not arguments.launcher:
        print("bundle_fuzzer: --runner " + runner + " needs --launcher", file=sys.stderr)
        return 2
    shared = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    work = tempfile.mkdtemp(prefix="bundle-fuzz-", dir=arguments.work or shared)
    try:
        _config.update(python=arguments.python, openssl=os.path.abspath(arguments.openssl), work=work,
                       launcher=arguments.launcher and os.path.abspath(arguments.launcher), runner=runner,
                       timeout=arguments.timeout, keep=arguments.keep, archive=arguments.archive,
                       extract=arguments.extract, extractors=arguments.extractors)
        keys_dir = os.path.join(work, "keys")
        os.mkdir(keys_dir)
        _config["keys"] = _make_keys(keys_dir)
        bases_dir = os.path.join(work, "bases")
        os.mkdir(bases_dir)
        _config["bases"] = _make_bases(bases_dir, _config["keys"])
        if arguments.keep:
            os.makedirs(arguments.keep, exist_ok=True)
        return _run_all(arguments)
    finally:
        _remove_tree(work)


def _results(jobs, seeds):
    """Run the cases in a process pool, a few at a time, and yield their results as they end."""
    context = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(jobs, context, _initialise, (dict(_config),)) as pool:
        remaining = iter(seeds)
        pending = set()
        while True:
            for seed in remaining:
                pending.add(pool.submit(_run_case, seed))
                if len(pending) >= jobs * PENDING_PER_JOB:
                    break
            if not pending:
                return
            done, pending = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                yield future.result()


def _verdict_kind(verdict):
    """The verdict line with the parts that vary from case to case cut off."""
    for message in NAMED_MESSAGES:
        if verdict.startswith(FAILED_PREFIX + message + ": "):
            return FAILED_PREFIX + message + ": ..."
    if "[Errno" in verdict:
        return verdict.split("]")[0] + "] ..."
    return verdict


def _report_failure(seed, problem, details):
    """Print one failing case with what replays it."""
    print(f"FAIL seed={seed} runner={details.get('runner')} base={details.get('base')}: {problem}")
    print(f"  mutations: {details.get('mutations')}; expected: {details.get('expect')}; "
          f"status: {details.get('status')}")
    output = (details.get("stderr") or details.get("stdout") or "").strip()
    if output:
        print("  output: " + output.replace("\n", "\n  "))
    launcher = " --launcher LAUNCHER" if details.get("runner") == "launcher" else ""
    archive = f" --archive {_config['archive']}" if _config.get("archive") else ""
    archive += " --extract" if _config.get("extract") else ""
    archive += " --extractors" if _config.get("extractors") else ""
    print(f"  replay: {sys.argv[0]} --seed {seed} --cases 1 --runner {details.get('runner')}{launcher}{archive}",
          flush=True)


def _run_all(arguments):
    """Run the cases, print each failure and the closing figures."""
    seeds = range(arguments.seed, arguments.seed + arguments.cases)
    passed = failed = 0
    slowest = 0.0
    unpacked, unpacking = 0, 0.0
    verdicts = {}
    started = time.monotonic()
    for seed, problem, details in _results(arguments.jobs, seeds):
        slowest = max(slowest, details.get("seconds", 0.0))
        if "extraction_seconds" in details:
            unpacked, unpacking = unpacked + 1, unpacking + details["extraction_seconds"]
        kind = _verdict_kind(details.get("verdict", ""))
        verdicts[kind] = verdicts.get(kind, 0) + 1
        if arguments.verbose:
            print(f"case seed={seed} {details.get('runner')} {details.get('base')} {details.get('mutations')}"
                  f" -> {details.get('status')} {details.get('verdict', '')}")
        if problem is None:
            passed += 1
        else:
            failed += 1
            _report_failure(seed, problem, details)
        done = passed + failed
        if arguments.progress and done % arguments.progress == 0:
            rate = done / (time.monotonic() - started)
            print(f"progress: {done} cases, {failed} failed, {rate:.1f} cases/s", file=sys.stderr, flush=True)
    elapsed = time.monotonic() - started
    print(f"verdicts ({len(verdicts)} kinds):")
    for verdict, count in sorted(verdicts.items(), key=lambda item: (-item[1], item[0])):
        print(f"  {count:7d}  {verdict}")
    print(f"{passed + failed} cases in {elapsed:.1f} s ({(passed + failed) / max(elapsed, 1e-9):.1f} cases/s), "
          f"slowest run {slowest:.2f} s, seeds {arguments.seed}..{arguments.seed + arguments.cases - 1}")
    if arguments.extractors:
        print(f"{unpacked} accepted archives unpacked by every extractor, {unpacking / max(unpacked, 1):.2f} s each")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
