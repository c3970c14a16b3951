# SPDX-License-Identifier: Apache-2.0
"""Confined file access of the verifier: path names, link check, bounded reads, new files, inventory."""

import os
import pathlib
import socket
import stat
import tempfile
import threading
import unittest
from unittest import mock

import bundles

verifier = bundles.verifier()

POSIX = os.name == "posix"


def open_descriptors():
    """The number of descriptors this process holds open, or None where that cannot be counted."""
    try:
        return len(os.listdir("/proc/self/fd"))
    except OSError:
        return None


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._temp = tempfile.TemporaryDirectory()
        self.addCleanup(self._temp.cleanup)
        self.tmp = pathlib.Path(self._temp.name).resolve()

    def file(self, name, content=b""):
        """Create a file below the temporary directory, with its parents."""
        path = self.tmp / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        return path

    def assertRefused(self, message, function, *arguments):
        with self.assertRaises(ValueError) as caught:
            function(*arguments)
        self.assertEqual(str(caught.exception), message)


class SafeNameTest(unittest.TestCase):
    INVALID = "invalid bundle file path"
    UNSAFE = "unsafe bundle file path"
    CASES = [
        ("plain", "report.json", None),
        ("nested", "attachments/logs/run-1_a.txt", None),
        ("dots after the first character", "attachments/a..b.c", None),
        ("names Windows reads as devices only as a whole segment", "attachments/console/nul-a/com10.txt", None),
        # Windows opens "notes." as "notes", and the device names, with any extension, as devices.
        ("trailing dot", "attachments/notes.", UNSAFE),
        ("trailing dots", "a..", UNSAFE),
        ("device name", "attachments/NUL", UNSAFE),
        ("device name with an extension", "attachments/nul.txt", UNSAFE),
        ("device name with two extensions", "con.tar.gz", UNSAFE),
        ("device name in mixed case, in a directory", "attachments/cOm7/a.txt", UNSAFE),
        ("printer port", "Lpt1.log", UNSAFE),
        ("auxiliary and printer devices", "aux.json", UNSAFE),
        ("printer", "attachments/prn", UNSAFE),
        ("512 characters in 16 valid segments", "/".join(["a" * 31] * 16) + "b", None),
        ("513 characters in 16 valid segments", "/".join(["a" * 31] * 16) + "bc", INVALID),
        ("16 segments", "/".join("abcdefghijklmnop"), None),
        ("513 characters", "a" * 513, INVALID),
        ("513 bad characters", "." * 513, INVALID),
        ("a number", 7, INVALID),
        ("null", None, INVALID),
        ("a list", ["report.json"], INVALID),
        ("bytes", b"report.json", INVALID),
        ("17 segments", "/".join("abcdefghijklmnopq"), UNSAFE),
        ("empty", "", UNSAFE),
        ("leading separator", "/etc/passwd", UNSAFE),
        ("trailing separator", "attachments/", UNSAFE),
        ("doubled separator", "attachments//a", UNSAFE),
        ("dot segment", "attachments/./a", UNSAFE),
        ("dot-dot segment", "attachments/../report.json", UNSAFE),
        ("hidden", "attachments/.hidden", UNSAFE),
        ("leading underscore", "_a", UNSAFE),
        ("leading hyphen", "-a", UNSAFE),
        ("space", "a b", UNSAFE),
        ("reverse solidus", "attachments\\a", UNSAFE),
        ("colon", "c:a", UNSAFE),
        ("non-ASCII letter", "attachments/\u00e9", UNSAFE),
        ("final line feed", "attachments/a\n", UNSAFE),
    ]

    def test_names(self):
        for label, name, message in self.CASES:
            with self.subTest(label):
                if message is None:
                    self.assertIs(verifier._safe_name(name), name)
                else:
                    with self.assertRaises(ValueError) as caught:
                        verifier._safe_name(name)
                    self.assertEqual(str(caught.exception), message)


