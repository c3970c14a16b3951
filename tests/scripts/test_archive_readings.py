# SPDX-License-Identifier: Apache-2.0
"""An archive is accepted only in the form that every extractor reads alike: what one reader would take
for another archive, another name, another kind or other bytes is an invalid bundle archive."""

import gzip
import hashlib
import io
import pathlib
import struct
import tarfile
import tempfile
import unittest
import zipfile
import zlib

import bundles
from test_archives import EXTRA, INVALID, LINKS, NON_REGULAR, Entry, entries, replaced, tar_bytes, with_checksum

verifier = bundles.verifier()
FIELDS = verifier._TAR_FIELDS
A_TXT = "evidence/attachments/a.txt"
IN_A = ": attachments/a.txt"  # a fault met in that member's own headers names it
DUPLICATE = "duplicate manifest file path"


def inner_zip():
    """A small ZIP file, an attachment whose end record lies in the data of its member."""
    output = io.BytesIO()
    with zipfile.ZipFile(output, "w") as archive:
        archive.writestr("inside.txt", b"inside\n")
    return output.getvalue()


def zip_of(members, extra=None, system=3, attributes=None, comment=b"", member_comment=None):
    """A ZIP file of the members; extra, system and attributes map member names to what their entries get."""
    output = io.BytesIO()
    with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.comment = comment
        for member in members:
            info = zipfile.ZipInfo(member.name + "/" if member.kind == "dir" else member.name)
            info.create_system = system
            info.external_attr = (0o40755 << 16 | 0x10) if member.kind == "dir" else 0o100644 << 16
            info.external_attr = (attributes or {}).get(member.name, info.external_attr)
            info.extra = (extra or {}).get(member.name, b"")
            if member_comment and member.name in member_comment:
                info.comment = member_comment[member.name]
            info.compress_type = zipfile.ZIP_STORED if member.kind == "dir" else zipfile.ZIP_DEFLATED
            archive.writestr(info, member.data)
    return output.getvalue()


def block(kind, data):
    """One ZIP extra block."""
    return struct.pack("<HH", kind, len(data)) + data


def ustar_header(name, typeflag, size, **fields):
    """A ustar header of the name, type and size, other fields as given, its checksum right."""
    header = bytearray(512)
    header[:len(name)] = name
    header[FIELDS["mode"]] = b"0000644\0"
    header[FIELDS["size"]] = b"%011o\0" % size
    header[FIELDS["mtime"]] = b"%011o\0" % 1700000000
    header[FIELDS["typeflag"]] = typeflag
    header[FIELDS["magic"]] = b"ustar\x0000"
    for field, value in fields.items():
        header[FIELDS[field].start:FIELDS[field].start + len(value)] = value
    return with_checksum(header, 0)


def pax_member(name, records):
    """A pax extended header named name, holding the records, padded to whole blocks."""
    body = b"".join(bundles.producer()._pax_record(key, value) for key, value in records)
    return ustar_header(name, b"x", len(body)) + body + bytes(-len(body) % 512)


def header_at(data, name):
    """Where the named member's header lies in a tar file."""
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return archive.getmember(name).offset_data - 512


def set_field(data, at, field, value, checksum=True):
    """The tar with a field of the header at at set to value (padded with NULs), its checksum made right."""
    data = bytearray(data)
    where = FIELDS[field]
    data[at + where.start:at + where.stop] = value.ljust(where.stop - where.start, b"\0")
    return with_checksum(data, at) if checksum else bytes(data)


def gzip_of(data, level=6, flags=0, header_fields=b""):
    """A gzip member of data at the level, with the header flags and their fields."""
    compressor = zlib.compressobj(level, zlib.DEFLATED, -zlib.MAX_WBITS)
    body = compressor.compress(data) + compressor.flush()
    return (b"\x1f\x8b\x08" + bytes([flags]) + bytes(4) + b"\x00\xff" + header_fields + body
            + struct.pack("<LL", zlib.crc32(data), len(data) & 0xFFFFFFFF))


class ArchiveReadingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory()
        cls.base = pathlib.Path(cls._dir.name).resolve()
        cls.key, cls.trusted = bundles.make_key(cls.base, "signer")
        cls.bundle = bundles.make_bundle(cls.base, key=cls.key, name="evidence", attachments={
            "a.txt": b"alpha\n", "logs/run.txt": b"run log\n", "zz.zip": inner_zip()})
        # The attached ZIP file last, so that its end record lies near the archive's end.
        members = entries(cls.bundle)
        cls.members = [m for m in members if not m.name.endswith(".zip")] + [
            m for m in members if m.name.endswith(".zip")]
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def verify(self, data):
        type(self).counter += 1
        path = self.base / "archive{}.bin".format(self.counter)
        path.write_bytes(data)
        return verifier.verify_bundle(path, self.trusted)

    def check(self, cases):
        """Each (label, archive bytes, failures) case verifies with exactly those failures."""
        for label, data, expected in cases:
            with self.subTest(label):
                self.assertEqual(self.verify(data), expected)

    def test_one_file_is_one_archive(self):
        members = self.members
        good_tar = tar_bytes(members)
        # The ZIP's first entry, its top-level directory, with an extra field that makes the first 512 bytes
        # a ustar header: magic and checksum in the extra field's data.
        extra = bytearray(block(0x000A, bytes(600)))
        name_end = 30 + len("evidence/")
        extra[257 - name_end:265 - name_end] = b"ustar\x0000"
        extra[148 - name_end:156 - name_end] = b" " * 8
        polyglot = bytearray(zip_of(members, extra={"evidence": bytes(extra)}))
        polyglot[148:156] = b"%06o\0 " % sum(polyglot[:512])
        last = header_at(good_tar, "evidence/signature.base64")
        stored_gz = gzip_of(good_tar, level=0)
        pax = [("mtime", "1")]
        cases = [
            ("zip whose start is a tar header", bytes(polyglot), [INVALID]),
            ("tar: a ZIP end record in a header's owner name",
             set_field(good_tar, last, "uname", b"PK\x05\x06"), [INVALID]),
            ("tar.gz: a ZIP end record in a header, stored as it is",
             gzip_of(set_field(good_tar, last, "uname", b"PK\x05\x06"), level=0), [INVALID]),
            ("tar.gz: a ZIP end record in the gzip header's file name",
             gzip_of(good_tar, flags=0x08, header_fields=b"PK\x05\x06\0"), [INVALID]),
            ("tar.gz: a gzip extra field", gzip_of(good_tar, flags=0x04, header_fields=b"\x02\x00ab"), [INVALID]),
            ("tar.gz in a tar.gz", gzip_of(gzip_of(good_tar)), [INVALID]),
            # An end record inside a listed file is the file's own.
            ("tar whose last member is a ZIP file", good_tar, []),
            ("tar.gz whose last member is a ZIP file, stored", stored_gz, []),
            ("tar.gz whose last member is a ZIP file", gzip_of(good_tar), []),
        ]
        signatures = [b"\x28\xb5\x2f\xfd", b"\x5a\x2a\x4d\x18", b"\x04\x22\x4d\x18", b"\xfd7zXZ\x00",
                      b"BZh91AY&SY", b"LZIP\x01", b"\x1f\x9d", b"\x89LZO\x00\r\n\x1a\n",
                      b"\x5d\x00\x00\x80\x00" + b"\xff" * 8]
        for signature in signatures:
            # A pax header first, whose own name no reader takes for a member's.
            opening = pax_member(signature + b"PaxHeader", pax)
            cases.append(("tar opening with {!r}".format(signature), opening + good_tar, [INVALID]))
            cases.append(("tar.gz opening with {!r}".format(signature), gzip_of(opening + good_tar), [INVALID]))
        cases.append(("tar opening with a pax header of another name", pax_member(b"PaxHeader", pax) + good_tar, []))
        self.check(cases)

    def test_zip_fields_that_rename_retype_or_hide(self):
        members = self.members
        unix_times = block(0x5455, b"\x03" + bytes(8))
        owners = block(0x7875, b"\x01\x04" + bytes(4) + b"\x04" + bytes(4))
        ntfs = block(0x000A, bytes(4) + struct.pack("<HH", 1, 24) + bytes(24))
        cases = [
            ("unicode path", zip_of(members, extra={A_TXT: block(0x7075, b"\x01" + bytes(4) + b"b.txt")}),
             [INVALID + IN_A]),
            ("unicode comment", zip_of(members, extra={A_TXT: block(0x6375, b"\x01" + bytes(4) + b"x")}),
             [INVALID + IN_A]),
            ("ASi Unix", zip_of(members, extra={A_TXT: block(0x756E, bytes(14))}), [INVALID + IN_A]),
            ("a block twice", zip_of(members, extra={A_TXT: owners * 2}), [INVALID + IN_A]),
            ("bytes after the last block", zip_of(members, extra={A_TXT: unix_times + b"\0\0"}), [INVALID + IN_A]),
            ("a time block shorter than its flags", zip_of(members, extra={A_TXT: block(0x5455, b"\x07" + bytes(4))}),
             [INVALID + IN_A]),
            ("a link type from a FAT system", zip_of(members, system=0, attributes={A_TXT: 0o120777 << 16}),
             [LINKS + IN_A]),
            ("a pipe type from a FAT system", zip_of(members, system=0, attributes={A_TXT: 0o10644 << 16}),
             [NON_REGULAR + IN_A]),
            ("a file comment", zip_of(members, member_comment={A_TXT: b"x"}), [INVALID + IN_A]),
            ("an archive comment of 65 bytes", zip_of(members, comment=b"a" * 65), [INVALID]),
            ("an archive comment with a line feed", zip_of(members, comment=b"made\n"), [INVALID]),
            # What ordinary writers put there.
            ("times, owners and NTFS times", zip_of(members, extra={A_TXT: unix_times + owners + ntfs}), []),
            ("a central time block of the modification time alone", self.central_time_alone(), []),
            ("no type from a FAT system", zip_of(members, system=0, attributes={m.name: 0 for m in members}), []),
            ("a commit id as the archive comment", zip_of(members, comment=b"0123456789abcdef" * 4), []),
        ]
        self.check(cases)

    def central_time_alone(self):
        """A ZIP whose file's local time block holds three times and its central one the first alone, as
        Info-ZIP writes them."""
        data = bytearray(zip_of(self.members, extra={A_TXT: block(0x5455, b"\x07" + bytes(12))}))
        local_block = block(0x5455, b"\x07" + bytes(12))
        central = data.rindex(local_block)
        alone = block(0x5455, b"\x07" + bytes(4)) + block(0x7875, b"\x01\x01\x00\x01")  # as long as the local one
        data[central:central + len(local_block)] = alone
        return bytes(data)

    def test_tar_fields_read_one_way(self):
        members = self.members
        good_tar = tar_bytes(members)
        gnu_tar = tar_bytes(members, tarfile.GNU_FORMAT)
        at = header_at(good_tar, A_TXT)
        dir_at = header_at(good_tar, "evidence/attachments")
        gnu_at = header_at(gnu_tar, A_TXT)

        def signed_sum(data, at, owner=b"caf\xe9"):
            """The header at at with an owner name of a high byte, summed as signed bytes."""
            data = bytearray(set_field(data, at, "uname", owner))
            header = data[at:at + 512]
            header[FIELDS["checksum"]] = b" " * 8
            data[at + 148:at + 156] = b"%06o\0 " % (sum(header) - 256 * sum(1 for code in header if code >= 0x80))
            return bytes(data)

        base256 = bytearray(good_tar[at:at + 512])
        base256[FIELDS["checksum"]] = b" " * 8
        base256[FIELDS["checksum"]] = b"\x80" + sum(base256).to_bytes(7, "big")
        size = len(b"alpha\n")
        # Some versions of tarfile write 0 in the field when a pax size is given: the field is set here.
        pax_tar = tar_bytes(replaced(members, A_TXT, pax={"size": str(size)}))
        pax_at = header_at(pax_tar, A_TXT)
        cases = [
            ("a checksum summed as signed bytes", signed_sum(good_tar, at), [INVALID]),
            ("a base-256 checksum", good_tar[:at] + bytes(base256) + good_tar[at + 512:], [INVALID]),
            ("a base-256 size", set_field(good_tar, at, "size", b"\x80" + size.to_bytes(11, "big")), [INVALID]),
            # Read as 0 where GNU tar reads the digits and passes over the next header.
            ("a NUL before the size's digits", set_field(good_tar, dir_at, "size", b"\0%010o\0" % 512), [INVALID]),
            ("twelve digits of size", set_field(good_tar, at, "size", b"%012o" % size), [INVALID]),
            ("a GNU header with a prefix", set_field(gnu_tar, gnu_at, "prefix", b"elsewhere"), [INVALID]),
            ("a pax size that the header's size field does not repeat",
             set_field(pax_tar, pax_at, "size", b"%011o\0" % 0), [INVALID]),
            # What ordinary writers put there.
            ("blanks before the digits, a blank after", set_field(good_tar, at, "size", b"  %09o " % size), []),
            ("a GNU header with its times and offsets zero", gnu_tar, []),
            ("a pax size equal to the field", set_field(pax_tar, pax_at, "size", b"%011o\0" % size), []),
            ("large owner ids in base-256", set_field(good_tar, at, "uid", b"\x80" + bytes(6) + b"\x01"), []),
        ]
        self.check(cases)

    def test_tar_numbers_in_the_forms_writers_use(self):
        good_tar = tar_bytes(self.members)
        at = header_at(good_tar, "evidence/attachments")
        file_at = header_at(good_tar, A_TXT)

        def fields(data, at, **values):
            """The tar with those fields of the header at at set, its checksum made right."""
            for field, value in values.items():
                data = set_field(data, at, field, value)
            return data

        widths = {"mode": 8, "uid": 8, "gid": 8, "mtime": 12, "devmajor": 8, "devminor": 8}
        # A byte that is no digit makes BusyBox, 7-Zip and tarfile (silently) stop at the header.
        cases = [("a stray byte in the {}".format(field),
                  set_field(good_tar, at, field, b"00\x10" + b"0" * (width - 4)), [INVALID])
                 for field, width in widths.items()]
        late = 10413792000  # 2300-01-01, past what 11 octal digits hold
        early = -631152000  # 1950-01-01
        cases += [
            ("digits then a letter in the file's mode", set_field(good_tar, file_at, "mode", b"0000644x"), [INVALID]),
            ("a mode of blanks", set_field(good_tar, at, "mode", b" " * 8), [INVALID]),  # GNU tar stops
            # 7-Zip stops at these.
            ("a base-256 mode", set_field(good_tar, at, "mode", b"\x80" + bytes(6) + b"\x01"), [INVALID]),
            ("a base-256 device number", set_field(good_tar, at, "devmajor", b"\x80" + bytes(7)), [INVALID]),
            ("a device number of blanks", set_field(good_tar, at, "devminor", b" " * 8), [INVALID]),
            ("a NUL before the time's digits", set_field(good_tar, at, "mtime", b"\0%o" % 1700000000), [INVALID]),
            # What GNU tar, bsdtar, 7-Zip, BusyBox and tarfile write.
            ("octal ended by a blank and a NUL", fields(good_tar, at, mode=b"000755 \0", uid=b"001750 \0",
                                                         devmajor=b"000000 \0", devminor=b"000000 \0"), []),
            ("blanks before the octal digits", fields(good_tar, file_at, mode=b"    644 ", gid=b"   1750\0"), []),
            ("every number all NUL", fields(good_tar, file_at, **{field: b"" for field in widths}), []),
            ("owners of 3000000000 in base-256",
             fields(good_tar, file_at, uid=b"\x80\0\0\0" + (3000000000).to_bytes(4, "big"),
                    gid=b"\x80\0\0\0" + (3000000001).to_bytes(4, "big")), []),
            # BusyBox keeps the low digits of an owner that overflows the field, and all of a late time.
            ("whole fields of octal owners and time", fields(good_tar, file_at, uid=b"%08o" % (3000000000 % 8 ** 8),
                                                              mtime=b"%012o" % late), []),
            ("a late time in base-256", set_field(good_tar, at, "mtime", b"\x80" + late.to_bytes(11, "big")), []),
            ("a late time in base-256 ended by a blank",
             set_field(good_tar, at, "mtime", b"\x80" + late.to_bytes(10, "big") + b" "), []),
            ("an early time in base-256",
             set_field(good_tar, file_at, "mtime", b"\xff" + early.to_bytes(11, "big", signed=True)), []),
        ]
        self.check(cases)

    def test_directories_their_owner_can_fill(self):
        # BusyBox tar and unzip give a directory its mode as they make it: without the owner's write or
        # search bit they then cannot write what lies below it, and an unprivileged run unpacks a part.
        members = self.members
        good_tar = tar_bytes(members)
        at = header_at(good_tar, "evidence/attachments")
        top_at = header_at(good_tar, "evidence")
        file_at = header_at(good_tar, A_TXT)
        # The member is named as it was met, its name as stored below the top-level directory.
        in_attachments, in_top = INVALID + ": attachments/", INVALID + ": evidence/"

        def zip_mode(name, mode):
            """The ZIP with the named directory's entry given that Unix mode."""
            return zip_of(members, attributes={name: mode << 16 | 0x10})

        cases = [
            ("zip: a directory its owner cannot write into", zip_mode("evidence/attachments", 0o40555), [in_attachments]),
            ("zip: a directory its owner cannot search", zip_mode("evidence/attachments", 0o40655), [in_attachments]),
            ("zip: a top-level directory its owner cannot write into", zip_mode("evidence", 0o40500), [in_top]),
            ("tar: a directory its owner cannot write into", set_field(good_tar, at, "mode", b"0000555\0"),
             [in_attachments]),
            ("tar: a top-level directory of mode 0, all NULs", set_field(good_tar, top_at, "mode", b""), [in_top]),
            # What a bundle needs is there: the owner's write and search bits.
            ("zip: a directory of mode 0700", zip_mode("evidence/attachments", 0o40700), []),
            ("zip: a directory its owner cannot list", zip_mode("evidence/attachments", 0o40355), []),
            ("zip: a directory without a Unix type", zip_mode("evidence/attachments", 0), []),
            ("tar: a directory of mode 0300", set_field(good_tar, at, "mode", b"0000300\0"), []),
            ("tar: a read-only file", set_field(good_tar, file_at, "mode", b"0000444\0"), []),
        ]
        self.check(cases)

    def test_pax_records_a_bundle_needs(self):
        members = self.members

        def with_pax(records):
            return tar_bytes(replaced(members, A_TXT, pax=records))

        xattrs = {"SCHILY.xattr.user.n{}".format(index): "v" for index in range(16)}
        cases = [
            ("comment", with_pax({"comment": "a whole other archive"}), [INVALID]),
            ("hdrcharset", with_pax({"hdrcharset": "BINARY"}), [INVALID]),
            ("charset", with_pax({"charset": "ISO-IR 10646 2000 UTF-8"}), [INVALID]),
            ("a time that is no number", with_pax({"mtime": "yesterday"}), [INVALID]),
            ("a user id that is no number", with_pax({"uid": "0x10"}), [INVALID]),
            ("an owner name of 33 bytes", with_pax({"uname": "u" * 33}), [INVALID]),
            ("17 extended attributes", with_pax(dict(xattrs, **{"LIBARCHIVE.xattr.user.x": "v"})), [INVALID]),
            ("an extended attribute of 4097 bytes", with_pax({"SCHILY.xattr.user.big": "v" * 4097}), [INVALID]),
            ("a pax header over 64 KiB", with_pax({key: "v" * 4096 for key in xattrs}), [INVALID]),
            # What tar programs write.
            ("times, owners and 16 attributes", with_pax(dict(
                xattrs, mtime="1700000000.123456789", atime="-1.5", ctime="1", uid="3000000", gid="0",
                uname="u" * 32, gname="staff")), []),
            ("an extended attribute of 4 KiB", with_pax({"LIBARCHIVE.xattr.user.big": "v" * 4096}), []),
        ]
        # More extension data than any bundle needs, over many pax headers that are each within bounds.
        many = [members[0]] * 320
        big = {"SCHILY.xattr.user.n{}".format(index): "v" * 3500 for index in range(16)}
        cases.append(("16 MiB of extension data", gzip.compress(tar_bytes(
            [Entry(m.name, m.kind, m.data, big) for m in many] + members), mtime=0), [INVALID]))
        self.check(cases)

    def test_padding_and_inflation_bounded(self):
        good_tar = tar_bytes(self.members)
        self.assertEqual(len(good_tar) % 10240, 0)
        end = len(good_tar.rstrip(b"\0"))
        end += -end % 512 + 1024
        compressor = zlib.compressobj(1, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
        # An unlisted member larger than the largest bundle's tar, behind the bundle's own members.
        huge = verifier._TAR_LARGEST + 512
        head = tar_bytes(self.members)[:end - 1024] + ustar_header(b"evidence/attachments/huge", b"0", huge)
        pieces = [compressor.compress(head)]
        zeros = bytes(1024 * 1024)
        for _ in range(huge // len(zeros) + 1):
            pieces.append(compressor.compress(zeros))
        pieces.append(compressor.flush())
        cases = [
            ("tar padded to a second record", good_tar + bytes(10240), [INVALID]),
            ("tar.gz padded to a second record", gzip_of(good_tar + bytes(10240)), [INVALID]),
            ("tar.gz padded with 64 MiB of zeros", gzip_of(good_tar + bytes(64 * 1024 * 1024), level=1), [INVALID]),
            ("tar.gz inflating past the largest bundle", b"".join(pieces), [INVALID + ": attachments/huge"]),
            ("tar ending with its end blocks", good_tar[:end], []),
            ("tar.gz ending with its end blocks", gzip_of(good_tar[:end]), []),
        ]
        self.check(cases)

    def test_names_that_no_file_system_holds(self):
        # The manifest lists a file and a file below it, signed; the archive holds both.
        bundle = bundles.make_bundle(self.base, key=self.key, name="nested", attachments={"a/b": b"below\n"})
        bundles.rewrite_manifest(bundle, self.key, lambda manifest: manifest["files"].insert(
            0, {"path": "attachments/a", "size": 2, "sha256": hashlib.sha256(b"a\n").hexdigest()}))
        nested = entries(bundle, "nested") + [Entry("nested/attachments/a", data=b"a\n")]
        nested = [m for m in nested if m.name != "nested/attachments/a" or m.kind == "file"]
        folded = bundles.make_bundle(self.base, key=self.key, name="folded", attachments={"notes.txt": b"n\n"})
        bundles.rewrite_manifest(folded, self.key, lambda manifest: manifest["files"].insert(
            0, {"path": "attachments/Notes.txt", "size": 2, "sha256": hashlib.sha256(b"N\n").hexdigest()}))
        folded_members = entries(folded, "folded") + [Entry("folded/attachments/Notes.txt", data=b"N\n")]
        self.assertEqual(verifier.verify_bundle(bundle, self.trusted), [EXTRA])
        (folded / "attachments" / "Notes.txt").write_bytes(b"N\n")
        self.assertEqual(verifier.verify_bundle(folded, self.trusted), [DUPLICATE])
        self.check([
            ("zip: a file and a file below it", zip_of(nested), [EXTRA]),
            ("tar: a file and a file below it", tar_bytes(nested), [EXTRA]),
            ("zip: names equal but for letter case", zip_of(folded_members), [DUPLICATE]),
            ("tar.gz: names equal but for letter case", tar_bytes(folded_members, compressed=True), [DUPLICATE]),
        ])

    def test_format_tables_read_what_the_standard_library_writes(self):
        output = io.BytesIO()
        with zipfile.ZipFile(output, "w") as archive:
            info = zipfile.ZipInfo("dir/name.txt", date_time=(2001, 2, 3, 4, 5, 6))
            info.external_attr, info.extra, info.create_system = 0o100640 << 16, block(0x5455, b"\x01" + bytes(4)), 3
            archive.writestr(info, b"content", zipfile.ZIP_DEFLATED)
        data = output.getvalue()
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            written = archive.getinfo("dir/name.txt")
        local = verifier._ZIP_LOCAL_RECORD.read(data)
        end = verifier._ZIP_END_RECORD.read(data, len(data) - verifier._ZIP_END_RECORD.size)
        central = verifier._ZIP_CENTRAL_RECORD.read(data, end.offset)
        self.assertEqual((local.signature, central.signature, end.signature),
                         (verifier._ZIP_LOCAL, verifier._ZIP_CENTRAL, verifier._ZIP_END))
        self.assertEqual((local.method, local.crc, local.packed, local.size, local.name_length, local.extra_length),
                         (8, written.CRC, written.compress_size, 7, 12, len(info.extra)))
        directory_length = len(data) - end.offset - verifier._ZIP_END_RECORD.size
        self.assertEqual((central.made_by >> 8, central.attributes, central.crc, central.offset, end.entries,
                          end.length), (3, 0o100640 << 16, written.CRC, 0, 1, directory_length))
        self.assertEqual(data[verifier._ZIP_LOCAL_RECORD.span("crc")], struct.pack("<L", written.CRC))
        header = tarfile.TarInfo("p" * 120 + "/name.txt")
        header.size, header.uname, header.mode, header.linkname = 1234, "owner", 0o640, "target"
        raw = header.tobuf(tarfile.USTAR_FORMAT)
        self.assertEqual([raw[FIELDS[field]].rstrip(b"\0") for field in ("name", "prefix", "uname", "linkname")],
                         [b"name.txt", b"p" * 120, b"owner", b"target"])
        self.assertEqual((verifier._tar_number(raw[FIELDS["size"]]), raw[FIELDS["mode"]], raw[FIELDS["magic"]]),
                         (1234, b"0000640\0", b"ustar\x0000"))
        self.assertEqual(verifier._tar_header(raw), (b"p" * 120 + b"/name.txt", b"0", 1234, b"target"))


if __name__ == "__main__":
    unittest.main()
