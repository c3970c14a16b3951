# SPDX-License-Identifier: Apache-2.0
"""A signed bundle packed by the archivers that people use verifies, and unpacks alike with every extractor."""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import bundles
import extractors

verifier = bundles.verifier()
LARGE_ID = "3000000000"  # beyond what a ustar octal field holds
GIT_IDENTITY = ["-c", "user.name=Packer", "-c", "user.email=packer@example.invalid", "-c", "core.autocrlf=false"]


def python_zip(create_system):
    """A packer that writes the ZIP with Python's zipfile, each member made by the given host."""

    def pack(source, output):
        with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as archive:
            for path in sorted(source.rglob("*")):
                info = zipfile.ZipInfo.from_file(path, path.relative_to(source.parent).as_posix())
                info.create_system = create_system
                if create_system == 0:
                    info.external_attr = 0x10 if path.is_dir() else 0  # as a FAT host: the DOS directory bit only
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, b"" if path.is_dir() else path.read_bytes())

    return pack


def git_archive(form):
    """A packer that runs `git archive --format=FORM` on a commit that holds the bundle's files at its root."""

    def pack(source, output):
        repository = source.parent / "repository"
        shutil.copytree(source, repository)
        for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "bundle"],
                        ["archive", "--format=" + form, "-o", str(output), "HEAD"]):
            subprocess.run(["git", *GIT_IDENTITY, *command], cwd=repository, check=True, capture_output=True)

    return pack


def with_xattrs(command):
    """A packer that gives two files extended attributes, then runs the command."""

    def pack(source, output):
        os.setxattr(source / "report.json", "user.origin", b"packer test")
        os.setxattr(source / "attachments" / "logs" / "run.txt", "user.checksum", b"\x00\x01binary")
        run(command, source, output)

    return pack


def run(command, source, output):
    """Run an archiver's command line in the bundle's parent, {out} standing for the archive's path."""
    subprocess.run([str(output) if word == "{out}" else word for word in command], cwd=source.parent, check=True,
                   capture_output=True, stdin=subprocess.DEVNULL, timeout=120)


# (label, archive kind, the program it needs, a command line in the bundle's parent or a function(source, output))
PACKERS = [
    ("zip -r", "zip", "zip", ["zip", "-q", "-r", "{out}", "evidence"]),
    ("zip -r -X", "zip", "zip", ["zip", "-q", "-r", "-X", "{out}", "evidence"]),
    ("zip -r -0", "zip", "zip", ["zip", "-q", "-r", "-0", "{out}", "evidence"]),
    ("Python's zipfile", "zip", None, python_zip(3)),
    ("Python's zipfile, create_system=0", "zip", None, python_zip(0)),
    ("git archive --format=zip", "zip", "git", git_archive("zip")),
    ("GNU tar -c, pax", "tar", "tar", ["tar", "--format=pax", "-cf", "{out}", "evidence"]),
    ("GNU tar -c, gnu", "tar", "tar", ["tar", "--format=gnu", "-cf", "{out}", "evidence"]),
    ("GNU tar -c, ustar", "tar", "tar", ["tar", "--format=ustar", "-cf", "{out}", "evidence"]),
    ("GNU tar -cz, pax", "tar.gz", "tar", ["tar", "--format=pax", "-czf", "{out}", "evidence"]),
    ("GNU tar -cz, gnu", "tar.gz", "tar", ["tar", "--format=gnu", "-czf", "{out}", "evidence"]),
    ("GNU tar -cz, ustar", "tar.gz", "tar", ["tar", "--format=ustar", "-czf", "{out}", "evidence"]),
    ("GNU tar -c, pax, large ids", "tar", "tar",
     ["tar", "--format=pax", "--owner=big:" + LARGE_ID, "--group=big:" + LARGE_ID, "-cf", "{out}", "evidence"]),
    ("GNU tar -cz, gnu, large ids", "tar.gz", "tar",
     ["tar", "--format=gnu", "--owner=big:" + LARGE_ID, "--group=big:" + LARGE_ID, "-czf", "{out}", "evidence"]),
    ("bsdtar -c", "tar", "bsdtar", ["bsdtar", "-cf", "{out}", "evidence"]),
    ("bsdtar -cz", "tar.gz", "bsdtar", ["bsdtar", "-czf", "{out}", "evidence"]),
    ("bsdtar -c, extended attributes", "tar", "bsdtar", with_xattrs(["bsdtar", "-cf", "{out}", "evidence"])),
    ("7z a, ZIP", "zip", "7z", ["7z", "a", "-bd", "-tzip", "{out}", "evidence"]),
    ("7z a, tar", "tar", "7z", ["7z", "a", "-bd", "-ttar", "{out}", "evidence"]),
    ("busybox tar", "tar", "busybox", ["busybox", "tar", "-cf", "{out}", "evidence"]),
]