@unittest.skipUnless(POSIX, "symbolic links and named pipes as POSIX makes them")
class LinkCheckTest(TempDirTest):
    def test_paths(self):
        target = self.tmp / "target"
        target.mkdir()
        (self.tmp / "link").symlink_to(target)
        self.file("plain")
        refused = "symlinks are not accepted"
        cases = [
            ("missing path", self.tmp / "nothing" / "here", None),
            ("real directory", target, None),
            ("the link itself", self.tmp / "link", refused),
            ("missing file below a link", self.tmp / "link" / "missing", refused),
            ("link reached through a dot-dot component", self.tmp / "link" / ".." / "plain", refused),
            ("text path", str(self.tmp / "link" / "x"), refused),
        ]
        for label, path, message in cases:
            with self.subTest(label):
                if message is None:
                    self.assertIsNone(verifier._no_symlink_components(path))
                else:
                    self.assertRefused(message, verifier._no_symlink_components, path)

    def test_below_a_regular_file_is_the_system_error(self):
        self.assertRaises(NotADirectoryError, verifier._no_symlink_components, self.file("plain") / "x")


DIRECTORY, ARCHIVE, REPARSE = 0x10, 0x20, 0x400


class ReparsePointCheckTest(unittest.TestCase):
    """The link check that the verifier run by itself installs on Windows, shown Windows statuses here."""

    CHAIN = ["/in/bundle/manifest.json", "/in/bundle", "/in", "/"]

    def check(self, table, check=None):
        """Run the Windows check (by default a new one) on CHAIN[0] with statuses from table; return its
        outcome and the status calls."""
        calls = []

        def lstat(path):
            calls.append(os.fspath(path))
            entry = table.get(os.fspath(path), FileNotFoundError)
            if isinstance(entry, type) and issubclass(entry, BaseException):
                raise entry(os.fspath(path))
            kind, attributes = entry
            return mock.Mock(st_mode=kind, st_file_attributes=attributes)

        check = check or verifier._reparse_point_check(verifier._no_symlink_components)
        with mock.patch.object(os, "lstat", lstat):
            try:
                outcome = check(pathlib.Path(self.CHAIN[0]))
            except (ValueError, OSError) as error:
                outcome = error
        return outcome, calls

    def test_chains(self):
        chain = self.CHAIN
        file, directory, link = (stat.S_IFREG, ARCHIVE), (stat.S_IFDIR, DIRECTORY), (stat.S_IFLNK, ARCHIVE | REPARSE)
        junction = (stat.S_IFDIR, DIRECTORY | REPARSE)
        plain = {chain[0]: file, chain[1]: directory, chain[2]: directory, chain[3]: directory}
        reparse, symlinks = "reparse points are not accepted", "symlinks are not accepted"
        # (label, statuses, outcome, status calls: the base check's pass over the whole chain comes first)
        cases = [
            ("plain chain", plain, None, chain + chain),
            ("file itself a reparse point", dict(plain, **{chain[0]: (stat.S_IFREG, ARCHIVE | REPARSE)}),
             reparse, chain + chain[:1]),
            ("junction above", dict(plain, **{chain[2]: junction}), reparse, chain + chain[:3]),
            ("missing components skipped", {chain[2]: junction}, reparse, chain + chain[:3]),
            ("nothing exists yet", {}, None, chain + chain),
            ("root a reparse point", dict(plain, **{chain[3]: junction}), reparse, chain + chain),
            ("a symbolic link farther than a junction: the base check's refusal",
             dict(plain, **{chain[1]: junction, chain[2]: link}), symlinks, chain[:3]),
        ]
        for label, table, expected, calls in cases:
            with self.subTest(label):
                outcome, seen = self.check(table)
                if expected is None:
                    self.assertIsNone(outcome)
                else:
                    self.assertIsInstance(outcome, ValueError)
                    self.assertEqual(str(outcome), expected)
                self.assertEqual(seen, calls)

    def test_other_status_errors_pass_out(self):
        outcome, _ = self.check({self.CHAIN[0]: (stat.S_IFREG, ARCHIVE), self.CHAIN[1]: PermissionError})
        self.assertIsInstance(outcome, PermissionError)

    def test_run_by_itself_on_windows_installs_it(self):
        for system, installed in [("nt", "check_components"), ("posix", "_no_symlink_components")]:
            with self.subTest(system):
                seen = []

                def main():
                    seen.append(verifier._no_symlink_components)
                    return 0

                with mock.patch.object(verifier, "_no_symlink_components", verifier._no_symlink_components), \
                        mock.patch.object(verifier, "subprocess", verifier.subprocess), \
                        mock.patch.object(verifier, "main", main), mock.patch.object(os, "name", system):
                    self.assertEqual(verifier._run_standalone(), 0)
                (check,) = seen
                self.assertEqual(check.__name__, installed)
                outcome, _ = self.check({self.CHAIN[1]: (stat.S_IFDIR, DIRECTORY | REPARSE)}, check)
                if installed == "check_components":
                    self.assertEqual(str(outcome), "reparse points are not accepted")
                else:
                    self.assertIsNone(outcome)


