# SPDX-License-Identifier: Apache-2.0
"""The verifier's sections compiled only when used: how its two loaders split it, and what a run compiles."""

import contextlib
import importlib.util
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import types
import unittest
from unittest import mock

import bundles

SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"
PYTHON = os.environ.get("GRINDLEWICK_PYTHON") or os.path.realpath(sys.executable)
REAL_OPENSSL = os.environ.get("GRINDLEWICK_TEST_OPENSSL") or shutil.which("openssl")
TEXT = (SCRIPTS / "verify_bundle.py").read_bytes()
UNBALANCED = "Verifier dependency failed: ValueError: unbalanced section markers\n"
# Names that only the archive readers, the --json verdict, the extraction and the explanation define.
ARCHIVE_NAMES = ("_open_archive", "_ZipArchive", "_TarArchive", "_InflatedStream", "_ZIP_LOCAL", "struct", "zlib")
VERDICT_NAMES = ("_verdict_object", "_print_json")
EXTRACTION_NAMES = ("_Extraction", "_extract_verified")
EXPLANATION_NAMES = ("_Explanation", "_explain")
SECTION_NAMES = ARCHIVE_NAMES + VERDICT_NAMES + EXTRACTION_NAMES + EXPLANATION_NAMES


def load_bootstrap():
    """Import the bootstrap as a module, so that its top level does not run."""
    spec = importlib.util.spec_from_file_location("grindlewick_bootstrap", SCRIPTS / "bootstrap.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


bootstrap = load_bootstrap()


# Appended to the verifier's text: its main then also hands back its namespace, which the bootstrap returns.
HANDING_BACK = b"""

_verifier_main = main


def main(argv):
    \"\"\"Verify as the verifier does, then hand back the namespace as well.\"\"\"
    return _verifier_main(argv), globals()
"""


def run_as_launched(args):
    """Run the bootstrap's loading and main on the verifier's text in process; return status and namespace."""
    stderr = io.StringIO()
    fake_sys = types.SimpleNamespace(argv=["-c", REAL_OPENSSL, *map(str, args)], stderr=stderr,
                                     stdin=types.SimpleNamespace(buffer=io.BytesIO(TEXT + HANDING_BACK)),
                                     version_info=sys.version_info)
    with mock.patch.object(bootstrap, "sys", fake_sys), contextlib.redirect_stdout(io.StringIO()):
        status, namespace = bootstrap.run()
    assert stderr.getvalue() == "", stderr.getvalue()
    return status, namespace


def marker_faults():
    """Verifier texts whose section markers do not pair up, each with what is wrong."""
    lines = TEXT.split(b"\n")
    begin = lines.index(b"# >>> compiled when used: json-verdict")
    end = lines.index(b"# <<< json-verdict")

    def edited(at, line):
        """The text with one line replaced (None: removed)."""
        return b"\n".join(lines[:at] + ([] if line is None else [line]) + lines[at + 1:])

    return [
        ("a section never closed", edited(end, None)),
        ("a section closed that never opened", edited(begin, None)),
        ("a section closed under another name", edited(end, b"# <<< archive")),
        ("a section opened inside another", edited(end, b"# >>> compiled when used: other")),
        ("a section without a name", edited(begin, b"# >>> compiled when used: ")),
        ("an opening line of another form", edited(begin, b"# >>> json-verdict")),
    ]


@unittest.skipUnless(REAL_OPENSSL, "no openssl tool")
class CompiledWhenUsedTest(unittest.TestCase):
    """A run compiles the archive readers and the --json verdict only when it needs them."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = pathlib.Path(tempfile.mkdtemp(prefix="grindlewick-sections-"))
        private, cls.public = bundles.make_key(cls.tmp)
        attachments = {"logs/run.txt": b"run ok\n"}
        cls.bundles = {name: bundles.make_bundle(cls.tmp, key=private, attachments=attachments, name=name)
                       for name in ("bundle", "bundle.zip", "bundle.tar.gz")}
        cls.whole = bundles.verifier()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def arguments(self, name, *options):
        """The command line that verifies one of the bundles."""
        return [str(self.bundles[name]), "--public-key", str(self.public), *options]

    def verify(self, namespace, name, *options):
        """Run the loaded verifier's main once more, on one of the bundles; return status and standard output."""
        status, out, err = bundles.run_main(types.SimpleNamespace(main=namespace["_verifier_main"]),
                                            self.arguments(name, *options))
        self.assertEqual(err, "")
        return status, out

    def test_each_section_is_compiled_by_the_first_run_that_needs_it(self):
        status, namespace = run_as_launched(self.arguments("bundle"))
        self.assertEqual(status, 0)
        for name in ARCHIVE_NAMES + VERDICT_NAMES:
            self.assertNotIn(name, namespace)
        status, out = self.verify(namespace, "bundle.zip", "--json")
        self.assertEqual((status, json.loads(out)["archive"]), (0, "zip"))
        for name in ARCHIVE_NAMES + VERDICT_NAMES:
            self.assertIn(name, namespace)
        self.assertEqual(sorted(namespace["_DEFERRED_SECTIONS"]), ["explanation", "extraction"])
        archive_reader = namespace["_ZipArchive"]
        self.assertEqual(self.verify(namespace, "bundle.tar.gz")[0], 0)
        self.assertIs(namespace["_ZipArchive"], archive_reader, "a section was compiled twice")

    def test_first_need_in_the_first_run(self):
        cases = [("bundle.tar.gz", [], ARCHIVE_NAMES), ("bundle", ["--json"], VERDICT_NAMES),
                 ("bundle", ["--explain"], EXPLANATION_NAMES),
                 ("bundle", ["--extract", str(self.tmp / "extracted")], EXTRACTION_NAMES)]
        for name, options, compiled in cases:
            with self.subTest(name, options=options):
                status, namespace = run_as_launched(self.arguments(name, *options))
                self.assertEqual(status, 0)
                self.assertEqual({name: name in namespace for name in SECTION_NAMES},
                                 {name: name in compiled for name in SECTION_NAMES})

    def test_functions_keep_the_file_name_and_lines_of_the_whole_file(self):
        status, namespace = run_as_launched(self.arguments("bundle.tar.gz", "--json"))
        self.assertEqual(status, 0)
        for name in ("_open_bundle", "_open_archive", "_read_at", "_verify_tree", "_print_json", "_verifier_main"):
            with self.subTest(name):
                code = namespace[name].__code__
                self.assertEqual((code.co_filename, code.co_firstlineno),
                                 ("verify_bundle", getattr(self.whole, name.replace("_verifier_", "")).__code__
                                  .co_firstlineno))
        self.assertEqual(namespace["_TarArchive"].__init__.__code__.co_firstlineno,
                         self.whole._TarArchive.__init__.__code__.co_firstlineno)

    def test_run_by_itself_compiles_what_the_run_needs(self):
        # A copy whose entry also prints which of the sections' names the run defined.
        copy = self.tmp / "verify_bundle.py"
        copy.write_bytes(TEXT + b"""

_verifier_entry = _run_standalone


def _run_standalone():
    \"\"\"Run as the verifier does, then name the sections' names that are defined.\"\"\"
    status = _verifier_entry()
    print(" ".join(name for name in %s if name in globals()))
    return status
""" % repr(ARCHIVE_NAMES + VERDICT_NAMES).encode("ascii"))
        environment = dict(os.environ, PATH=os.path.dirname(REAL_OPENSSL) + os.pathsep + os.environ.get("PATH", ""))
        for name, options, compiled in [("bundle", [], ()), ("bundle.zip", [], ARCHIVE_NAMES),
                                        ("bundle", ["--json"], VERDICT_NAMES)]:
            with self.subTest(name, options=options):
                done = subprocess.run([PYTHON, "-B", str(copy), *self.arguments(name, *options)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, timeout=120)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(done.stdout.decode().splitlines()[-1], " ".join(compiled))

    def test_a_whole_load_has_every_section_already(self):
        self.assertEqual(self.whole._DEFERRED_SECTIONS, {})
        for name in ARCHIVE_NAMES + VERDICT_NAMES:
            self.assertTrue(hasattr(self.whole, name), name)
        archive_reader = self.whole._ZipArchive
        self.whole._load_section("archive")  # nothing left to compile: nothing is replaced
        self.assertIs(self.whole._ZipArchive, archive_reader)


class MarkerTest(unittest.TestCase):
    """Both loaders split the text alike at its banners, and refuse markers that do not pair up."""

    def test_the_two_copies_split_alike(self):
        verifier = bundles.verifier()
        kept, sections = bootstrap._split_sections(TEXT)
        self.assertEqual(verifier._split_sections(TEXT), (kept, sections))
        self.assertEqual(sorted(sections), ["archive", "explanation", "extraction", "json-verdict"])
        # Every piece holds the file's own lines at their numbers, empty elsewhere; together they hold each
        # line of the file once; each begins at the file's start, at a banner or at a section's opening or end.
        lines = TEXT.split(b"\n")
        holder = [None] * len(lines)
        pieces = [("", piece) for piece in kept] + [(name, piece) for name, texts in sections.items()
                                                    for piece in texts]
        for name, piece in pieces:
            held = piece.split(b"\n")
            first = next((number for number, line in enumerate(held) if line), None)
            if first is None:
                continue
            before = next((line for line in reversed(lines[:first]) if line), b"")
            self.assertTrue(first == 0 or held[first].startswith((b"# >>> compiled when used: ", b"# === "))
                            or before.startswith(b"# <<< "), held[first])
            for number, line in enumerate(held):
                if line:
                    self.assertEqual(line, lines[number])
                    self.assertIsNone(holder[number], number + 1)
                    holder[number] = name
        self.assertEqual([number + 1 for number, line in enumerate(lines) if line and holder[number] is None], [])
        for name in sections:
            opening = lines.index(b"# >>> compiled when used: " + name.encode("ascii"))
            self.assertEqual(holder[opening], name)
        # The parts are cut apart at their banners, in and out of the sections.
        banners = [number for number, line in enumerate(lines) if line.startswith(b"# === ")]
        self.assertGreater(len(banners), 5)
        self.assertGreater(len(kept), len(banners) - len(sections["archive"]))
        self.assertGreater(len(sections["archive"]), 2)

    def test_each_part_compiles_by_itself_into_one_namespace(self):
        kept, _ = bootstrap._split_sections(TEXT)
        namespace = {"__name__": "grindlewick_parts"}
        for piece in kept:
            exec(compile(piece, "verify_bundle", "exec"), namespace)
        self.assertEqual(namespace["__doc__"], bundles.verifier().__doc__)
        self.assertEqual(namespace["main"].__code__.co_firstlineno, bundles.verifier().main.__code__.co_firstlineno)

    def test_markers_that_do_not_pair_up_are_refused_by_both_copies(self):
        verifier = bundles.verifier()
        for label, text in marker_faults():
            for split in (bootstrap._split_sections, verifier._split_sections):
                with self.subTest(label, copy=split.__module__), \
                        self.assertRaisesRegex(ValueError, r"\Aunbalanced section markers\Z"):
                    split(text)

    @unittest.skipUnless(REAL_OPENSSL, "no openssl tool")
    def test_markers_that_do_not_pair_up_fail_to_load_in_every_mode(self):
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="grindlewick-markers-"))
        self.addCleanup(shutil.rmtree, tmp)
        text = marker_faults()[0][1]  # a section never closed
        copy = tmp / "verify_bundle.py"
        copy.write_bytes(text)
        launched = (SCRIPTS / "bootstrap.py").read_text(encoding="ascii")
        runs = [
            ("the bootstrap as launched", [PYTHON, "-I", "-B", "-c", launched, REAL_OPENSSL, "b", "--public-key", "k"]),
            ("by itself", [PYTHON, "-B", str(copy), "b", "--public-key", "k"]),
        ]
        for mode, argv in runs:
            with self.subTest(mode):
                done = subprocess.run(argv, input=text, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      cwd=str(tmp), timeout=60)
                self.assertEqual((done.returncode, done.stdout, done.stderr.decode()), (2, b"", UNBALANCED))


if __name__ == "__main__":
    unittest.main()
