# SPDX-License-Identifier: Apache-2.0
"""The producer's archive output: a .zip, .tar or .tar.gz OUTPUT holds the bundle below one top-level
directory, in a fixed order with fixed modes, owners and times, the same bytes on every run."""

import io
import json
import os
import stat
import subprocess
import tarfile
import time
import unittest
import zipfile
from unittest import mock

import bundles
from test_make_bundle import PYTHON, ProducerTestCase

FORMATS = ("zip", "tar", "tar.gz")
FIXED_DATE = 315532800  # 1980-01-01 00:00:00 UTC
LAST_ZIP_DATE = 4354819198  # 2107-12-31 23:59:58 UTC
LONG_NAME = "/".join(["d" * 60] * 4) + "/" + "n" * 200  # 445 characters below attachments/
ATTACHMENTS = {"a.txt": b"a\n", "a-b": b"", "logs/2026/run.txt": b"run ok\n" * 100, LONG_NAME: b"long\n",
               "logs/z.bin": bytes(range(256)) * 40}
ORDER = [
    "", "manifest.json", "signature.base64", "public.pem", "report.json", "attachments/",
    "attachments/a-b", "attachments/a.txt", "attachments/" + LONG_NAME.rsplit("/", 4)[0] + "/",
    *["attachments/" + "/".join(LONG_NAME.split("/")[:end]) + "/" for end in range(2, 5)],
    "attachments/" + LONG_NAME, "attachments/logs/", "attachments/logs/2026/", "attachments/logs/2026/run.txt",
    "attachments/logs/z.bin",
]


def members(path, kind):
    """Return [(name, is a directory, mode, uid, gid, owner names, time)] in archive order, read with the
    standard library."""
    if kind == "zip":
        with zipfile.ZipFile(path) as archive:
            return [(info.filename, info.is_dir(), info.external_attr >> 16, 0, 0, ("", ""),
                     info.date_time) for info in archive.infolist()]
    with tarfile.open(path, "r:gz" if kind == "tar.gz" else "r:") as archive:
        return [(info.name + ("/" if info.isdir() else ""), info.isdir(), info.mode | (
            stat.S_IFDIR if info.isdir() else stat.S_IFREG if info.isreg() else 0), info.uid, info.gid,
            (info.uname, info.gname), info.mtime) for info in archive.getmembers()]


