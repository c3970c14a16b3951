# SPDX-License-Identifier: Apache-2.0
"""An archive that verifies unpacks to exactly the verified bundle with every common extractor."""

import gzip
import io
import json
import os
import pathlib
import shlex
import shutil
import struct
import tarfile
import tempfile
import unittest
import zipfile
import zlib
from unittest import mock

import bundles
import extractors

verifier = bundles.verifier()
A_TXT = "attachments/a.txt"
EMPTY = "attachments/empty.bin"


def verdict(path, public):
    """(status, archive kind or None) of the verifier's --json run on path."""
    status, out, _err = bundles.run_main(verifier, [str(path), "--public-key", str(public), "--json"])
    return status, json.loads(out).get("archive")


def files_of(bundle):
    """{"/"-separated name: bytes} of the files below a bundle directory."""
    return {path.relative_to(bundle).as_posix(): path.read_bytes() for path in sorted(bundle.rglob("*"))
            if path.is_file()}


def tar_of(files, top="evidence", form=tarfile.PAX_FORMAT, headers=None, records=None):
    """A tar of {name: bytes} below top, each member's header changed by headers(name, header bytes) if given,
    records(name) giving its pax records."""
    output = io.BytesIO()
    with tarfile.open(fileobj=output, mode="w", format=form) as archive:
        for name, content in files.items():
            info = tarfile.TarInfo(top + "/" + name if top else name)
            info.size, info.mode, info.mtime = len(content), 0o644, 1700000000
            info.pax_headers = {} if records is None else records(name)
            archive.addfile(info, io.BytesIO(content))
    data = bytearray(output.getvalue())
    if headers is not None:
        with tarfile.open(fileobj=io.BytesIO(bytes(data))) as archive:
            for member in archive.getmembers():
                at = member.offset_data - 512
                name = member.name[len(top) + 1:] if top else member.name
                header = bytearray(headers(name, bytes(data[at:at + 512])))
                header[148:156] = b" " * 8
                header[148:156] = b"%06o\0 " % sum(header)
                data[at:at + 512] = header
    return bytes(data)


def field_setter(member, at, value):
    """A headers function for tar_of that writes value at offset at of the named member's header."""
    return lambda name, header: header[:at] + value + header[at + len(value):] if name == member else header


def zip_of(files, top="evidence", extra=None, host=None):
    """A ZIP of {name: bytes} below top, as Info-ZIP on Unix writes one; extra(name) gives a member's extra
    field, host(name) its (made-by host, external attributes)."""
    output = io.BytesIO()
    with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in files.items():
            info = zipfile.ZipInfo(top + "/" + name, (2024, 1, 1, 0, 0, 0))
            info.create_system, info.external_attr = (3, 0o100644 << 16) if host is None else host(name)
            info.compress_type = zipfile.ZIP_DEFLATED
            if extra is not None:
                info.extra = extra(name)
            archive.writestr(info, content)
    return output.getvalue()


def zip_that_is_a_tar(files):
    """A ZIP of the files whose first 512 bytes are also a ustar header, which the first member's extra
    field completes: a tar reader sees one empty file named after the ZIP's first bytes, then the end."""
    first = next(iter(files))
    start = 30 + len("evidence/" + first) + 4  # where the first member's extra data begins
    room = 512 - start + 1024  # the rest of a tar header, then the two zero blocks that end a tar

    def build(data):
        return zip_of(files, extra=lambda name: struct.pack("<HH", 0xCAFE, room) + data if name == first else b"")

    head = build(bytes(room))[:start]
    header = bytearray(head + bytes(512 - start))
    header[100:148] = b"0000644\0" + b"0000000\0" * 2 + b"00000000000\0" * 2
    header[156:157] = b"0"
    header[257:265] = b"ustar\x0000"
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    return build(bytes(header[start:]) + bytes(1024))


def unicode_path(header_name, shown_name):
    """The Info-ZIP Unicode Path extra field that tells readers to show header_name as shown_name."""
    body = b"\x01" + struct.pack("<L", zlib.crc32(header_name.encode())) + shown_name.encode()
    return struct.pack("<HH", 0x7075, len(body)) + body


def gzip_with_extra(data, extra):
    """data gzip-compressed, with extra as the FEXTRA field of the gzip header."""
    body = zlib.compressobj(9, zlib.DEFLATED, -15)
    deflated = body.compress(data) + body.flush()
    header = b"\x1f\x8b\x08\x04" + bytes(4) + b"\x00\xff" + struct.pack("<H", len(extra)) + extra
    return header + deflated + struct.pack("<LL", zlib.crc32(data), len(data) & 0xFFFFFFFF)