class ReadRegularTest(TempDirTest):
    def test_limits(self):
        over = "file exceeds size limit"
        cases = [
            ("exactly the limit", b"x" * 10, 10, b"x" * 10),
            ("one byte over", b"x" * 11, 10, over),
            ("limit 0, empty", b"", 0, b""),
            ("limit 0, one byte", b"x", 0, over),
            ("control bytes kept", b"a\r\nb\rc\n\x00\x1a", 64, b"a\r\nb\rc\n\x00\x1a"),
        ]
        for label, content, limit, expected in cases:
            with self.subTest(label):
                path = self.file("f", content)
                if isinstance(expected, bytes):
                    self.assertEqual(verifier._read_regular(path, limit), expected)
                else:
                    self.assertRefused(expected, verifier._read_regular, path, limit)

    def test_never_reads_past_limit_plus_one(self):
        path = self.file("big", b"x" * (8 * 1024 * 1024))
        reads = []
        real_open = verifier._open_regular

        def recording_open(opened, limit, *directory):
            handle = real_open(opened, limit, *directory)
            original = handle.read
            handle.read = lambda size=-1: reads.append(size) or original(size)
            return handle

        with mock.patch.object(verifier, "_open_regular", recording_open), \
                mock.patch.object(verifier.os, "fstat", lambda fd: os.stat_result((stat.S_IFREG | 0o600,) + (0,) * 9)):
            self.assertRefused("file exceeds size limit", verifier._read_regular, path, 1000)
        self.assertEqual(sum(reads), 1001)

    @unittest.skipUnless(POSIX, "named pipes and devices as POSIX makes them")
    def test_special_files(self):
        fifo = self.tmp / "pipe"
        os.mkfifo(fifo)
        outcome = []

        def read():
            try:
                verifier._read_regular(fifo, 100)
            except ValueError as error:
                outcome.append(str(error))

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(10)
        self.assertFalse(reader.is_alive(), "a named pipe without a writer blocked the read")
        self.assertEqual(outcome, ["expected a regular file"])
        self.assertRefused("expected a regular file", verifier._read_regular, pathlib.Path("/dev/null"), 100)

    @unittest.skipUnless(POSIX, "named pipes, sockets and devices as POSIX makes them")
    def test_special_files_are_refused_before_any_open(self):
        # Opening some devices has effects, and a pipe's writer learns that a reader came.
        fifo = self.tmp / "pipe"
        os.mkfifo(fifo)
        server = socket.socket(socket.AF_UNIX)
        self.addCleanup(server.close)
        server.bind(str(self.tmp / "socket"))
        parent = os.open(self.tmp, os.O_RDONLY)
        self.addCleanup(os.close, parent)
        cases = [("pipe", fifo, None), ("socket", self.tmp / "socket", None), ("device", pathlib.Path("/dev/null"), None),
                 ("pipe in its parent's descriptor", fifo, parent),
                 ("socket in its parent's descriptor", self.tmp / "socket", parent)]
        for label, path, directory in cases:
            with self.subTest(label):
                with mock.patch.object(verifier.os, "open", side_effect=AssertionError("opened")):
                    self.assertRefused("expected a regular file", verifier._read_regular, path, 100, directory)

    def test_directory_is_the_system_error_and_leaks_nothing(self):
        directory = self.tmp / "d"
        directory.mkdir()
        before = open_descriptors()
        for _ in range(3):
            with self.assertRaises(OSError) as caught:
                verifier._read_regular(directory, 100)
            # The verdict line names the path, not a descriptor number.
            self.assertEqual(caught.exception.filename, str(directory))
        self.assertEqual(open_descriptors(), before)

    @unittest.skipUnless(POSIX, "symbolic links as POSIX makes them")
    def test_links(self):
        real = self.file("real", b"secret")
        (self.tmp / "link").symlink_to(real)
        self.assertRefused("symlinks are not accepted", verifier._read_regular, self.tmp / "link", 100)

        # A file replaced by a link after the check is refused by the open itself.
        victim = self.file("victim", b"data")
        base_check = verifier._no_symlink_components

        def check_then_swap(path):
            base_check(path)
            os.unlink(victim)
            os.symlink(real, victim)

        with mock.patch.object(verifier, "_no_symlink_components", check_then_swap):
            with self.assertRaises(OSError):
                verifier._read_regular(victim, 100)

    def test_file_changes_between_status_and_read(self):
        real_fstat = os.fstat
        for label, change, expected in [
            ("grows past the limit", lambda path: path.write_bytes(b"y" * 11), "file exceeds size limit"),
            ("shrinks", lambda path: path.write_bytes(b"y" * 3), b"yyy"),
        ]:
            with self.subTest(label):
                path = self.file("changing", b"x" * 10)

                def fstat_then_change(descriptor, path=path, change=change):
                    status = real_fstat(descriptor)
                    change(path)
                    return status

                with mock.patch.object(verifier.os, "fstat", fstat_then_change):
                    if isinstance(expected, bytes):
                        self.assertEqual(verifier._read_regular(path, 10), expected)
                    else:
                        self.assertRefused(expected, verifier._read_regular, path, 10)


