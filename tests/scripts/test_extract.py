# SPDX-License-Identifier: Apache-2.0
"""--extract DIR: a bundle that verifies is written into the new directory DIR, exactly as signed; every
other run leaves nothing, neither DIR nor the staging directory beside it."""

import errno
import json
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import types
import unittest
import zipfile
from unittest import mock

import bundles
import json_schemas
from test_archives import entries, replaced, tar_bytes, zip_bytes, zip_patched

verifier = bundles.verifier()
SCRIPT = bundles.VERIFIER_PATH
PYTHON = os.environ.get("GRINDLEWICK_PYTHON") or os.path.realpath(sys.executable)
SUPPORT = pathlib.Path(bundles.__file__).resolve().parent
POSIX = os.name == "posix"

VERIFIED = [
    "VERIFIED: Ed25519 signature, exact inventory, file hashes and report anchors.",
    "Report assertion/dependency semantics and execution truth are not established by this standalone verifier.",
]
BEGIN_LINE = b"-----BEGIN EC PRIVATE KEY-----"
STAGING = "grindlewick-extract-"
REPARSE = 0x400
ATTACHMENTS = {
    "a.txt": b"alpha\n", "empty": b"", "logs/run.txt": b"run log\n", "logs/deep/er/x.bin": bytes(range(256)) * 5,
    "z.bin": os.urandom(3 * 1024 * 1024 + 17),  # several pieces of the read buffer
}


def tree(path):
    """Every entry below path: a directory as None, a file as its bytes; a link or other entry as its kind."""
    found = {}
    for entry in sorted(pathlib.Path(path).rglob("*")):
        name = entry.relative_to(path).as_posix()
        mode = entry.lstat().st_mode
        if stat.S_ISDIR(mode):
            found[name] = None
        elif stat.S_ISREG(mode):
            found[name] = entry.read_bytes()
        else:
            found[name] = "special"
    return found


# Runs a stage of an extraction that sends the process a terminating signal; argv: support directory,
# stage, signal name, then the verifier's arguments.
INTERRUPTING = r"""
import os, signal, sys
sys.path.insert(0, sys.argv[1])
import bundles
verifier = bundles.verifier()
stage, number = sys.argv[2], getattr(signal, sys.argv[3])
calls = []

def interrupting(owner, name, after=False, on_call=1):
    original = getattr(owner, name)
    def wrapped(*args, **kwargs):
        calls.append(name)
        if not after and calls.count(name) == on_call:
            os.kill(os.getpid(), number)
        result = original(*args, **kwargs)
        if after and calls.count(name) == on_call:
            os.kill(os.getpid(), number)
        return result
    setattr(owner, name, wrapped)

if stage == "staging made":
    interrupting(verifier._Extraction, "_make_staging", after=True)
elif stage == "writing a listed file":
    interrupting(verifier._ExtractedFile, "write", on_call=5)
elif stage == "checking the bundle's key":
    interrupting(verifier, "_openssl", on_call=3)
elif stage == "reading the report":
    interrupting(verifier, "_report_anchors")
elif stage == "flushed, before the rename":
    interrupting(verifier._Extraction, "seal", after=True)
sys.exit(verifier.main(sys.argv[4:]))
"""


class ExtractFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory()
        cls.base = pathlib.Path(cls._dir.name).resolve()
        keys = cls.base / "keys"
        keys.mkdir()
        cls.key, cls.trusted = bundles.make_key(keys, "signer")
        cls.other_key, cls.other_public = bundles.make_key(keys, "other")
        cls.bundle = bundles.make_bundle(cls.base, key=cls.key, name="evidence", attachments=ATTACHMENTS)
        cls.signed = tree(cls.bundle)
        cls.members = entries(cls.bundle)
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def place(self):
        """A new empty directory to receive DIR, so that whatever a run leaves there shows."""
        type(self).counter += 1
        place = self.base / "place{}".format(self.counter)
        place.mkdir()
        return place

    def copy(self):
        """A copy of the signed bundle directory, to break."""
        type(self).counter += 1
        target = self.base / "copy{}".format(self.counter)
        shutil.copytree(self.bundle, target)
        return target

    def archive(self, data, suffix):
        type(self).counter += 1
        path = self.base / "archive{}{}".format(self.counter, suffix)
        path.write_bytes(data)
        return path

    def extract(self, bundle, target, *options, key=None):
        """Run the verifier in process with --extract target; return (status, out, err)."""
        return bundles.run_main(verifier, ["--extract", str(target), "--public-key", str(key or self.trusted),
                                           *options, "--", str(bundle)])

    def forms(self):
        """The signed bundle in every form: (label, path)."""
        return [
            ("directory", self.bundle),
            ("zip, deflated", self.archive(zip_bytes(self.members), ".zip")),
            ("zip, stored, at the root", self.archive(zip_bytes(entries(self.bundle, ""), zipfile.ZIP_STORED),
                                                      ".zip")),
            ("tar", self.archive(tar_bytes(self.members), ".tar")),
            ("tar.gz, members in reverse order", self.archive(tar_bytes(self.members[::-1], compressed=True),
                                                              ".tar.gz")),
        ]


