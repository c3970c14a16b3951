# SPDX-License-Identifier: Apache-2.0
"""Bundles that arrive as one ZIP, tar or gzip-compressed tar file, verified without extracting them."""

import gzip
import io
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import unittest
import warnings
import zipfile
import zlib
from unittest import mock

import bundles
import json_schemas

verifier = bundles.verifier()
SCRIPT = bundles.VERIFIER_PATH
PYTHON = os.environ.get("GRINDLEWICK_PYTHON") or os.path.realpath(sys.executable)

VERIFIED = [
    "VERIFIED: Ed25519 signature, exact inventory, file hashes and report anchors.",
    "Report assertion/dependency semantics and execution truth are not established by this standalone verifier.",
]
INVALID = "invalid bundle archive"
UNSAFE = "unsafe bundle file path"
EXTRA = "missing or extra bundle files"
NON_REGULAR = "non-regular bundle file"
LINKS = "symlinks are not accepted in bundles"
NOT_A_BUNDLE = "bundle is neither a directory nor a supported archive (.zip, ustar/pax/GNU .tar, .tar.gz)"
# A bundle path name of the largest length, through nested directories (each segment short enough for any file system).
LONG_NAME = "deep/" + "d" * 200 + "/" + "e" * 200 + "/"
LONG_NAME += "f" * (512 - len("attachments/") - len(LONG_NAME))
LONG_MEMBER = "evidence/attachments/" + LONG_NAME
MANY = 300000  # members in the archives that claim far more than a bundle can hold


class Entry:
    """One archive member to write: a name (no trailing "/"), a kind, its bytes and any pax records."""

    def __init__(self, name, kind="file", data=b"", pax=None):
        self.name, self.kind, self.data, self.pax = name, kind, data, pax or {}


def entries(bundle, top="evidence", directories=True):
    """The bundle's files, and with directories its directories, as members below top ("" for the root)."""
    prefix = top + "/" if top else ""
    result = [Entry(top, "dir")] if top and directories else []
    for path in sorted(bundle.rglob("*")):
        name = prefix + path.relative_to(bundle).as_posix()
        if path.is_dir():
            if directories:
                result.append(Entry(name, "dir"))
        else:
            result.append(Entry(name, "file", path.read_bytes()))
    return result


def replaced(members, name, **changes):
    """The members with the one named name changed."""
    result = []
    for member in members:
        if member.name == name:
            member = Entry(changes.get("name", member.name), changes.get("kind", member.kind),
                           changes.get("data", member.data), changes.get("pax", member.pax))
        result.append(member)
    return result


class _Unseekable(io.RawIOBase):
    """A file that can only be written forward, as a pipe: zipfile then writes data descriptors."""

    def __init__(self, target):
        self._target = target

    def writable(self):
        return True

    def write(self, data):
        return self._target.write(data)


def zip_bytes(members, compression=zipfile.ZIP_DEFLATED, streamed=False, wide=False):
    """A ZIP file of the members; streamed writes data descriptors, wide ZIP64 records and local extras."""
    output = io.BytesIO()
    with warnings.catch_warnings(), mock.patch.object(zipfile, "ZIP_FILECOUNT_LIMIT", 1 if wide else 0xFFFF):
        warnings.simplefilter("ignore")  # a name written twice on purpose
        with zipfile.ZipFile(_Unseekable(output) if streamed else output, "w", compression) as archive:
            for member in members:
                info = zipfile.ZipInfo(member.name + "/" if member.kind == "dir" else member.name)
                info.create_system = 3
                info.compress_type = compression
                modes = {"file": 0o100644, "dir": 0o40755, "link": 0o120777, "fifo": 0o10644}
                info.external_attr = modes[member.kind] << 16 | (0x10 if member.kind == "dir" else 0)
                if member.kind == "dir":
                    info.compress_type = zipfile.ZIP_STORED
                    archive.writestr(info, b"")
                elif wide:
                    with archive.open(info, "w", force_zip64=True) as handle:
                        handle.write(member.data)
                else:
                    archive.writestr(info, member.data)
    return output.getvalue()