class WriteNewTest(TempDirTest):
    @unittest.skipUnless(POSIX, "permission bits as POSIX keeps them")
    def test_permission_bits_whatever_the_mask(self):
        for mask, mode, expected in [(0o022, None, 0o600), (0o777, None, 0o600), (0o000, None, 0o600),
                                     (0o077, 0o640, 0o640)]:
            with self.subTest(mask=oct(mask), mode=mode):
                path = self.tmp / f"new-{mask:o}"
                previous = os.umask(mask)
                try:
                    if mode is None:
                        verifier._write_new(path, b"\x00data\r\n")
                    else:
                        verifier._write_new(path, b"\x00data\r\n", mode)
                finally:
                    os.umask(previous)
                self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), expected)
                self.assertEqual(path.read_bytes(), b"\x00data\r\n")

    def test_existing_names_stay_untouched(self):
        existing = self.file("existing", b"old")
        directory = self.tmp / "dir"
        directory.mkdir()
        for path in (existing, directory):
            with self.subTest(path.name):
                self.assertRaises(FileExistsError, verifier._write_new, path, b"new")
        self.assertEqual(existing.read_bytes(), b"old")

    @unittest.skipUnless(POSIX, "symbolic links as POSIX makes them")
    def test_links(self):
        target = self.file("target", b"old")
        (self.tmp / "link").symlink_to(target)
        (self.tmp / "dirlink").symlink_to(self.tmp)
        (self.tmp / "dangling").symlink_to(self.tmp / "absent")
        for name in ("link", "dirlink/fresh", "dangling"):
            with self.subTest(name):
                self.assertRefused("symlinks are not accepted", verifier._write_new, self.tmp / name, b"new")
        self.assertEqual(target.read_bytes(), b"old")
        self.assertFalse((self.tmp / "fresh").exists())
        self.assertFalse((self.tmp / "absent").exists())


