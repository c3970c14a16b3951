# SPDX-License-Identifier: Apache-2.0
"""What a refusal tells the recipient: the entry at fault, the check that failed, and with --explain every
difference, for a bundle as a directory, a .zip and a .tar.gz, tampered with as bundles are in practice."""

import hashlib
import io
import json
import lzma
import os
import pathlib
import re
import shutil
import stat
import tarfile
import tempfile
import unittest
import zipfile

import bundles
import json_schemas

verifier = bundles.verifier()
POSIX = os.name == "posix"
FORMS = ("directory", "zip", "tar.gz")
TOP = "evidence"
NOT_A_BUNDLE = "bundle is neither a directory nor a supported archive (.zip, ustar/pax/GNU .tar, .tar.gz)"
MISMATCH = "bundle file size or hash mismatch: "
EXTRA = "missing or extra bundle files: extra "
MISSING = "missing or extra bundle files: missing "
VERIFIED_SIGNATURE = "manifest signature: verified"
NOT_VERIFYING = "manifest signature: does not verify under the trusted key"
# Names a terminal must not take as they are, each with the text a message shows for it.
ODD_NAMES = [
    ("an escape", "es\x1bc", "es\\x1bc"),
    ("a right-to-left override", "rtl\u202etxt.exe", "rtl\\u202etxt.exe"),
    ("a backslash", "back\\slash", "back\\\\slash"),
    ("a line feed", "new\nline", "new\\nline"),
    ("a byte that is not UTF-8", os.fsdecode(b"caf\xff"), "caf\\udcff"),
]


def terminal(name):
    """A name as a line for a terminal shows it: cut to 256 characters, controls and backslashes escaped."""
    if len(name) > 256:
        name = name[:256] + "..."
    return "".join(character if character.isprintable() and character != "\\" else repr(character)[1:-1]
                   for character in name)


def pack(directory, kind, path, beside=(), name_of=lambda name: name):
    """Pack a bundle directory below the top-level directory TOP, links and pipes kept as members.

    beside: (name, data or None for a directory) members outside TOP, as a desktop archiver adds them."""
    entries = [(TOP, directory)]
    for folder, subfolders, files in os.walk(directory):
        subfolders.sort()
        for name in sorted(subfolders + files):
            full = pathlib.Path(folder, name)
            entries.append((TOP + "/" + full.relative_to(directory).as_posix(), full))
    entries.sort()
    if kind == "zip":
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
            for name, full in entries:
                mode = os.lstat(full).st_mode
                info = zipfile.ZipInfo(name_of(name) + ("/" if stat.S_ISDIR(mode) else ""), (1980, 1, 1, 0, 0, 0))
                info.create_system = 3
                info.external_attr = mode << 16 | (0x10 if stat.S_ISDIR(mode) else 0)
                data = os.readlink(full).encode() if stat.S_ISLNK(mode) else (
                    full.read_bytes() if stat.S_ISREG(mode) else b"")
                archive.writestr(info, data)
            for name, data in beside:
                info = zipfile.ZipInfo(name + ("/" if data is None else ""), (1980, 1, 1, 0, 0, 0))
                info.create_system = 3
                info.external_attr = (0o40755 if data is None else 0o100644) << 16
                archive.writestr(info, data or b"")
        return path
    with tarfile.open(path, "w:gz" if kind == "tar.gz" else "w", format=tarfile.PAX_FORMAT) as archive:
        for name, full in entries:
            info = archive.gettarinfo(str(full), name_of(name))
            info.mtime, info.uid, info.gid, info.uname, info.gname = 0, 0, 0, "", ""
            if info.isreg():
                with open(full, "rb") as handle:
                    archive.addfile(info, handle)
            else:
                archive.addfile(info)
        for name, data in beside:
            info = tarfile.TarInfo(name)
            info.type = tarfile.DIRTYPE if data is None else tarfile.REGTYPE
            info.mode = 0o755 if data is None else 0o644  # as a desktop archiver writes them
            info.size = len(data or b"")
            archive.addfile(info, io.BytesIO(data or b""))
    return path


class DiagnosticsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="grindlewick-diagnostics-")
        cls.base = pathlib.Path(cls._dir.name).resolve()
        keys = cls.base / "keys"
        keys.mkdir()
        cls.key, cls.trusted = bundles.make_key(keys, "signer")
        cls.other_key, cls.other_public = bundles.make_key(keys, "other")
        cls.signer_sha256 = bundles.key_fingerprint(cls.trusted)
        cls.other_sha256 = bundles.key_fingerprint(cls.other_public)
        cls.pristine = bundles.make_bundle(cls.base, key=cls.key, name="pristine", attachments={
            "capture.bin": bytes(range(64)), "logs/run.txt": b"run ok\n", "notes.md": b"# notes\n",
        })
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def fresh(self):
        """A copy of the bundle that verifies, in a directory of its own, named TOP."""
        type(self).counter += 1
        target = self.base / "case{}".format(self.counter) / TOP
        shutil.copytree(self.pristine, target)
        return target

    def form(self, root, kind, beside=(), name_of=lambda name: name):
        """The bundle at root as the form asked for: the directory itself or an archive of it."""
        if kind == "directory":
            return root
        return pack(root, kind, root.parent / ("bundle." + kind), beside, name_of)

    def runs(self, bundle, key=None):
        """Verify bundle four ways: text, --json, --explain and both; return the four (status, out, err)."""
        argv = [str(bundle), "--public-key", str(key or self.trusted)]
        return [bundles.run_main(verifier, argv + extra)
                for extra in ([], ["--json"], ["--explain"], ["--json", "--explain"])]

    def assertFailure(self, bundle, text, members, explain, key=None):
        """The text line, the JSON members and the explanation of one failed verification, all four ways."""
        plain, as_json, explained, both = self.runs(bundle, key)
        line = "FAILED: " + text + "\n" if isinstance(text, str) else None
        if line is None:  # a pattern, where a compressor decides which member a cut falls in
            self.assertRegex(plain[2], text)
            line = plain[2]
        self.assertEqual(plain, (1, "", line))
        status, out, err = as_json
        verdict = json.loads(out)
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(verdict, dict({"format": 1, "verified": False, "bundle": str(bundle),
                                        "failure": line[len("FAILED: "):-1]}, **members))
        self.assertEqual(explained, (1, "".join(shown + "\n" for shown in explain), line))
        status, out, err = both
        self.assertEqual((status, err), (1, ""))
        shown = json.loads(out)["explain"]
        self.assertEqual({key: value for key, value in json.loads(out).items() if key != "explain"}, verdict)
        signature = {VERIFIED_SIGNATURE: "verified", NOT_VERIFYING: "failed"}.get(explain[0], "not-checked")
        self.assertEqual(shown["signature"], signature)
        words = {word: kind for kind, word in verifier._DIFFERENCE_WORDS.items()}
        # JSON carries the names as they are; the lines, escaped for a terminal.
        self.assertEqual([(difference["kind"], terminal(difference["path"])) for difference in shown["differences"]],
                         [(words[line.split(": ", 1)[0]], line.split(": ", 1)[1]) for line in explain[1:]
                          if not line.startswith(("...", "explanation stopped"))])
        self.lines.extend([out, as_json[1]])

    def setUp(self):
        self.lines = []

    def tearDown(self):
        if not self.lines or json_schemas.validating_interpreter() is None:
            return
        for line, errors in zip(self.lines, json_schemas.schema_errors(json_schemas.VERDICT_SCHEMA, self.lines)):
            self.assertEqual(errors, [], line)

    def test_tamperings(self):
        def append(root):
            with open(root / "attachments/notes.md", "ab") as handle:
                handle.write(b"one more line\n")

        def same_size(root):
            (root / "attachments/capture.bin").write_bytes(bytes(range(64))[::-1])

        def extra(root):
            (root / "attachments/x.txt").write_bytes(b"slipped in\n")

        def missing(root):
            (root / "attachments/logs/run.txt").unlink()

        def renamed(root):
            (root / "attachments/notes.md").rename(root / "attachments/notes.txt")

        def desktop(root):
            (root / "attachments/.DS_Store").write_bytes(b"\0\0\0\1Bud1")

        def mac_folder(root):
            (root / "__MACOSX").mkdir()
            (root / "__MACOSX/._notes.md").write_bytes(b"\0\5\26\7")

        def link(root):
            (root / "attachments/capture.bin").unlink()
            (root / "attachments/capture.bin").symlink_to("notes.md")

        def fifo(root):
            os.mkfifo(root / "attachments/fifo")

        def three(root):
            append(root)
            extra(root)
            missing(root)

        def resigned(root):
            bundles.rewrite_manifest(root, self.other_key, lambda manifest: manifest["signer"].update(
                public_key_sha256=self.other_sha256))

        def listed(check, name, kind):
            """Expect a refusal that names name, and the explanation's one difference of kind."""
            return (check, {"check": check, "path": name}, [VERIFIED_SIGNATURE, kind + ": " + name])

        mismatch = listed("listed-file", "attachments/notes.md", "changed")
        cases = [
            ("a line appended", append, None, (MISMATCH + "attachments/notes.md",) + mismatch[1:]),
            ("a same-size change", same_size, None, (MISMATCH + "attachments/capture.bin",)
             + listed("listed-file", "attachments/capture.bin", "changed")[1:]),
            ("an extra file", extra, None, (EXTRA + "attachments/x.txt",)
             + listed("inventory", "attachments/x.txt", "extra")[1:]),
            ("a missing file", missing, None, (MISSING + "attachments/logs/run.txt",)
             + listed("inventory", "attachments/logs/run.txt", "missing")[1:]),
            ("a renamed file", renamed, None, (EXTRA + "attachments/notes.txt",
                                               {"check": "inventory", "path": "attachments/notes.txt"},
                                               [VERIFIED_SIGNATURE, "missing: attachments/notes.md",
                                                "extra: attachments/notes.txt"])),
            ("a .DS_Store", desktop, None, ("unsafe bundle file path: attachments/.DS_Store",)
             + listed("inventory", "attachments/.DS_Store", "unsafe name")[1:]),
            ("three faults at once", three, None, (EXTRA + "attachments/x.txt",
                                                   {"check": "inventory", "path": "attachments/x.txt"},
                                                   [VERIFIED_SIGNATURE, "missing: attachments/logs/run.txt",
                                                    "changed: attachments/notes.md", "extra: attachments/x.txt"])),
            ("re-signed by another key", resigned, None, (
                "trusted public key fingerprint mismatch: the manifest names {}, the trusted key is {}".format(
                    self.other_sha256, self.signer_sha256),
                {"check": "signer", "signer_sha256": self.other_sha256, "trusted_sha256": self.signer_sha256},
                [NOT_VERIFYING])),
            ("the wrong trusted key", lambda root: None, self.other_public, (
                "trusted public key fingerprint mismatch: the manifest names {}, the trusted key is {}".format(
                    self.signer_sha256, self.other_sha256),
                {"check": "signer", "signer_sha256": self.signer_sha256, "trusted_sha256": self.other_sha256},
                [NOT_VERIFYING])),
        ]
        if POSIX:
            cases += [
                ("a link", link, None, ("symlinks are not accepted in bundles: attachments/capture.bin",)
                 + listed("inventory", "attachments/capture.bin", "link")[1:]),
                ("a FIFO", fifo, None, ("non-regular bundle file: attachments/fifo",)
                 + listed("inventory", "attachments/fifo", "not a regular file")[1:]),
            ]
        for label, damage, key, (text, members, explain) in cases:
            for kind in FORMS:
                with self.subTest(label, form=kind):
                    root = self.fresh()
                    damage(root)
                    self.assertFailure(self.form(root, kind), text, members, explain, key)

    def test_tamperings_of_one_form(self):
        root = self.fresh()
        # A desktop archiver's folder: inside a directory its name is unsafe, beside an archive's top-level
        # directory it is a directory the bundle does not expect.
        (root / "__MACOSX").mkdir()
        with self.subTest("__MACOSX/", form="directory"):
            self.assertFailure(root, "unsafe bundle file path: __MACOSX", {"check": "inventory", "path": "__MACOSX"},
                               [VERIFIED_SIGNATURE, "unsafe name: __MACOSX"])
        (root / "__MACOSX").rmdir()
        beside = [("__MACOSX", None), ("__MACOSX/" + TOP, None), ("__MACOSX/" + TOP + "/._notes.md", b"\0\5\26\7")]
        for kind in ("zip", "tar.gz"):
            with self.subTest("__MACOSX/", form=kind):
                self.assertFailure(self.form(root, kind, beside), "unexpected bundle directory: __MACOSX",
                                   {"check": "inventory", "path": "__MACOSX"}, [VERIFIED_SIGNATURE, "extra: __MACOSX"])

        with self.subTest("a file added with zip -u"):
            updated = self.form(root, "zip")
            with zipfile.ZipFile(updated, "a") as archive:
                archive.writestr(TOP + "/attachments/added.txt", b"added later\n")
            self.assertFailure(updated, EXTRA + "attachments/added.txt",
                               {"check": "inventory", "path": "attachments/added.txt"},
                               [VERIFIED_SIGNATURE, "extra: attachments/added.txt"])

        with self.subTest("a file changed inside a repacked .tar.gz"):
            changed = self.fresh()
            (changed / "attachments/notes.md").write_bytes(b"# NOTES\n")
            self.assertFailure(self.form(changed, "tar.gz"), MISMATCH + "attachments/notes.md",
                               {"check": "listed-file", "path": "attachments/notes.md"},
                               [VERIFIED_SIGNATURE, "changed: attachments/notes.md"])

        for kind in ("zip", "tar.gz"):
            with self.subTest("a truncated archive", form=kind):
                whole = self.form(self.fresh(), kind)
                raw = whole.read_bytes()
                whole.write_bytes(raw[:len(raw) // 2])
                self.assertFailure(whole, re.compile(r"\AFAILED: invalid bundle archive(: [a-z./]+)?\n\Z"),
                                   {"check": "archive"} if kind == "zip" else self.archive_members(whole),
                                   ["manifest signature: not checked: " + self.failure_of(whole)])

        with self.subTest("a .tar.xz"):
            xz = root.parent / "bundle.tar.xz"
            xz.write_bytes(lzma.compress(pack(root, "tar", root.parent / "plain.tar").read_bytes()))
            self.assertFailure(xz, NOT_A_BUNDLE, {"check": "bundle"},
                               ["manifest signature: not checked: " + NOT_A_BUNDLE])

        absent = self.base / "no-such-bundle"
        with self.subTest("a missing bundle path"):
            text = "[Errno 2] No such file or directory: '{}'".format(absent)
            self.assertFailure(absent, text, {"check": "bundle", "errno": "ENOENT"},
                               ["manifest signature: not checked: " + text])
        absent_key = self.base / "keys" / "no-such-key.pem"
        with self.subTest("a missing key file"):
            text = "[Errno 2] No such file or directory: '{}'".format(absent_key)
            self.assertFailure(root, text, {"check": "trusted-key", "errno": "ENOENT"},
                               ["manifest signature: not checked: " + text], key=absent_key)

    def failure_of(self, bundle):
        """The failure text of a verification."""
        return verifier.verify_bundle(bundle, self.trusted)[0]

    def archive_members(self, bundle):
        """The --json members of an archive fault, named or not."""
        text = self.failure_of(bundle)
        members = {"check": "archive"}
        if ": " in text:
            members["path"] = text.split(": ", 1)[1]
        return members

    def test_the_schema_lists_the_checks_and_the_kinds_of_difference(self):
        schema = json.loads(json_schemas.VERDICT_SCHEMA.read_text(encoding="utf-8"))
        self.assertEqual(schema["$defs"]["failed"]["properties"]["check"]["enum"], list(verifier.CHECKS))
        kinds = schema["$defs"]["explain"]["properties"]["differences"]["items"]["properties"]["kind"]["enum"]
        self.assertEqual(sorted(kinds), sorted(verifier._DIFFERENCE_WORDS))

    def test_names_that_a_terminal_must_not_take_as_they_are(self):
        long_name = "a" * 250
        cases = ODD_NAMES + [("a name longer than a message shows", long_name,
                              ("attachments/" + long_name)[:256][len("attachments/"):] + "...")]
        for label, name, shown in cases:
            if name != long_name and not self.name_allowed(name):
                continue
            with self.subTest(label, form="directory"):
                root = self.fresh()
                (root / "attachments" / name).write_bytes(b"x")
                message = ("missing or extra bundle files: extra " if name == long_name
                           else "unsafe bundle file path: ") + "attachments/" + shown
                kind = "extra" if name == long_name else "unsafe name"
                self.assertFailure(root, message, {"check": "inventory", "path": "attachments/" + name},
                                   [VERIFIED_SIGNATURE, kind + ": attachments/" + shown])
            if name == long_name or "\udcff" in name:
                continue  # a ZIP name is text, and the long one is no fault of an archive's
            with self.subTest(label, form="zip: a member"):
                root = self.fresh()
                (root / "attachments" / name).write_bytes(b"x")
                self.assertFailure(self.form(root, "zip"), "unsafe bundle file path: attachments/" + shown,
                                   {"check": "inventory", "path": "attachments/" + name},
                                   [VERIFIED_SIGNATURE, "unsafe name: attachments/" + shown])
            with self.subTest(label, form="zip: a top-level name beside the bundle's"):
                self.assertFailure(self.form(self.fresh(), "zip", [(name + "/x", b"x")]),
                                   "unexpected bundle directory: " + shown, {"check": "inventory", "path": name},
                                   [VERIFIED_SIGNATURE, "extra: " + shown])
        for label, name, shown in ODD_NAMES:
            with self.subTest(label, form="tar.gz: a fault in a member's headers"):
                root = self.fresh()
                (root / "attachments" / "odd").write_bytes(b"x")
                archive = root.parent / "odd.tar.gz"
                with tarfile.open(archive, "w:gz", format=tarfile.PAX_FORMAT) as packed:
                    for member in tarfile.open(self.form(root, "tar.gz")).getmembers():
                        if member.name.endswith("/odd"):
                            member.name = TOP + "/attachments/" + name
                            member.pax_headers = {"linkpath": "/etc/passwd"}  # a link target on a regular file
                            packed.addfile(member, io.BytesIO(b"x"))
                        elif member.isfile():
                            packed.addfile(member, tarfile.open(root.parent / "bundle.tar.gz").extractfile(member))
                        else:
                            packed.addfile(member)
                self.assertFailure(archive, "invalid bundle archive: attachments/" + shown,
                                   {"check": "archive", "path": "attachments/" + name},
                                   ["manifest signature: not checked: invalid bundle archive: attachments/" + shown])

    def name_allowed(self, name):
        """Tell whether this file system takes the name."""
        probe = self.base / "probe"
        probe.mkdir(exist_ok=True)
        try:
            (probe / name).write_bytes(b"")
        except (OSError, UnicodeError):
            return False
        (probe / name).unlink()
        return True

    def test_explanation_bounds_and_success(self):
        root = self.fresh()
        for index in range(1005):
            (root / "attachments" / "extra{:04}".format(index)).write_bytes(b"")
        plain, as_json, explained, both = self.runs(root)
        lines = explained[1].splitlines()
        self.assertEqual(lines[0], VERIFIED_SIGNATURE)
        self.assertEqual(lines[1:3], ["extra: attachments/extra0000", "extra: attachments/extra0001"])
        self.assertEqual(len(lines), 1 + 1000 + 1)
        self.assertEqual(lines[-1], "... and 5 more")
        self.assertEqual(explained[2], "FAILED: missing or extra bundle files: extra attachments/extra0000\n")
        shown = json.loads(both[1])["explain"]
        self.assertEqual((len(shown["differences"]), shown["more"]), (1000, 5))
        self.lines.append(both[1])

        # Success: every listed file is ok, then the two lines that say so, unchanged.
        status, out, err = bundles.run_main(verifier, [str(self.pristine), "--public-key", str(self.trusted),
                                                       "--explain"])
        listed = ["attachments/capture.bin", "attachments/logs/run.txt", "attachments/notes.md", "public.pem",
                  "report.json"]
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out.splitlines(), [VERIFIED_SIGNATURE] + ["ok: " + name for name in listed]
                         + list(verifier.VERIFIED_LINES))
        status, out, err = bundles.run_main(verifier, [str(self.pristine), "--public-key", str(self.trusted),
                                                       "--explain", "--json"])
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json.loads(out)["explain"], {"signature": "verified", "differences": [], "more": 0,
                                                      "ok": listed})
        self.lines.append(out)

    def test_an_archive_fault_inside_the_explanation_ends_it(self):
        root = self.fresh()
        (root / "attachments/x.txt").write_bytes(b"x")
        path = self.form(root, "zip")
        with zipfile.ZipFile(path) as archive:
            crc = archive.getinfo(TOP + "/attachments/notes.md").CRC.to_bytes(4, "little")
        raw = path.read_bytes()
        self.assertEqual(raw.count(crc), 2)  # the local header's and the central directory's
        path.write_bytes(raw.replace(crc, (int.from_bytes(crc, "little") ^ 1).to_bytes(4, "little")))
        # The verdict is the inventory's; reading on, the explanation meets the fault and stops there.
        self.assertFailure(path, EXTRA + "attachments/x.txt", {"check": "inventory", "path": "attachments/x.txt"},
                           [VERIFIED_SIGNATURE, "extra: attachments/x.txt",
                            "explanation stopped: invalid bundle archive: attachments/notes.md"])

    @unittest.skipUnless(POSIX and hasattr(os, "geteuid") and os.geteuid() != 0, "permissions as POSIX keeps them")
    def test_a_failure_inside_the_explanation_ends_it(self):
        root = self.fresh()
        (root / "attachments/x.txt").write_bytes(b"x")
        (root / "attachments/notes.md").chmod(0)
        try:
            plain, as_json, explained, both = self.runs(root)
        finally:
            (root / "attachments/notes.md").chmod(0o644)
        self.assertEqual(explained[1].splitlines(), [
            VERIFIED_SIGNATURE, "extra: attachments/x.txt",
            "explanation stopped: [Errno 13] Permission denied: '{}'".format(root / "attachments/notes.md")])
        self.assertEqual((explained[0], explained[2]), (1, "FAILED: " + EXTRA + "attachments/x.txt\n"))
        self.assertEqual(json.loads(both[1])["explain"]["stopped"],
                         "[Errno 13] Permission denied: '{}'".format(root / "attachments/notes.md"))
        self.lines.append(both[1])


if __name__ == "__main__":
    unittest.main()