def tar_bytes(members, form=tarfile.PAX_FORMAT, compressed=False, global_records=None):
    """A tar file of the members in the given form, gzip-compressed when asked."""
    output = io.BytesIO()
    kinds = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "link": tarfile.SYMTYPE,
             "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE}
    with tarfile.open(fileobj=output, mode="w", format=form, pax_headers=global_records or {}) as archive:
        for member in members:
            info = tarfile.TarInfo(member.name)
            info.type = kinds[member.kind]
            info.mode = 0o755 if member.kind == "dir" else 0o644
            info.mtime = 1700000000
            info.pax_headers = dict(member.pax)
            if member.kind in ("link", "hardlink"):
                info.linkname = member.data.decode()
            if member.kind == "file":
                info.size = len(member.data)
                archive.addfile(info, io.BytesIO(member.data))
            else:
                archive.addfile(info)
    data = output.getvalue()
    return gzip.compress(data, mtime=0) if compressed else data


def zip_parts(data):
    """Split a ZIP file without a comment: the members' part, its central entries and its end record."""
    end = data.rindex(b"PK\x05\x06")
    count, size, offset = struct.unpack_from("<HLL", data, end + 10)
    central = []
    at = offset
    for _ in range(count):
        name, extra, comment = struct.unpack_from("<HHH", data, at + 28)
        central.append(data[at:at + 46 + name + extra + comment])
        at += 46 + name + extra + comment
    return data[:offset], central, data[end:]


def zip_join(members_part, central):
    """A ZIP file of the members' part and the central entries, with an end record that fits them."""
    directory = b"".join(central)
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, len(central), len(central), len(directory),
                      len(members_part), 0)
    return members_part + directory + end


def zip_patched(data, name, local=None, central=None):
    """Rewrite fields of the named member's local header and central entry: {offset: (format, value)}."""
    data = bytearray(data)
    with zipfile.ZipFile(io.BytesIO(bytes(data))) as archive:
        header = archive.getinfo(name).header_offset
    members_part, entries_, _ = zip_parts(bytes(data))
    at = len(members_part)
    for entry in entries_:
        length = struct.unpack_from("<H", entry, 28)[0]
        if entry[46:46 + length].decode() == name:
            for offset, (form, value) in (central or {}).items():
                struct.pack_into(form, data, at + offset, value)
        at += len(entry)
    for offset, (form, value) in (local or {}).items():
        struct.pack_into(form, data, header + offset, value)
    return bytes(data)


def tar_retyped(data, name, kind):
    """Give the named member's header another type flag, its checksum made right again."""
    data = bytearray(data)
    with tarfile.open(fileobj=io.BytesIO(bytes(data))) as archive:
        at = archive.getmember(name).offset_data - 512
    data[at + 156:at + 157] = kind
    return with_checksum(data, at)


def with_checksum(data, at):
    """Set the checksum of the tar header at offset at."""
    data = bytearray(data)
    data[at + 148:at + 156] = b" " * 8
    data[at + 148:at + 156] = b"%06o\0 " % sum(data[at:at + 512])
    return bytes(data)


def both_long_names(pax_tar, gnu_tar, name):
    """The GNU tar with the pax tar's extended header for the named member put between its long name and it."""
    with tarfile.open(fileobj=io.BytesIO(pax_tar)) as archive:
        member = archive.getmember(name)
        pax_headers = pax_tar[member.offset:member.offset_data - 512]
    with tarfile.open(fileobj=io.BytesIO(gnu_tar)) as archive:
        header = archive.getmember(name).offset_data - 512
    return gnu_tar[:header] + pax_headers + gnu_tar[header:]


def tar_member_end(data, name):
    """Where the named member's data ends in a tar file (before its padding)."""
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        member = archive.getmember(name)
    return member.offset_data + member.size


class ArchiveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory()
        cls.base = pathlib.Path(cls._dir.name).resolve()
        keys = cls.base / "keys"
        keys.mkdir()
        cls.key, cls.trusted = bundles.make_key(keys, "signer")
        other_key, cls.other_public = bundles.make_key(keys, "other")
        cls.bundle = bundles.make_bundle(cls.base, key=cls.key, name="evidence", attachments={
            "a.txt": b"alpha\n", "logs/run.txt": b"run log\n", LONG_NAME: b"long\n", "z.bin": bytes(range(256)),
        })
        cls.foreign = bundles.make_bundle(cls.base, key=other_key, name="foreign", attachments={"a.txt": b"x"})
        cls.members = entries(cls.bundle)
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def archive(self, data, suffix=".bin"):
        """Write an archive's bytes to a new file; the name tells the verifier nothing."""
        type(self).counter += 1
        path = self.base / "archive{}{}".format(self.counter, suffix)
        path.write_bytes(data)
        return path

    def verify(self, path, key=None):
        return verifier.verify_bundle(path, self.trusted if key is None else key)

    def test_good_archives_verify_with_their_kind(self):
        members = self.members
        at_root = entries(self.bundle, top="")
        dotted = entries(self.bundle, top=".")
        cases = [
            ("zip, deflated, below a top-level directory", "zip", zip_bytes(members)),
            ("zip, stored, at the root, no directory members", "zip",
             zip_bytes(at_root[::-1], zipfile.ZIP_STORED)),
            ("zip written as a stream, with data descriptors", "zip", zip_bytes(members, streamed=True)),
            ("zip with ZIP64 end records and local extras", "zip", zip_bytes(members, wide=True)),
            ("zip whose member gives 0 as the version it needs", "zip",
             zip_patched(zip_bytes(members), "evidence/attachments/a.txt", central={6: ("<H", 0)})),
            ("zip whose central directory lists the members in another order", "zip",
             zip_join(*zip_parts(zip_bytes(members))[:1], zip_parts(zip_bytes(members))[1][::-1])),
            ("tar, pax", "tar", tar_bytes(members)),
            ("tar, GNU long names, at the root", "tar", tar_bytes(at_root, tarfile.GNU_FORMAT)),
            ("tar.gz of '.', every name after './'", "tar.gz", tar_bytes(dotted, compressed=True)),
            ("tar.gz, GNU, files only", "tar.gz",
             tar_bytes(entries(self.bundle, directories=False), tarfile.GNU_FORMAT, compressed=True)),
        ]
        for label, kind, data in cases:
            with self.subTest(label):
                path = self.archive(data)
                self.assertEqual(bundles.run_main(verifier, [str(path), "--public-key", str(self.trusted)]),
                                 (0, "\n".join(VERIFIED) + "\n", ""))
                status, out, err = bundles.run_main(verifier, [str(path), "--public-key", str(self.trusted),
                                                               "--json"])
                verdict = json.loads(out)
                self.assertEqual((status, err, verdict["archive"], verdict["bundle"]), (0, "", kind, str(path)))
                self.assertIn("attachments/" + LONG_NAME, [record["path"] for record in verdict["files"]])

    def test_hostile_archives(self):
        members = self.members
        a_txt = "evidence/attachments/a.txt"
        good_zip = zip_bytes(members)
        good_tar = tar_bytes(members)
        gnu_tar = tar_bytes(members, tarfile.GNU_FORMAT)
        good_gz = tar_bytes(members, compressed=True)
        body, central, end = zip_parts(good_zip)
        with_junk = zip_bytes(members[:3] + [Entry("evidence/junk", data=b"junk")] + members[3:])
        junk_body, junk_central, _ = zip_parts(with_junk)
        end_of_members = tar_member_end(good_tar, members[-1].name)
        last_header = end_of_members - len(members[-1].data) - 512
        zeros = 32 * 1024 * 1024
        cases = [
            # Members that are not what a bundle holds.
            ("zip: a symbolic link", zip_bytes(replaced(members, a_txt, kind="link", data=b"/etc/passwd")), LINKS + ": attachments/a.txt"),
            ("zip: a named pipe", zip_bytes(replaced(members, a_txt, kind="fifo")), NON_REGULAR + ": attachments/a.txt"),
            ("tar: a symbolic link", tar_bytes(replaced(members, a_txt, kind="link", data=b"../../x")), LINKS + ": attachments/a.txt"),
            ("tar: a hard link", tar_bytes(replaced(members, a_txt, kind="hardlink",
                                                    data=b"evidence/report.json")), NON_REGULAR + ": attachments/a.txt"),
            ("tar: a named pipe", tar_bytes(replaced(members, a_txt, kind="fifo")), NON_REGULAR + ": attachments/a.txt"),
            ("tar: a GNU sparse member", tar_retyped(gnu_tar, a_txt, b"S"), NON_REGULAR + ": attachments/a.txt"),
            ("tar: a pax GNU.sparse record", tar_bytes(replaced(members, a_txt, pax={"GNU.sparse.major": "1"})),
             INVALID),
            # Names.
            ("zip: a '../' name", zip_bytes(members + [Entry("evidence/../outside.txt", data=b"x")]), UNSAFE + ": ../outside.txt"),
            ("tar: a '../' name", tar_bytes(members + [Entry("evidence/attachments/../../../x")]), UNSAFE + ": attachments/../../../x"),
            ("zip: an absolute name", zip_bytes([Entry("/etc/cron.d/x")] + entries(self.bundle, "")), UNSAFE + ": /etc/cron.d/x"),
            ("tar: an absolute name", tar_bytes(entries(self.bundle, "") + [Entry("/tmp/x")]), UNSAFE + ": /tmp/x"),
            ("zip: a name twice", zip_bytes(members + [Entry(a_txt, data=b"alpha\n")]), EXTRA + ": extra attachments/a.txt"),
            ("tar: a name twice", tar_bytes(members + [Entry(a_txt, data=b"alpha\n")]), EXTRA + ": extra attachments/a.txt"),
            ("zip: the top-level directory twice", zip_bytes(members + [Entry("evidence", "dir")]), EXTRA + ": extra evidence"),
            ("tar: the top-level directory twice", tar_bytes(members + [Entry("evidence", "dir")]), EXTRA + ": extra evidence"),
            ("tar: a pax header renames a member",
             tar_bytes(replaced(members, a_txt, pax={"path": "evidence/attachments/b.txt"})), EXTRA + ": extra attachments/b.txt"),
            ("tar: a pax header renames a member out of the bundle",
             tar_bytes(replaced(members, a_txt, pax={"path": "evidence/../a.txt"})), UNSAFE + ": ../a.txt"),
            ("tar: a global pax header", tar_bytes(members, global_records={"comment": "x"}), INVALID),
            ("tar: a GNU long name and a pax path for one member", both_long_names(good_tar, gnu_tar, LONG_MEMBER),
             INVALID),
            ("tar: a link target on a regular member",
             tar_bytes(replaced(members, a_txt, pax={"linkpath": "/etc/passwd"})), INVALID + ": attachments/a.txt"),
            ("tar: an unexpected directory", tar_bytes(members + [Entry("evidence/attachments/empty", "dir")]),
             "unexpected bundle directory: attachments/empty"),
            ("tar: a hidden top-level directory", tar_bytes(entries(self.bundle, ".evidence")), UNSAFE + ": .evidence"),
            ("tar: a top-level directory that is a link",
             tar_bytes([Entry("evidence", "link", b"/etc")] + members[1:]), LINKS + ": evidence"),
            ("zip: members below two top-level directories",
             zip_bytes(members + [Entry("other/x", data=b"x")]), "unexpected bundle directory: other"),
            # Sizes.
            ("zip: a member that inflates past its manifest size, its sizes lying",
             zip_patched(zip_bytes(replaced(members, a_txt, data=bytes(zeros))), a_txt,
                         local={22: ("<L", 6)}, central={24: ("<L", 6)}),
             "bundle file size or hash mismatch: attachments/a.txt"),
            ("tar: a member longer than listed", tar_bytes(replaced(members, a_txt, data=b"alpha!\n")),
             "bundle file size or hash mismatch: attachments/a.txt"),
            ("tar: a member changed, its length kept", tar_bytes(replaced(members, a_txt, data=b"omega\n")),
             "bundle file size or hash mismatch: attachments/a.txt"),
            ("zip: a CRC that disagrees with right bytes",
             zip_patched(good_zip, a_txt, local={14: ("<L", 1)}, central={16: ("<L", 1)}), INVALID + ": attachments/a.txt"),
            # A ZIP file's structure.
            ("zip: a lying central directory", zip_patched(good_zip, a_txt, central={16: ("<L", 1)}), INVALID + ": attachments/a.txt"),
            ("zip: two central entries for one member", zip_join(body, central[:1] * 2 + central[1:]), INVALID),
            ("zip: a local header that disagrees", zip_patched(good_zip, a_txt, local={8: ("<H", 0)}), INVALID + ": attachments/a.txt"),
            ("zip: a directory attribute on a file",
             zip_patched(good_zip, a_txt, central={38: ("<L", 0o100644 << 16 | 0x10)}), INVALID + ": attachments/a.txt"),
            ("zip: an end record with a wrong offset", good_zip[:-6] + struct.pack("<LH", len(body) + 1, 0),
             INVALID),
            ("zip: an end record with a wrong count", good_zip[:-12] + struct.pack("<HLLH", len(central) - 1,
                                                                                    len(good_zip) - len(body) - 22,
                                                                                    len(body), 0), INVALID),
            ("zip: data before the first member", b"MZ" + bytes(510) + good_zip, INVALID),
            ("zip: data between members", zip_join(junk_body, junk_central[:3] + junk_central[4:]), INVALID),
            ("zip: data between members listed in another order",
             zip_join(junk_body, (junk_central[:3] + junk_central[4:])[::-1]), INVALID),
            ("zip: two central entries for one member, listed apart",
             zip_join(body, central[1:2] + central[:1] + central[1:]), INVALID),
            ("zip: an encrypted member", zip_patched(good_zip, a_txt, local={6: ("<H", 1)}, central={8: ("<H", 1)}),
             INVALID + ": attachments/a.txt"),
            ("zip: a bzip2 member", zip_bytes(members, zipfile.ZIP_BZIP2), INVALID + ": attachments/a.txt"),
            # Info-ZIP unzip skips a member that needs a later version, and asks before one marked for VMS.
            ("zip: a member that needs version 4.7", zip_patched(good_zip, a_txt, central={6: ("<H", 47)}),
             INVALID + ": attachments/a.txt"),
            ("zip: a member that needs VMS", zip_patched(good_zip, a_txt, central={6: ("<H", 2 << 8 | 20)}),
             INVALID + ": attachments/a.txt"),
            ("zip: cut in its first member", good_zip[:40], INVALID),
            ("zip: cut in half", good_zip[:len(good_zip) // 2], INVALID),
            ("zip: cut by one byte", good_zip[:-1], INVALID),
            # A tar file's structure.
            ("tar: a header whose checksum lies", good_tar[:last_header + 100] + b"7"
             + good_tar[last_header + 101:], INVALID),
            ("tar: data after the end blocks", good_tar + b"\x01", INVALID),
            ("tar: cut in a member's data", good_tar[:tar_member_end(good_tar, a_txt) - 3], INVALID + ": attachments/a.txt"),
            ("tar: cut after its last member", good_tar[:end_of_members + (-end_of_members % 512)], INVALID),
            ("tar: cut in its end blocks", good_tar[:end_of_members + (-end_of_members % 512) + 600], INVALID),
            ("tar.gz: trailing garbage", good_gz + b"garbage", INVALID),
            ("tar.gz: a second gzip member", good_gz + gzip.compress(b"", mtime=0), INVALID),
            ("tar.gz: a trailer whose CRC lies", good_gz[:-8] + bytes([good_gz[-8] ^ 1]) + good_gz[-7:], INVALID),
            ("tar.gz: cut in its trailer", good_gz[:-4], INVALID),
            ("tar.gz: cut in half", good_gz[:len(good_gz) // 2], INVALID + ": manifest.json"),
            ("gzip of a ZIP file", gzip.compress(good_zip, mtime=0), INVALID),
            ("gzip of nothing", gzip.compress(b"", mtime=0), INVALID),
            # The design's order: the key's fingerprint before the inventory, the archive's structure before both.
            ("zip made for another key, with an extra member",
             zip_bytes(entries(self.foreign) + [Entry("evidence/extra", data=b"x")]),
             "trusted public key fingerprint mismatch: the manifest names {}, the trusted key is {}".format(
                 bundles.key_fingerprint(self.other_public), bundles.key_fingerprint(self.trusted))),
            ("zip made for another key, cut short", zip_bytes(entries(self.foreign))[:-1], INVALID),
            ("zip without manifest.json", zip_bytes([m for m in members if not m.name.endswith("manifest.json")]),
             EXTRA + ": missing manifest.json"),
        ]
        for label, data, message in cases:
            with self.subTest(label):
                self.assertEqual(self.verify(self.archive(data)), [message])

    def test_failure_reported_is_the_first_in_path_order(self):
        # Members in reverse path order, two of them changed: the first by path is named, as for a directory.
        members = replaced(replaced(self.members, "evidence/attachments/z.bin", data=bytes(256)),
                           "evidence/attachments/a.txt", data=b"omega\n")[::-1]
        for label, data in (("zip", zip_bytes(members)), ("tar.gz", tar_bytes(members, compressed=True))):
            with self.subTest(label):
                self.assertEqual(self.verify(self.archive(data)),
                                 ["bundle file size or hash mismatch: attachments/a.txt"])

    def test_tar_gz_files_judged_as_in_a_zip_file(self):
        # A .tar.gz has its files hashed and scanned as it is listed and judged once the manifest is read; a
        # ZIP file is read member by member: the two give one verdict and one explanation.
        begin = b"-----BEGIN EC PRIVATE KEY-----\n"

        def write(name, content):
            return lambda bundle: (bundle / name).write_bytes(content)

        def update(name, content):
            return lambda bundle: bundles.update_file(bundle, name, content, self.key)

        report = (self.bundle / "report.json").read_bytes()
        mac_folder = [Entry("__MACOSX", "dir"), Entry("__MACOSX/._a.txt", data=b"\0\5\26\7")]
        cases = [
            ("a private key in an attachment", update("attachments/a.txt", b"x " + begin), [],
             "private key material is present in bundle: attachments/a.txt"),
            ("a private key in report.json", update("report.json", bundles.report_bytes(note=begin.decode())), [],
             "private key material is present in bundle: report.json"),
            ("a changed attachment that holds a private key", write("attachments/a.txt", begin), [],
             "bundle file size or hash mismatch: attachments/a.txt"),
            ("an attachment cut short", write("attachments/z.bin", bytes(255)), [],
             "bundle file size or hash mismatch: attachments/z.bin"),
            ("report.json longer than listed", write("report.json", report + b" "), [],
             "bundle file size or hash mismatch: report.json"),
            ("another key in public.pem", update("public.pem", self.other_public.read_bytes()), [],
             "embedded public key differs from trusted public key"),
            ("report anchors differ", update("report.json", bundles.report_bytes(contract_sha256="00" * 32)), [],
             None),
            # The bundle's directory not first: nothing kept as the listing passed it, read in a pass of its own.
            ("a desktop archiver's folder first, an attachment changed", write("attachments/a.txt", b"omega\n"),
             mac_folder, "unexpected bundle directory: __MACOSX"),
        ]
        for label, damage, before, message in cases:
            with self.subTest(label):
                bundle = self.base / "judged"
                shutil.rmtree(bundle, ignore_errors=True)
                shutil.copytree(self.bundle, bundle)
                damage(bundle)
                members = before + entries(bundle)
                seen = []
                for data in (zip_bytes(members), tar_bytes(members, compressed=True)):
                    path = self.archive(data)
                    status, out, err = bundles.run_main(verifier, ["--explain", "--public-key", str(self.trusted),
                                                                   str(path)])
                    seen.append((status, out, err.replace(str(path), "BUNDLE")))
                self.assertEqual(seen[1], seen[0])
                self.assertEqual(seen[1][0], 1)
                if message is not None:
                    self.assertEqual(self.verify(path), [message])

    def test_many_members_refused_before_any_list_is_built(self):
        # A central directory of 300,000 entries (one member's, repeated) behind ZIP64 end records.
        member = zip_bytes([Entry("x", data=b"")], zipfile.ZIP_STORED)
        body, central, _ = zip_parts(member)
        directory = central[0] * MANY
        zip64_end = struct.pack("<4sQ2H2L4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, MANY, MANY, len(directory), len(body))
        locator = struct.pack("<4sLQL", b"PK\x06\x07", 0, len(body) + len(directory), 1)
        end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
        many_zip = self.archive(body + directory + zip64_end + locator + end)
        # A gzip-compressed tar of 300,000 empty members.
        header = tarfile.TarInfo("evidence/attachments/x").tobuf(tarfile.GNU_FORMAT)
        compressor = zlib.compressobj(1, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
        pieces = [compressor.compress(header * 1000) for _ in range(MANY // 1000)]
        many_gz = self.archive(b"".join(pieces) + compressor.compress(bytes(1024)) + compressor.flush())
        for label, path in (("zip", many_zip), ("tar.gz", many_gz)):
            with self.subTest(label):
                if sys.implementation.name != "cpython":
                    self.assertEqual(self.verify(path), [INVALID])
                    continue
                import tracemalloc
                tracemalloc.start()
                try:
                    self.assertEqual(self.verify(path), [INVALID])
                    peak = tracemalloc.get_traced_memory()[1]
                finally:
                    tracemalloc.stop()
                self.assertLess(peak, 24 * 1024 * 1024)

    def test_other_files_keep_their_verdicts(self):
        short_tar = self.archive(tar_bytes(self.members)[:511])
        text = self.archive(b"PK but not a ZIP file\n")
        for path in (short_tar, text):
            with self.subTest(path.name):
                self.assertEqual(self.verify(path), [NOT_A_BUNDLE])
        if hasattr(os, "geteuid") and os.geteuid() != 0:
            unreadable = self.archive(zip_bytes(self.members))
            unreadable.chmod(0)
            self.assertEqual(self.verify(unreadable), ["[Errno 13] Permission denied: '{}'".format(unreadable)])

    def test_verdict_schema_takes_the_archive_kind(self):
        if json_schemas.validating_interpreter() is None:
            self.skipTest(json_schemas.MISSING)
        path = self.archive(tar_bytes(self.members, compressed=True))
        status, out, err = bundles.run_main(verifier, [str(path), "--public-key", str(self.trusted), "--json"])
        failed = bundles.run_main(verifier, [str(self.archive(b"\x1f\x8b\x08")), "--public-key", str(self.trusted),
                                             "--json"])[1]
        self.assertEqual(json.loads(failed)["failure"], INVALID)
        self.assertNotIn("archive", json.loads(failed))
        wrong = json.dumps(dict(json.loads(out), archive="rar"))
        self.assertEqual([bool(errors) for errors in json_schemas.schema_errors(
            json_schemas.VERDICT_SCHEMA, [out, failed, wrong])], [False, False, True])

    def test_script_by_itself_and_launcher(self):
        path = self.archive(zip_bytes(self.members), ".zip")
        environment = dict(os.environ, PATH=os.path.dirname(bundles.openssl()) + os.pathsep + os.environ["PATH"])
        runs = [("script", [PYTHON, "-B", str(SCRIPT)], environment)]
        launcher = os.environ.get("GRINDLEWICK_LAUNCHER")
        if launcher:
            runs.append(("launcher", [launcher], dict(os.environ, GRINDLEWICK_PYTHON=PYTHON,
                                                      GRINDLEWICK_OPENSSL=bundles.openssl())))
        for label, command, env in runs:
            with self.subTest(label):
                run = subprocess.run(command + ["--public-key", str(self.trusted), "--", str(path)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, timeout=120)
                self.assertEqual((run.returncode, run.stdout.decode(), run.stderr), (0, "\n".join(VERIFIED) + "\n",
                                                                                    b""))


if __name__ == "__main__":
    unittest.main()