class ArchiveOutputTest(ProducerTestCase):

    def make(self, name, attachments=None, environment=None):
        """Make the archive name in the test directory, SOURCE_DATE_EPOCH only as given; return its path."""
        variables = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
        variables.update(environment or {})
        with mock.patch.dict(os.environ, variables, clear=True):
            return bundles.make_bundle(self.dir, key=self.private, name=name,
                                       attachments=ATTACHMENTS if attachments is None else attachments)

    def assertArchiveVerifies(self, archive, kind, top):
        """Extracted into a new directory, the archive is the bundle the verifier accepts."""
        target = self.dir / ("extracted-" + archive.name)
        target.mkdir()
        if kind == "zip":
            with zipfile.ZipFile(archive) as opened:
                opened.extractall(target)
        else:
            with tarfile.open(archive) as opened:
                # The strict filter where the interpreter has one; the archive needs nothing it forbids.
                opened.extractall(target, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
        self.assertEqual(os.listdir(target), [top])
        self.assertVerifies(target / top)

    def test_each_format_holds_the_bundle_below_its_name_in_a_fixed_order(self):
        for kind in FORMATS:
            with self.subTest(kind=kind):
                archive = self.make("evidence-1." + kind)
                self.assertTrue(stat.S_ISREG(archive.lstat().st_mode))
                listed = members(archive, kind)
                self.assertEqual([name for name, *_rest in listed], ["evidence-1/" + name for name in ORDER])
                for name, is_directory, mode, uid, gid, owners, moment in listed:
                    self.assertEqual(mode, (stat.S_IFDIR | 0o755) if is_directory else (stat.S_IFREG | 0o644), name)
                    self.assertEqual((uid, gid, owners), (0, 0, ("", "")), name)
                    self.assertEqual(moment, (1980, 1, 1, 0, 0, 0) if kind == "zip" else FIXED_DATE, name)
                self.assertVerifies(archive)
                self.assertArchiveVerifies(archive, kind, "evidence-1")
                self.assertEqual(os.listdir(self.temp), [])

    def test_format_details_that_keep_the_bytes_fixed(self):
        with zipfile.ZipFile(self.make("z.zip")) as archive:
            for info in archive.infolist():
                self.assertEqual((info.create_system, info.extra, info.flag_bits & 0x08), (3, b"", 0), info.filename)
                self.assertEqual(info.compress_type, zipfile.ZIP_STORED if info.is_dir() else zipfile.ZIP_DEFLATED)
        raw = self.make("t.tar").read_bytes()
        self.assertEqual(len(raw) % 10240, 0)
        with tarfile.open(self.dir / "t.tar") as archive:
            self.assertEqual([info.name for info in archive.getmembers() if info.pax_headers],
                             ["t/attachments/" + LONG_NAME.rsplit("/", 1)[0], "t/attachments/" + LONG_NAME])
            self.assertEqual({info.type for info in archive.getmembers()}, {tarfile.DIRTYPE, tarfile.REGTYPE})
        gzipped = self.make("g.tar.gz").read_bytes()
        # No name, no time, the system "unknown", and the tar inside is the one the .tar form holds.
        self.assertEqual(gzipped[:10], b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff")
        self.assertEqual(subprocess.run(["gzip", "-dc"], input=gzipped, capture_output=True, check=True).stdout,
                         self.make("g.tar").read_bytes())

    def test_the_same_inputs_give_the_same_bytes(self):
        for kind in FORMATS:
            for environment in (None, {"SOURCE_DATE_EPOCH": "1700000000"}):
                with self.subTest(kind=kind, environment=environment):
                    made = []
                    for run in ("first", "second"):
                        place = self.dir / f"{run}-{kind}-{environment is None}"
                        place.mkdir()
                        made.append(self.make(f"{place.name}/evidence.{kind}", environment=environment).read_bytes())
                    self.assertEqual(made[0], made[1])

    def test_source_date_epoch_sets_every_time(self):
        for kind in FORMATS:
            for epoch in (1700000001, 0, 8589934591):
                with self.subTest(kind=kind, epoch=epoch):
                    archive = self.make(f"e{epoch}.{kind}", environment={"SOURCE_DATE_EPOCH": str(epoch)})
                    if kind == "zip":  # two-second steps, from 1980 to 2107
                        moment = time.gmtime(min(max(epoch, FIXED_DATE), LAST_ZIP_DATE))
                        wanted = tuple(moment[:5]) + (moment.tm_sec // 2 * 2,)
                    else:
                        wanted = epoch
                    self.assertEqual({item[-1] for item in members(archive, kind)}, {wanted})

    def test_refusals_leave_nothing_behind(self):
        existing = self.file("taken.zip", b"keep")
        cases = [
            # (output name, environment, attachments, message start)
            ("a b.zip", None, None, "unsafe archive top-level directory name: 'a b'"),
            (".tar", None, None, "unsafe archive top-level directory name: ''"),
            ("-x.tar.gz", None, None, "unsafe archive top-level directory name: '-x'"),
            ("nul.zip", None, None, "unsafe archive top-level directory name: 'nul'"),
            ("x..tar", None, None, "unsafe archive top-level directory name: 'x.'"),
            ("ok.zip", {"SOURCE_DATE_EPOCH": "-1"}, None, "SOURCE_DATE_EPOCH must be a whole number"),
            ("ok.tar", {"SOURCE_DATE_EPOCH": "1e9"}, None, "SOURCE_DATE_EPOCH must be a whole number"),
            ("ok.tar", {"SOURCE_DATE_EPOCH": "8589934592"}, None, "SOURCE_DATE_EPOCH must be a whole number"),
            ("ok.tar.gz", None, {"../x": b""}, "unsafe bundle file path"),
            ("ok.zip", None, {"k": b"-----BEGIN PRIVATE KEY-----"}, "attachments/k holds a private key"),
            ("taken.zip", None, None, "output archive already exists: "),
        ]
        for name, environment, attachments, message in cases:
            with self.subTest(name=name, message=message):
                before = sorted(os.listdir(self.dir))
                with self.assertRaises(ValueError) as caught:
                    self.make(name, attachments, environment)
                self.assertTrue(str(caught.exception).startswith(message), caught.exception)
                self.assertEqual(sorted(os.listdir(self.dir)), before)
                self.assertEqual(os.listdir(self.temp), [])
        self.assertEqual(existing.read_bytes(), b"keep")

    def test_a_file_that_appears_at_the_output_while_writing_is_kept(self):
        output = self.dir / "late.tar"
        real = self.producer.write_archive

        def write_then_plant(*arguments):
            real(*arguments)
            output.write_bytes(b"someone else's")

        with mock.patch.object(self.producer, "write_archive", write_then_plant):
            with self.assertRaisesRegex(ValueError, "^output archive already exists: "):
                self.make("late.tar")
        self.assertEqual(output.read_bytes(), b"someone else's")
        self.assertEqual(os.listdir(self.temp), [])
        self.assertEqual(sorted(name for name in os.listdir(self.dir) if name.startswith("grindlewick-")), [])

    def test_an_archive_the_verifier_refuses_or_an_interruption_leaves_nothing(self):
        real = self.producer.write_archive

        def write_then_change(bundle, handle, kind, *arguments):
            # One byte of report.json's content, as stored or as deflated, changed on its way out.
            made = io.BytesIO()
            real(bundle, made, kind, *arguments)
            raw = bytearray(made.getvalue())
            name = raw.index(b"/report.json")
            # A ZIP member's data follows its name; a tar member's, the block that holds its name.
            data = name + len(b"/report.json") if kind == "zip" else name - name % 512 + 512
            raw[data + 5] ^= 1
            handle.write(bytes(raw))

        interrupted = self.producer._verifier()._Interrupted
        cases = [
            ("tar", mock.patch.object(self.producer, "write_archive", write_then_change), ValueError),
            ("zip", mock.patch.object(self.producer, "write_archive", write_then_change), ValueError),
            ("tar.gz", mock.patch.object(self.producer, "_check_with_verifier", side_effect=interrupted), interrupted),
            ("zip", mock.patch.object(self.producer, "_check_with_verifier", side_effect=KeyboardInterrupt),
             KeyboardInterrupt),
        ]
        for kind, patch, failure in cases:
            with self.subTest(kind=kind, failure=failure.__name__):
                with patch, self.assertRaises(failure) as caught:
                    self.make("checked." + kind)
                if failure is ValueError:
                    self.assertTrue(str(caught.exception).startswith("the bundle would not verify: "), caught.exception)
                self.assertFalse((self.dir / ("checked." + kind)).exists())
                self.assertEqual(os.listdir(self.temp), [])
                self.assertEqual(sorted(name for name in os.listdir(self.dir) if name.startswith("grindlewick-")), [])

    def test_command_line_reports_the_archive(self):
        report = self.file("report.json", bundles.report_bytes())
        self.file("run.txt", b"run ok\n")
        environment = dict(os.environ, GRINDLEWICK_OPENSSL=bundles.openssl())
        made = subprocess.run(
            [PYTHON, "-B", str(bundles.PRODUCER_PATH), "--json", "--private-key", str(self.private),
             "--report", str(report), "--attach", "logs/run.txt=run.txt", "out.tar.gz"],
            capture_output=True, text=True, env=environment, cwd=self.dir, timeout=60)
        self.assertEqual((made.returncode, made.stderr), (0, ""))
        self.assertEqual(json.loads(made.stdout)["written"], str((self.dir / "out.tar.gz").absolute()))
        self.assertEqual(sorted(os.listdir(self.dir)), ["out.tar.gz", "report.json", "run.txt", "temp"])
        self.assertVerifies(self.dir / "out.tar.gz")
        self.assertArchiveVerifies(self.dir / "out.tar.gz", "tar.gz", "out")

    def test_other_names_still_make_a_directory(self):
        for name in ("bundle.ZIP", "bundle.tgz", "bundle.gz", "bundle.zip.d"):
            with self.subTest(name=name):
                made = self.make(name, attachments={})
                self.assertTrue(made.is_dir())
                self.assertVerifies(made)


if __name__ == "__main__":
    unittest.main()