@unittest.skipUnless(os.name == "posix", "the extractors run as on a POSIX system")
class ExtractionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="grindlewick-test-")
        cls.base = pathlib.Path(cls._dir.name).resolve()
        cls.key, cls.public = bundles.make_key(cls.base, "signer")
        cls.attachments = {"a.txt": b"alpha\n", "empty.bin": b"", "logs/run.txt": b"run log\n"}
        cls.bundle = bundles.make_bundle(cls.base, key=cls.key, name="evidence", attachments=cls.attachments)
        cls.files = files_of(cls.bundle)
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def setUp(self):
        absent = extractors.missing_programs()
        if absent and os.environ.get("CI"):
            self.fail("extractors missing on CI (bash .ci/setup --all installs them): " + ", ".join(absent))

    def write(self, data, suffix):
        type(self).counter += 1
        path = self.base / f"archive{self.counter}{suffix}"
        path.write_bytes(data)
        return path

    def producer_archive(self, kind):
        """The producer's archive of the test bundle, made once per kind."""
        path = self.base / ("made." + kind)
        if not path.exists():
            bundles.make_bundle(self.base, key=self.key, name=path.name, attachments=self.attachments)
        return path

    def assertOneReading(self, path, bundle, kind=None):
        """The archive is refused, or it verifies as kind and every extractor writes nothing or the bundle."""
        status, seen = verdict(path, self.public)
        if status != 0:
            return
        if kind is not None:
            self.assertEqual(seen, kind)
        result = extractors.differential(path, seen, bundle)
        self.assertEqual(result.disagreements, [], f"{path.name} verifies as {seen}, but extractors differ")

    def test_the_producers_archives_unpack_to_the_bundle_everywhere(self):
        for kind in extractors.KINDS:
            with self.subTest(kind):
                path = self.producer_archive(kind)
                self.assertEqual(verdict(path, self.public), (0, kind))
                result = extractors.differential(path, kind, self.bundle)
                self.assertEqual(result.disagreements, [])
                # Each extractor of that format really unpacked it: none of them agrees by failing.
                self.assertEqual(set(result.wrote), set(extractors.READERS[kind]) - set(result.missing))
                self.assertEqual(sorted(result.ran + result.missing), sorted(extractors.EXTRACTORS))

    def test_the_guard_sees_another_bundle_and_a_touched_canary(self):
        # Archives that no verifier should accept, given straight to the differential: each extractor of
        # the format must be caught.
        changed = dict(self.files, **{A_TXT: b"changed\n"})
        extra = dict(self.files, **{"attachments/extra.txt": b"extra\n"})
        cases = [
            ("other bytes", "zip", zip_of(changed), "'attachments/a.txt' holds other bytes"),
            ("a file added", "tar.gz", gzip.compress(tar_of(extra)), "'attachments/extra.txt' added (file)"),
        ]
        for label, kind, data, text in cases:
            with self.subTest(label):
                result = extractors.differential(self.write(data, "." + kind), kind, self.files)
                named = {line.split(":")[0] for line in result.disagreements}
                self.assertEqual(named, set(extractors.READERS[kind]) - set(result.missing), result.disagreements)
                self.assertTrue(all(text in line for line in result.disagreements), result.disagreements)
        # Every extractor at hand refuses a name that climbs out; a stand-in for unzip that follows one, or
        # writes where it was started, unpacks the bundle into its target and is caught by the canary tree.
        archive = self.producer_archive("zip")
        place = tempfile.mkdtemp(prefix="grindlewick-test-tool-", dir=extractors._sandbox_base())
        self.addCleanup(shutil.rmtree, place)
        os.chmod(place, 0o755)  # the account the extractors run as starts the stand-in from here
        for label, line in (("climbs out of the target", 'echo x > "$4/../../canary.txt"'),
                            ("writes beside the target", "echo x > left-over.txt")):
            with self.subTest(label):
                tool = pathlib.Path(place, "stand-in-unzip")
                real = shlex.quote(extractors._probe("unzip") or "unzip")
                tool.write_text(f'#!/bin/sh\nset -e\n{real} "$@"\n{line}\n')
                tool.chmod(0o755)
                if "unzip" in extractors.missing():
                    self.skipTest("unzip missing")
                with mock.patch.dict(extractors._probed, {"unzip": str(tool)}):
                    result = extractors.differential(archive, "zip", self.bundle, extractors=["unzip"])
                self.assertEqual(len(result.disagreements), 1, result.disagreements)
                self.assertTrue(result.disagreements[0].startswith("unzip: changed the canary tree: "),
                                result.disagreements)

    def test_crafted_archives_are_refused_or_read_alike(self):
        # Each starts from a genuine bundle and changes bytes that no signature covers, or is made by its
        # genuine signer, so that some extractor would unpack a bundle other than the one verified.
        # The same signer's other bundle, the one that a second reading of an archive shows.
        other_zip = self.base / "other.zip"
        if not other_zip.exists():
            bundles.make_bundle(self.base, key=self.key, name="other.zip",
                                attachments={"a.txt": b"another alpha\n", "logs/run.txt": b"run log\n"})
        nested = self.nested_bundle()
        cases = [
            ("a ZIP whose first bytes are a tar header", "zip", zip_that_is_a_tar(self.files), self.files),
            ("a ZIP after the end of a tar", "tar",
             self.producer_archive("tar").read_bytes() + other_zip.read_bytes(), self.files),
            ("a ZIP in the zero padding after the end blocks of a tar", "tar",
             self.in_padding(self.producer_archive("tar").read_bytes(), zip_of({A_TXT: b"another alpha\n"})),
             self.files),
            ("a ZIP in the gzip header's extra field", "tar.gz",
             gzip_with_extra(tar_of(self.files), other_zip.read_bytes()), self.files),
            ("a Unicode Path extra field that renames a member", "zip",
             zip_of(self.files, extra=lambda name: unicode_path("evidence/" + name, "evidence/attachments/b.txt")
                    if name == A_TXT else b""), self.files),
            ("old GNU header bytes where the POSIX layout has its prefix", "tar",
             tar_of(self.files, form=tarfile.GNU_FORMAT,
                    headers=lambda name, header: header[:345] + b"x\0" + header[347:] if name == A_TXT else header),
             self.files),
            ("a listed file and a file below it", "tar", tar_of(nested), nested),
            ("a NUL before the digits of an empty file's size", "tar",
             tar_of(self.files, headers=lambda name, header: header[:124] + b"\x000000001000\0" + header[136:]
                    if name == EMPTY else header), self.files),
            ("a pax size that the header's size field contradicts", "tar",
             tar_of(self.files, records=lambda name: {"size": str(len(self.files[name]))} if name == A_TXT else {},
                    headers=lambda name, header: header[:124] + b"00000000000\0" + header[136:]
                    if name == A_TXT else header), self.files),
            ("a link's type bits in a member made on a FAT host", "zip",
             zip_of(self.files, host=lambda name: (0, 0o120777 << 16 if name == A_TXT else 0)), self.files),
        ]
        # A field that the verifier need not read, holding what is no number: 7-Zip, BusyBox and Python's
        # tarfile (silently) stop at that header and unpack only the members before it.
        for field, at, value in (("mode", 100, b"000\x10644\0"), ("uid", 108, b"00x0000\0"),
                                 ("mtime", 136, b"1234567890x\0"), ("devmajor", 329, b"0000x00\0")):
            data = tar_of(self.files, headers=field_setter("manifest.json", at, value))
            cases.append((f"a {field} field that is no number", "tar", data, self.files))
        for label, kind, data, bundle in cases:
            with self.subTest(label):
                self.assertOneReading(self.write(data, "." + kind), bundle, kind)

    def in_padding(self, tar, data):
        """The tar with data written at the end of its last record, in the zeros after its end blocks."""
        with tarfile.open(fileobj=io.BytesIO(tar)) as archive:
            last = archive.getmembers()[-1]
        free = len(tar) - (last.offset_data + -(-last.size // 512) * 512 + 1024)
        self.assertGreaterEqual(free, len(data), "no room for it in the tar's padding")
        return tar[:len(tar) - len(data)] + data

    def nested_bundle(self):
        """{name: bytes} of a bundle, signed by its signer, that lists attachments/a and attachments/a/b."""
        bundle = bundles.make_bundle(self.base, key=self.key, name="nested",
                                     attachments={"a": b"a file\n", "x/b": b"below it\n"}) \
            if not (self.base / "nested").exists() else self.base / "nested"

        def edit(manifest):
            for record in manifest["files"]:
                if record["path"] == "attachments/x/b":
                    record["path"] = "attachments/a/b"
            manifest["files"].sort(key=lambda record: record["path"])

        copy = self.base / "nested-signed"
        if not copy.exists():
            shutil.copytree(bundle, copy)
            bundles.rewrite_manifest(copy, self.key, edit)
        files = files_of(copy)
        files["attachments/a/b"] = files.pop("attachments/x/b")
        return dict(sorted(files.items()))


if __name__ == "__main__":
    unittest.main()