# Archivers whose archives are refused: git archive's tar forms open with a pax global header that carries
# the commit id as a comment, which an extractor that does not know global headers writes out as a file.
REFUSED_PACKERS = [
    ("git archive --format=tar", "tar", "git", git_archive("tar")),
    ("git archive --format=tar.gz", "tar.gz", "git", git_archive("tar.gz")),
]


@unittest.skipUnless(os.name == "posix", "the archivers and extractors run as on a POSIX system")
class OrdinaryArchiversTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="grindlewick-test-")
        cls.base = pathlib.Path(cls._dir.name).resolve()
        cls.key, cls.public = bundles.make_key(cls.base, "signer")
        cls.attachments = {"a.txt": b"alpha\n", "logs/run.txt": b"run log\n", "empty.bin": b"",
                           "z.bin": bytes(range(256)) * 64}
        cls.bundle = bundles.make_bundle(cls.base, key=cls.key, name="evidence", attachments=cls.attachments)
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def pack(self, kind, program, packer):
        """Pack a copy of the bundle as the packer does; return (the archive, the bundle it holds)."""
        if program is not None and shutil.which(program) is None:
            if os.environ.get("CI"):
                self.fail(f"{program} missing on CI (bash .ci/setup --all installs it)")
            self.skipTest(program + " missing")
        type(self).counter += 1
        place = self.base / f"packed-{self.counter}"
        source = place / "evidence"
        shutil.copytree(self.bundle, source)
        output = place / ("out." + kind)
        if isinstance(packer, str):
            output = bundles.make_bundle(place, key=self.key, name="made." + kind, attachments=self.attachments)
        elif callable(packer):
            packer(source, output)
        else:
            run(packer, source, output)
        return output, source

    def test_each_archiver_writes_an_archive_that_verifies_and_unpacks_alike(self):
        packers = [("the producer, " + kind, kind, None, kind) for kind in extractors.KINDS] + PACKERS
        for label, kind, program, packer in packers:
            with self.subTest(label):
                output, source = self.pack(kind, program, packer)
                status, out, err = bundles.run_main(verifier, [str(output), "--public-key", str(self.public),
                                                               "--json"])
                self.assertEqual((status, err), (0, ""), out)
                self.assertEqual(json.loads(out)["archive"], kind)
                result = extractors.differential(output, kind, source)
                self.assertEqual(result.disagreements, [])
                self.assertEqual(set(result.wrote), set(extractors.READERS[kind]) - set(result.missing))

    def test_git_archives_tar_forms_stay_refused(self):
        for label, kind, program, packer in REFUSED_PACKERS:
            with self.subTest(label):
                output, _source = self.pack(kind, program, packer)
                self.assertEqual(bundles.run_main(verifier, [str(output), "--public-key", str(self.public)]),
                                 (1, "", "FAILED: invalid bundle archive\n"))


if __name__ == "__main__":
    unittest.main()