class ExtractTest(ExtractFixture):
    def test_every_form_extracts_exactly_the_signed_bundle(self):
        before = os.umask(0o027)
        try:
            for label, bundle in self.forms():
                with self.subTest(label):
                    place = self.place()
                    target = place / "received"
                    self.assertEqual(self.extract(bundle, target),
                                     (0, "\n".join(VERIFIED + ["EXTRACTED: " + str(target)]) + "\n", ""))
                    self.assertEqual(tree(target), self.signed)
                    self.assertEqual(os.listdir(place), ["received"])
                    for path in [target, *target.rglob("*")]:
                        expected = 0o750 if path.is_dir() else 0o640
                        self.assertEqual(stat.S_IMODE(path.lstat().st_mode), expected, path)
        finally:
            os.umask(before)

    def test_json_names_the_directory_and_validates(self):
        place = self.place()
        status, out, err = self.extract(self.bundle, place / "received", "--json")
        verdict = json.loads(out)
        self.assertEqual((status, err, verdict["extracted"]), (0, "", str(place / "received")))
        plain = json.loads(bundles.run_main(verifier, ["--json", "--public-key", str(self.trusted),
                                                       str(self.bundle)])[1])
        self.assertEqual(dict(verdict, extracted=None), dict(plain, extracted=None))
        failed = self.extract(self.archive(b"\x1f\x8b\x08", ".tar.gz"), place / "other", "--json")[1]
        self.assertNotIn("extracted", json.loads(failed))
        if json_schemas.validating_interpreter() is None:
            self.skipTest(json_schemas.MISSING)
        self.assertEqual(json_schemas.schema_errors(json_schemas.VERDICT_SCHEMA, [out, failed]), [[], []])

    def test_each_file_is_read_once(self):
        opened = []
        original = verifier._open_regular

        def counting(path, limit, *rest):
            opened.append(pathlib.Path(path).name)
            return original(path, limit, *rest)

        counts = []
        for options in ([], ["--extract", str(self.place() / "received")]):
            opened.clear()
            with mock.patch.object(verifier, "_open_regular", counting):
                status = bundles.run_main(verifier, [*options, "--public-key", str(self.trusted),
                                                     str(self.bundle)])[0]
            counts.append((status, sorted(opened)))
        self.assertEqual(counts[0][0], 0)  # verified, every file opened as the run opens it
        self.assertEqual(counts[0], counts[1])

    def test_staging_is_owner_only_and_nothing_comes_before_the_signature(self):
        place = self.place()
        seen = {}
        signature = verifier._signature
        anchors = verifier._report_anchors

        def at_signature(*args):
            seen["before the signature"] = os.listdir(place)
            return signature(*args)

        def at_report(*args):
            (staging,) = os.listdir(place)
            seen["staging"] = staging
            seen["modes"] = {path.relative_to(place / staging).as_posix(): stat.S_IMODE(path.lstat().st_mode)
                             for path in [place / staging, *(place / staging).rglob("*")]}
            return anchors(*args)

        with mock.patch.object(verifier, "_signature", at_signature), \
                mock.patch.object(verifier, "_report_anchors", at_report):
            self.assertEqual(self.extract(self.bundle, place / "received")[0], 0)
        self.assertEqual(seen["before the signature"], [])
        self.assertTrue(seen["staging"].startswith(STAGING), seen["staging"])
        # Owner-only, and so whatever lies in it; its directories too until their final modes.
        self.assertEqual({mode for name, mode in seen["modes"].items() if self.signed.get(name, 0) is None
                          or name == "."}, {0o700})
        self.assertEqual(set(seen["modes"]) - {"."}, set(self.signed))

    @unittest.skipUnless(POSIX and verifier._DESCRIPTORS, "directory descriptors as POSIX offers them")
    def test_a_parent_exchanged_for_a_link_after_the_check_is_not_followed(self):
        outer = self.place()
        place, moved, decoy = outer / "place", outer / "moved", outer / "decoy"
        place.mkdir()
        decoy.mkdir()
        signature = verifier._signature

        def exchange(*args):
            place.rename(moved)
            place.symlink_to(decoy)
            return signature(*args)

        with mock.patch.object(verifier, "_signature", exchange):
            self.assertEqual(self.extract(self.bundle, place / "received")[0], 0)
        self.assertEqual(os.listdir(decoy), [])
        self.assertEqual(tree(moved / "received"), self.signed)

    def test_tampered_bundles_leave_nothing(self):
        other_pem = self.other_public.read_bytes()
        a_txt = "evidence/attachments/a.txt"

        def write(name, content):
            def apply(bundle):
                (bundle / name).write_bytes(content)
            return apply

        def update(name, content):
            return lambda bundle: bundles.update_file(bundle, name, content, self.key)

        def resigned_by_other(bundle):
            bundles.rewrite_manifest(bundle, self.other_key, lambda m: None)

        good_gz = tar_bytes(self.members, compressed=True)
        # Faults found before, while and after the listed files are written.
        directories = [
            ("signature by another key", resigned_by_other),
            ("extra file", write("attachments/extra", b"x")),
            ("first attachment changed", write("attachments/a.txt", b"ALPHA\n")),
            ("last attachment changed", write("attachments/z.bin", b"z" * len(ATTACHMENTS["z.bin"]))),
            ("attachment lengthened", write("attachments/logs/run.txt", b"run log!\n")),
            ("private key in an attachment", update("attachments/a.txt", b"x " + BEGIN_LINE)),
            ("another key in public.pem", update("public.pem", other_pem)),
            ("report anchors differ", update("report.json", bundles.report_bytes(contract_sha256="00" * 32))),
        ]
        archives = [
            ("tar: a member changed, its length kept",
             tar_bytes(replaced(self.members, a_txt, data=b"omega\n")), ".tar"),
            ("zip: a CRC that disagrees with right bytes",
             zip_patched(zip_bytes(self.members), a_txt, local={14: ("<L", 1)}, central={16: ("<L", 1)}), ".zip"),
            ("tar.gz: a trailer whose CRC lies, found after every member was written",
             good_gz[:-8] + bytes([good_gz[-8] ^ 1]) + good_gz[-7:], ".tar.gz"),
            ("tar.gz: cut in half", good_gz[:len(good_gz) // 2], ".tar.gz"),
        ]
        cases = [(label, damage, None) for label, damage in directories]
        cases += [(label, None, self.archive(data, suffix)) for label, data, suffix in archives]
        for label, damage, bundle in cases:
            with self.subTest(label):
                if bundle is None:
                    bundle = self.copy()
                    damage(bundle)
                expected = bundles.run_main(verifier, ["--public-key", str(self.trusted), str(bundle)])
                self.assertEqual(expected[0], 1)
                place = self.place()
                self.assertEqual(self.extract(bundle, place / "received"), expected)
                self.assertEqual(os.listdir(place), [])

    def test_extraction_directory_refused_before_the_bundle_is_read(self):
        place = self.place()
        (place / "file").write_bytes(b"x")
        (place / "empty").mkdir()
        (place / "full").mkdir()
        (place / "full" / "x").write_bytes(b"x")
        (place / "link").symlink_to(place / "absent")
        (place / "to-place").symlink_to(place)
        bundle = self.copy()
        caseless = bundle.with_name(bundle.name.upper())
        exists = "extraction directory already exists: "
        inside = "extraction directory must lie outside the bundle: "
        cases = [
            ("an existing file", place / "file", exists + str(place / "file")),
            ("an empty directory", place / "empty", exists + str(place / "empty")),
            ("a directory with a file", place / "full", exists + str(place / "full")),
            ("a link to nothing", place / "link", "symlinks are not accepted: " + str(place / "link")),
            ("a parent that is a link", place / "to-place" / "new",
             "symlinks are not accepted: " + str(place / "to-place" / "new")),
            ("a parent that does not exist", place / "absent" / "new",
             "[Errno 2] No such file or directory: '{}'".format(place / "absent")),
            ("a parent that is a file", place / "file" / "new",
             "[Errno 20] Not a directory: '{}'".format(place / "file" / "new")),
            ("inside the bundle", bundle / "attachments" / "new", inside + str(bundle / "attachments" / "new")),
            ("the bundle itself", bundle, inside + str(bundle)),
            ("inside by case", caseless / "new", inside + str(caseless / "new")),
            ("inside through '..'", place / ".." / bundle.name / "new",
             inside + str(place / ".." / bundle.name / "new")),
            ("a name that ends in '..'", place / "empty" / "..", exists + str(place / "empty" / "..")),
            ("a name shown escaped", place / "a\x1b[2Jb\\",
             None),  # does not exist: extracted, its line escaped
        ]
        for label, target, message in cases:
            with self.subTest(label):
                before = tree(place)
                if message is None:
                    status, out, err = self.extract(bundle, target)
                    self.assertEqual((status, out.splitlines()[-1], err),
                                     (0, "EXTRACTED: " + str(place) + "/a\\x1b[2Jb\\\\", ""))
                    shutil.rmtree(target)
                    continue
                with mock.patch.object(verifier, "_open_bundle", side_effect=AssertionError("bundle opened")):
                    for options in ([], ["--json"]):
                        self.assertEqual(self.extract(bundle, target, *options), (2, "", message + "\n"))
                self.assertEqual(tree(place), before)
                self.assertEqual(tree(bundle), self.signed)

    def test_what_appears_at_the_directory_meanwhile_is_never_replaced(self):
        def directory_with_a_file(path):
            path.mkdir()
            (path / "theirs").write_bytes(b"theirs")

        cases = [
            ("a file", lambda path: path.write_bytes(b"theirs"), errno.ENOTDIR),
            ("a directory with a file", directory_with_a_file, errno.ENOTEMPTY),
            ("a link to a directory", lambda path: path.symlink_to(self.base), errno.ENOTDIR),
            ("a link to nothing", lambda path: path.symlink_to("absent"), errno.ENOTDIR),
            ("an empty directory: nothing lost, it may be replaced", lambda path: path.mkdir(), None),
        ]
        anchors = verifier._report_anchors
        for label, competitor, code in cases:
            for form, bundle in self.forms()[::2]:
                with self.subTest(label, form=form):
                    place = self.place()
                    target = place / "received"

                    def meanwhile(*args):
                        competitor(target)
                        return anchors(*args)

                    theirs = None
                    with mock.patch.object(verifier, "_report_anchors", meanwhile):
                        outcome = self.extract(bundle, target)
                        if code is not None:
                            theirs = tree(place)
                    if code is None:
                        self.assertEqual(outcome[0], 0)
                        self.assertEqual(tree(target), self.signed)
                        continue
                    self.assertEqual(outcome, (2, "", "[Errno {}] {}: '{}'\n".format(
                        code, os.strerror(code), target)))
                    self.assertEqual(os.listdir(place), ["received"])
                    self.assertEqual(tree(place), theirs)

    def test_a_full_disk_leaves_nothing(self):
        real_write, real_fsync = os.write, os.fsync
        full = OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

        def write_failing_after(limit):
            written = [0]

            def write(descriptor, data):
                if written[0] + len(data) > limit:
                    raise full
                written[0] += len(data)
                return real_write(descriptor, data)
            return write

        def fsync_failing(count):
            calls = [0]

            def fsync(descriptor):
                calls[0] += 1
                if calls[0] >= count:
                    raise full
                return real_fsync(descriptor)
            return fsync

        cases = [
            ("manifest.json", "write", write_failing_after(0)),
            ("inside the large attachment", "write", write_failing_after(2 * 1024 * 1024)),
            ("flushing the first files", "fsync", fsync_failing(3)),
            ("flushing the last files or the directories", "fsync", fsync_failing(len(self.signed) - 3)),
        ]
        for label, name, fault in cases:
            for form, bundle in self.forms()[::2]:
                with self.subTest(label, form=form):
                    place = self.place()
                    with mock.patch.object(verifier.os, name, fault):
                        outcome = self.extract(bundle, place / "received")
                    self.assertEqual(outcome, (2, "", "[Errno 28] No space left on device\n"))
                    self.assertEqual(os.listdir(place), [])

    @unittest.skipUnless(sys.platform.startswith("linux") and shutil.which("mount"), "tmpfs mounts")
    def test_a_small_file_system_that_fills_up(self):
        place = self.place()
        shell = ('mount -t tmpfs -o size=1m tmpfs "$0" || exit 77; "$@"; status=$?; ls -A "$0"; '
                 'umount "$0"; exit $status')
        command = [PYTHON, "-B", str(SCRIPT), "--extract", str(place / "received"), "--public-key",
                   str(self.trusted), "--", str(self.bundle)]
        environment = dict(os.environ, PATH=os.path.dirname(bundles.openssl()) + os.pathsep + os.environ["PATH"])
        for prefix in (["unshare", "--user", "--map-root-user", "--mount"], []):
            if prefix and not shutil.which(prefix[0]):
                continue
            if not prefix and os.geteuid() != 0:
                continue
            run = subprocess.run(prefix + ["sh", "-c", shell, str(place)] + command, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, timeout=120)
            if run.returncode != 77:
                break
        else:
            self.skipTest("no tmpfs can be mounted here")
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (2, b"", b"[Errno 28] No space left on device\n"))
        self.assertEqual(os.listdir(place), [])

    @unittest.skipUnless(POSIX, "POSIX signals")
    def test_an_interruption_at_each_stage_leaves_nothing(self):
        stages = ["staging made", "writing a listed file", "checking the bundle's key", "reading the report",
                  "flushed, before the rename"]
        names = ["SIGINT", "SIGTERM", "SIGHUP"]
        for index, stage in enumerate(stages):
            for form, bundle in self.forms()[::2]:
                name = names[index % len(names)]
                with self.subTest(stage, form=form, signal=name):
                    place = self.place()
                    run = subprocess.run(
                        [PYTHON, "-B", "-c", INTERRUPTING, str(SUPPORT), stage, name, "--extract",
                         str(place / "received"), "--public-key", str(self.trusted), "--", str(bundle)],
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (-getattr(signal, name), b"", b""))
                    self.assertEqual(os.listdir(place), [])


class PathFallbackTest(ExtractFixture):
    """Where the system has no descriptor calls (Windows), by path, each step looked at first: shown here
    with the descriptor calls turned off and Windows file attributes presented by the status calls."""

    def with_attributes(self, marked):
        """An lstat that presents the reparse point attribute on the paths for which marked(path) is true."""
        real = os.lstat

        def lstat(path, *args, **kwargs):
            status = real(path, *args, **kwargs)
            fields = {field: getattr(status, field) for field in dir(status) if field.startswith("st_")}
            fields["st_file_attributes"] = REPARSE if marked(pathlib.Path(path)) else 0
            return types.SimpleNamespace(**fields)
        return lstat

    def test_by_path(self):
        def staging_directory(name):
            return lambda path: path.parent.name.startswith(STAGING) and path.name == name

        cases = [
            ("nothing marked", lambda path: False, None),
            ("a directory made in the staging directory", staging_directory("attachments"),
             "reparse points are not accepted"),
            ("the staging directory itself", lambda path: path.name.startswith(STAGING),
             "reparse points are not accepted"),
        ]
        for label, marked, message in cases:
            for form, bundle in self.forms()[::2]:
                with self.subTest(label, form=form):
                    place = self.place()
                    with mock.patch.object(verifier, "_DESCRIPTORS", False), \
                            mock.patch.object(verifier.os, "lstat", self.with_attributes(marked)):
                        outcome = self.extract(bundle, place / "received")
                    if message is None:
                        self.assertEqual(outcome[0], 0)
                        self.assertEqual(tree(place / "received"), self.signed)
                    else:
                        self.assertEqual(outcome, (2, "", message + "\n"))
                        self.assertEqual(os.listdir(place), [])

    def test_competitor_by_path(self):
        place = self.place()
        target = place / "received"
        anchors = verifier._report_anchors

        def meanwhile(*args):
            target.write_bytes(b"theirs")
            return anchors(*args)

        with mock.patch.object(verifier, "_DESCRIPTORS", False), \
                mock.patch.object(verifier, "_report_anchors", meanwhile):
            status, out, err = self.extract(self.bundle, target)
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.endswith(": '{}'\n".format(target)), err)
        self.assertEqual(os.listdir(place), ["received"])
        self.assertEqual(target.read_bytes(), b"theirs")


class LauncherTest(ExtractFixture):
    def test_script_by_itself_and_launcher(self):
        bundle = self.archive(tar_bytes(self.members, compressed=True), ".tar.gz")
        environment = dict(os.environ, PATH=os.path.dirname(bundles.openssl()) + os.pathsep + os.environ["PATH"])
        runs = [("script", [PYTHON, "-B", str(SCRIPT)], environment)]
        launcher = os.environ.get("GRINDLEWICK_LAUNCHER")
        if launcher:
            runs.append(("launcher", [launcher], dict(os.environ, GRINDLEWICK_PYTHON=PYTHON,
                                                      GRINDLEWICK_OPENSSL=bundles.openssl())))
        for label, command, env in runs:
            with self.subTest(label):
                place = self.place()
                run = subprocess.run(command + ["--extract", str(place / "evidence"), "--public-key",
                                                str(self.trusted), "--", str(bundle)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, timeout=120)
                self.assertEqual((run.returncode, run.stdout.decode(), run.stderr),
                                 (0, "\n".join(VERIFIED + ["EXTRACTED: " + str(place / "evidence")]) + "\n", b""))
                self.assertEqual(tree(place / "evidence"), self.signed)


if __name__ == "__main__":
    unittest.main()