class InventoryTest(TempDirTest):
    NAMES = {"manifest.json", "signature.base64", "report.json", "public.pem",
             "attachments/a.txt", "attachments/logs/deep/run.txt"}

    def bundle(self):
        """A directory holding exactly NAMES."""
        root = self.tmp / "bundle"
        for name in self.NAMES:
            self.file("bundle/" + name, b"x")
        return root

    def test_exact_tree_passes(self):
        self.assertIsNone(verifier._inventory(self.bundle(), self.NAMES))

    def test_faults(self):
        def extra_file(root):
            (root / "attachments/logs/extra.txt").write_bytes(b"x")

        def missing_file(root):
            (root / "attachments/logs/deep/run.txt").unlink()

        def extra_empty_directory(root):
            (root / "attachments/empty").mkdir()

        def missing_directory(root):
            (root / "attachments/logs/deep/run.txt").unlink()
            (root / "attachments/logs/deep").rmdir()

        def hidden_file(root):
            (root / "attachments/logs/.hidden").write_bytes(b"x")

        def file_as_directory(root):
            (root / "attachments/a.txt").unlink()
            (root / "attachments/a.txt").mkdir()

        cases = [
            ("extra file", extra_file, "missing or extra bundle files: extra attachments/logs/extra.txt"),
            ("missing file", missing_file, "missing or extra bundle files: missing attachments/logs/deep/run.txt"),
            ("extra empty directory", extra_empty_directory, "unexpected bundle directory: attachments/empty"),
            ("missing directory", missing_directory,
             "missing or extra bundle files: missing attachments/logs/deep/run.txt"),
            ("hidden file", hidden_file, "unsafe bundle file path: attachments/logs/.hidden"),
            ("expected file present as a directory", file_as_directory,
             "unexpected bundle directory: attachments/a.txt"),
        ]
        if POSIX:
            def link_under_expected_name(root):
                (root / "report.json").unlink()
                (root / "report.json").symlink_to(root / "public.pem")

            def pipe_under_expected_name(root):
                (root / "attachments/a.txt").unlink()
                os.mkfifo(root / "attachments/a.txt")

            def hidden_link(root):
                (root / ".link").symlink_to(root / "public.pem")

            cases += [
                ("link under an expected name", link_under_expected_name,
                 "symlinks are not accepted in bundles: report.json"),
                ("named pipe under an expected name", pipe_under_expected_name,
                 "non-regular bundle file: attachments/a.txt"),
                ("hidden link: the name decides first", hidden_link, "unsafe bundle file path: .link"),
            ]
        for label, damage, message in cases:
            with self.subTest(label):
                root = self.bundle()
                damage(root)
                self.assertRefused(message, verifier._inventory, root, self.NAMES)
                bundles.shutil.rmtree(root)

    def test_root(self):
        plain = self.file("plain")
        self.assertRefused("evidence package must be a directory", verifier._inventory, self.tmp / "absent", {"a"})
        self.assertRefused("evidence package must be a directory", verifier._inventory, plain, {"a"})
        if POSIX:
            (self.tmp / "rootlink").symlink_to(self.bundle())
            self.assertRefused("symlinks are not accepted", verifier._inventory, self.tmp / "rootlink", self.NAMES)

    def test_listings_are_streamed_and_only_expected_directories_listed(self):
        root = self.bundle()
        for index in range(500):
            (root / "attachments/logs" / f"extra{index:03}").write_bytes(b"")
        real_scandir = os.scandir
        listed, examined = [], []

        directories = {}

        def know_directories():
            """Remember the bundle's directories by identity, for listings given a descriptor."""
            directories.clear()
            for path in [root, *root.rglob("*")]:
                if path.is_dir():
                    directories[path.stat().st_dev, path.stat().st_ino] = path

        def listed_name(path):
            """The listed directory relative to root, also when the listing is given a descriptor."""
            if isinstance(path, int):
                path = directories[os.fstat(path).st_dev, os.fstat(path).st_ino]
            return pathlib.Path(path).relative_to(root).as_posix()

        class Listing:
            def __init__(self, path):
                listed.append(listed_name(path))
                self._inner = real_scandir(path)

            def __enter__(self):
                return self

            def __exit__(self, *exc):
                self._inner.close()

            def __iter__(self):
                for entry in self._inner:
                    examined.append(entry.name)
                    yield entry

        know_directories()
        with mock.patch.object(verifier.os, "scandir", Listing), \
                mock.patch.object(verifier.os, "listdir", side_effect=AssertionError("listing gathered whole")):
            self.assertRefused("missing or extra bundle files: extra attachments/logs/extra000",
                               verifier._inventory, root, self.NAMES)
        # The crowded directory was read once, as a stream, and the first extra in path order named: not
        # the first that the listing happened to give.
        self.assertEqual(sum(name.startswith("extra") for name in examined), 500)

        listed.clear()
        bundles.shutil.rmtree(root)
        root = self.bundle()
        know_directories()
        with mock.patch.object(verifier.os, "scandir", Listing):
            verifier._inventory(root, self.NAMES)
        self.assertEqual(sorted(listed), [".", "attachments", "attachments/logs", "attachments/logs/deep"])


class DeepTreeTest(TempDirTest):
    """A deep bundle costs a status call or two per directory and file, not one per ancestor of each."""

    @unittest.skipUnless(verifier._DESCRIPTORS, "directories reached through descriptors")
    def test_each_component_is_looked_at_once(self):
        root = self.tmp / "root"
        names = {"/".join([f"c{index}", *"abcdefghijklmn", "f"]) for index in range(4)}
        for name in names:
            self.file("root/" + name, b"x")
        directories = len(verifier._directories_on(names)) + 1
        calls = []

        def counting(real):
            def call(*arguments, **options):
                calls.append(arguments[0])
                return real(*arguments, **options)
            return call

        with mock.patch.object(os, "lstat", counting(os.lstat)), mock.patch.object(os, "stat", counting(os.stat)):
            tree = verifier._open_tree(root, root)
            try:
                tree.inventory(names)
                for name in sorted(names):
                    self.assertEqual(tree.read(name, 1), b"x")
            finally:
                tree.close()
        # The chain above the root a few times over, then each directory and file on its own.
        self.assertLessEqual(len(calls), 4 * len(root.parts) + 2 * (directories + 2 * len(names)), calls)


class LinkCheckLookupTest(TempDirTest):
    """Every path check goes through the module-level name at call time, so a replacement reaches it."""

    def test_replacement_reaches_every_function(self):
        seen = []

        def refuse(path):
            seen.append(path)
            raise ValueError("reparse points are not accepted")

        readable = self.file("readable", b"x")
        root = self.tmp / "root"
        root.mkdir()
        calls = [
            ("_read_regular", lambda: verifier._read_regular(str(readable), 10)),
            ("_write_new", lambda: verifier._write_new(str(self.tmp / "fresh"), b"x")),
            ("_inventory", lambda: verifier._inventory(str(root), {"a"})),
        ]
        with mock.patch.object(verifier, "_no_symlink_components", refuse):
            for label, call in calls:
                with self.subTest(label):
                    self.assertRefused("reparse points are not accepted", call)
        self.assertFalse((self.tmp / "fresh").exists())
        # The check is handed path objects, whose ancestors it can walk, even for text arguments.
        self.assertTrue(all(isinstance(path, pathlib.PurePath) for path in seen))
        self.assertEqual(seen, [readable, self.tmp / "fresh", root])

    def test_inventory_checks_each_directory_it_lists(self):
        root = self.tmp / "root"
        self.file("root/attachments/a/b")
        self.file("root/x")
        seen = []
        with mock.patch.object(verifier, "_no_symlink_components", seen.append):
            verifier._inventory(root, {"x", "attachments/a/b"})
        self.assertEqual(seen, [root, root, root / "attachments", root / "attachments" / "a"])


if __name__ == "__main__":
    unittest.main()
