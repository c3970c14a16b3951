# SPDX-License-Identifier: Apache-2.0
"""The bundle producer, tools/make_bundle.py: what it makes verifies, and what it refuses leaves nothing behind."""

import base64
import hashlib
import json
import os
import pathlib
import platform
import shlex
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import weakref
from unittest import mock

import bundles
import json_schemas

PYTHON = os.environ.get("GRINDLEWICK_PYTHON") or os.path.realpath(sys.executable)
MIB = 1024 * 1024
POSIX = os.name == "posix"
RUN_SECONDS = 120


class ProducerTestCase(unittest.TestCase):
    """A private temporary directory per test, also standing in as the producer's temporary location."""

    @classmethod
    def setUpClass(cls):
        cls._keys = tempfile.TemporaryDirectory(prefix="grindlewick-test-keys-")
        cls.private, cls.public = bundles.make_key(cls._keys.name, "signer")
        cls.producer = bundles.producer()
        cls.verifier = bundles.verifier()

    @classmethod
    def tearDownClass(cls):
        cls._keys.cleanup()

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="grindlewick-test-")
        self.addCleanup(scratch.cleanup)
        self.dir = pathlib.Path(scratch.name)
        self.temp = self.dir / "temp"
        self.temp.mkdir()
        patcher = mock.patch.object(tempfile, "tempdir", str(self.temp))
        patcher.start()
        self.addCleanup(patcher.stop)

    def assertVerifies(self, bundle):
        self.assertEqual(self.verifier.verify_bundle(str(bundle), str(self.public)), [])

    def file(self, name, content):
        path = self.dir / name
        path.write_bytes(content)
        return path

    def run_producer(self, *arguments, openssl=None, stdin=""):
        """Run the producer in a session of its own, so that no terminal is there to ask a pass phrase on."""
        environment = dict(os.environ, GRINDLEWICK_OPENSSL=openssl or bundles.openssl())
        return subprocess.run([PYTHON, "-B", str(bundles.PRODUCER_PATH), *map(str, arguments)], input=stdin,
                              capture_output=True, text=True, env=environment, cwd=self.dir, timeout=60,
                              start_new_session=True)


class MakeBundleTest(ProducerTestCase):

    def test_bundle_with_nested_attachments_verifies_and_holds_exact_copies(self):
        attachments = {
            "platform.json": b'{"os": "linux"}',
            "logs/2026/run.txt": b"line one\r\nline two\x00\xff",
            "empty": b"",
            "a-b": b"sorts before a.txt",
            "a.txt": b"-----BEGIN PUBLIC KEY-----\n-----begin private key-----\n",
        }
        report = bundles.report_bytes(outcome="pass")
        bundle = bundles.make_bundle(self.dir, key=self.private, report=report, attachments=attachments)
        self.assertVerifies(bundle)

        listed = sorted(str(p.relative_to(bundle)).replace(os.sep, "/") for p in bundle.rglob("*") if p.is_file())
        self.assertEqual(listed, sorted(
            ["manifest.json", "signature.base64", "report.json", "public.pem"]
            + ["attachments/" + name for name in attachments]))
        for name, content in attachments.items():
            self.assertEqual((bundle / "attachments" / name).read_bytes(), content)
        self.assertEqual((bundle / "report.json").read_bytes(), report)

        manifest_raw = (bundle / "manifest.json").read_bytes()
        manifest = json.loads(manifest_raw)
        self.assertEqual(manifest_raw, bundles.canonical(manifest))
        self.assertEqual([record["path"] for record in manifest["files"]], [
            "attachments/a-b", "attachments/a.txt", "attachments/empty", "attachments/logs/2026/run.txt",
            "attachments/platform.json", "public.pem", "report.json"])
        self.assertEqual(manifest["report"], {
            "contract_sha256": bundles.CONTRACT_SHA256, "path": "report.json", "root_sha256": bundles.ROOT_SHA256})
        self.assertEqual(manifest["signer"]["public_key_sha256"], bundles.key_fingerprint(self.public))

        signature = (bundle / "signature.base64").read_bytes()
        self.assertEqual(len(signature), 89)
        self.assertEqual(base64.b64encode(base64.b64decode(signature[:-1])) + b"\n", signature)
        self.assertEqual(os.listdir(self.temp), [])

    def test_private_key_bytes_go_nowhere(self):
        bundle = bundles.make_bundle(self.dir, key=self.private, attachments={"x": b"x"})
        key_body = b"".join(pathlib.Path(self.private).read_bytes().splitlines()[1:-1])
        seed = base64.b64decode(key_body)[-32:]
        for path in bundle.rglob("*"):
            if path.is_file():
                raw = path.read_bytes()
                self.assertNotIn(key_body, raw, path)
                self.assertNotIn(seed, raw, path)
                self.assertNotIn(base64.b64encode(seed)[:40], raw, path)
        self.assertEqual(os.listdir(self.temp), [])

    def test_minimal_and_platform_anchor_bundles_verify(self):
        minimal = bundles.make_bundle(self.dir, key=self.private, name="minimal")
        self.assertEqual(sorted(os.listdir(minimal)),
                         ["manifest.json", "public.pem", "report.json", "signature.base64"])
        self.assertVerifies(minimal)
        platform = bundles.make_bundle(self.dir, key=self.private, name="platform",
                                       report=bundles.platform_report_bytes(),
                                       attachments={"platform.json": b"{}"})
        self.assertVerifies(platform)

    def test_most_attachments_a_bundle_can_hold(self):
        source = self.file("tiny", b"t")
        pairs = [(f"f{index:04d}", source) for index in range(1022)]
        manifest = self.producer.make_bundle(self.dir / "full", self.private, self.file("r", bundles.report_bytes()),
                                             pairs, openssl=bundles.openssl())
        self.assertEqual(len(manifest["files"]), 1024)
        self.assertVerifies(self.dir / "full")
        with self.assertRaisesRegex(ValueError, "^too many attachments"):
            self.producer.make_bundle(self.dir / "over", self.private, self.file("r", bundles.report_bytes()),
                                      pairs + [("f1022", source)], openssl=bundles.openssl())
        self.assertFalse((self.dir / "over").exists())

    def test_refusals_leave_nothing_behind(self):
        def sparse(name, size):
            path = self.dir / name
            path.touch()
            os.truncate(path, size)
            return path

        ed448_private, _ed448_public = bundles.make_key(self.dir, "ed448", "ed448")
        big = sparse("big", 64 * MIB)
        cases = [
            # (attachments as {name: bytes or a path}, report bytes or a path, key, message start)
            ({"../x": b""}, None, None, "unsafe bundle file path: 'attachments/../x'"),
            ({"": b""}, None, None, "unsafe bundle file path"),
            ({".hidden": b""}, None, None, "unsafe bundle file path"),
            ({"a//b": b""}, None, None, "unsafe bundle file path"),
            ({"a b": b""}, None, None, "unsafe bundle file path"),
            ({"notes.": b""}, None, None, "unsafe bundle file path: 'attachments/notes.'"),
            ({"logs/nul.txt": b""}, None, None, "unsafe bundle file path: 'attachments/logs/nul.txt'"),
            ({"Com1/a": b""}, None, None, "unsafe bundle file path: 'attachments/Com1/a'"),
            ({"caf\u00e9": b""}, None, None, "unsafe bundle file path"),
            ({"/".join("d" * 16): b""}, None, None, "unsafe bundle file path"),
            ({"a" * 501: b""}, None, None, "invalid bundle file path"),
            ({"a": b"", "a/b": b""}, None, None, "attachment name is also a directory of another attachment"),
            ({"Notes.txt": b"", "notes.txt": b""}, None, None,
             "attachment names differ only in letter case: attachments/Notes.txt and attachments/notes.txt"),
            ({"Logs/a": b"", "logs/b": b""}, None, None,
             "attachment names differ only in letter case: attachments/Logs and attachments/logs"),
            ({"k": b"x -----BEGIN PRIVATE KEY----- y"}, None, None, "attachments/k holds a private key"),
            ({"z": b"", "k": b"\n-----BEGIN ENCRYPTED PRIVATE KEY-----"}, None, None,
             "attachments/k holds a private key"),
            ({}, bundles.report_bytes(note="-----BEGIN EC PRIVATE KEY-----"), None, "report holds a private key"),
            ({}, b"[]", None, "report is not accepted: expected a JSON object"),
            ({}, b'{"a": 1, "a": 2}', None, "report is not accepted: duplicate JSON key"),
            ({}, b'{"a": NaN}', None, "report is not accepted: non-finite JSON number"),
            ({}, b'{"contract_sha256": "' + bundles.CONTRACT_SHA256.encode() + b'"}', None,
             "report must carry contract_sha256 and evidence.root_sha256"),
            ({}, bundles.report_bytes(contract_sha256=bundles.CONTRACT_SHA256.upper()), None, "report must carry"),
            ({}, bundles.platform_report_bytes(), None, "a platform-anchor report needs an attachment"),
            ({"platform.json": b"{}"}, bundles.platform_report_bytes()[:-1] + b', "extra": 1}', None,
             "the bundle would not verify: invalid platform snapshot anchor"),
            ({"big": sparse("over", 64 * MIB + 1)}, None, None, "attachments/big exceeds the size limit"),
            ({}, sparse("report", 16 * MIB + 1), None, "report exceeds the size limit"),
            ({f"b{index}": big for index in range(4)}, None, None, "bundle exceeds the total size limit"),
            ({"gone": self.dir / "missing"}, None, None, "cannot read attachments/gone"),
            ({"dir": self.temp}, None, None, "attachments/dir is not a regular file"),
            ({"key": pathlib.Path(self.private)}, None, None, "the private key must not be put into the bundle"),
            ({}, None, ed448_private, "private key is not accepted: only Ed25519 public keys are accepted"),
            ({}, None, self.dir / "missing.key", "cannot read private key"),
        ]
        for attachments, report, key, message in cases:
            with self.subTest(message=message, attachments=list(attachments)[:3]):
                output = self.dir / "out"
                pairs = [(name, content if isinstance(content, pathlib.Path) else self.file(f"in-{index}", content))
                         for index, (name, content) in enumerate(attachments.items())]
                if not isinstance(report, pathlib.Path):
                    report = self.file("report.json", bundles.report_bytes() if report is None else report)
                with self.assertRaises(ValueError) as caught:
                    self.producer.make_bundle(output, key or self.private, report, pairs, openssl=bundles.openssl())
                self.assertTrue(str(caught.exception).startswith(message), caught.exception)
                self.assertNotIn("\n", str(caught.exception))
                self.assertFalse(output.exists())
                self.assertEqual(os.listdir(self.temp), [])

    @unittest.skipUnless(POSIX, "permission bits and a file creation mask as POSIX has them")
    def test_fixed_permission_bits_whatever_the_mask(self):
        for mask in (0o000, 0o077):
            with self.subTest(mask=oct(mask)):
                previous = os.umask(mask)
                try:
                    bundle = bundles.make_bundle(self.dir, key=self.private, name=f"masked-{mask:o}",
                                                 attachments={"logs/deep/run.txt": b"ok\n", "a.txt": b"a"})
                finally:
                    os.umask(previous)
                modes = {path.relative_to(bundle).as_posix(): stat.S_IMODE(path.lstat().st_mode)
                         for path in [bundle, *bundle.rglob("*")]}
                self.assertEqual(modes, {
                    name: 0o755 if (bundle / name).is_dir() else 0o644 for name in modes})
                self.assertEqual(modes["."], 0o755)
                self.assertEqual(modes["attachments/logs/deep/run.txt"], 0o644)

    @unittest.skipUnless(POSIX, "symbolic links as POSIX makes them")
    def test_link_planted_below_a_new_directory_is_never_followed(self):
        # Another user's link, planted in attachments/ between its creation and the writes below it.
        outside = self.dir / "outside"
        outside.mkdir()
        real_mkdir = os.mkdir
        planted = []

        def mkdir_then_plant(path, *arguments, **options):
            real_mkdir(path, *arguments, **options)
            if os.path.basename(path) == "attachments":
                os.symlink(outside, os.path.join(path, "logs"), dir_fd=options.get("dir_fd"))
                planted.append(path)

        output = self.dir / "planted"
        with mock.patch.object(self.producer.os, "mkdir", mkdir_then_plant):
            # Refused, whether at the write or by the final check, and nothing written through the link.
            with self.assertRaises((OSError, ValueError)):
                bundles.make_bundle(self.dir, key=self.private, name="planted",
                                    attachments={"logs/run.txt": b"run ok\n"})
        self.assertEqual(len(planted), 1)
        self.assertEqual(os.listdir(outside), [])
        self.assertFalse(output.exists())
        self.assertEqual(sorted(name for name in os.listdir(self.dir) if name.startswith("grindlewick-")), [])
        self.assertEqual(os.listdir(self.temp), [])

    def test_existing_output_is_refused_and_left_alone(self):
        for existing in ("directory", "file"):
            with self.subTest(existing=existing):
                output = self.dir / existing
                output.mkdir() if existing == "directory" else output.write_bytes(b"keep")
                with self.assertRaisesRegex(ValueError, "^output directory already exists"):
                    bundles.make_bundle(self.dir, key=self.private, name=existing)
                if existing == "directory":
                    self.assertEqual(os.listdir(output), [])
                else:
                    self.assertEqual(output.read_bytes(), b"keep")

    def test_helpers_keep_a_rewritten_bundle_signed(self):
        bundle = bundles.make_bundle(self.dir, key=self.private, attachments={"x": b"x"})
        bundles.update_file(bundle, "attachments/x", b"changed", self.private)
        bundles.rewrite_manifest(bundle, self.private, lambda manifest: None)
        self.assertVerifies(bundle)
        bundles.rewrite_manifest(bundle, self.private, lambda manifest: manifest["files"].reverse())
        self.assertEqual(self.verifier.verify_bundle(str(bundle), str(self.public)),
                         ["manifest file records must be sorted by path"])


class ExampleBundleTest(unittest.TestCase):

    def test_committed_example_verifies_and_no_private_key_is_committed(self):
        examples = bundles.REPO / "examples"
        self.assertEqual(bundles.verifier().verify_bundle(str(examples / "bundle"),
                                                          str(examples / "trusted-public.pem")), [])
        for path in examples.rglob("*"):
            if path.is_file():
                self.assertNotRegex(path.read_bytes(), rb"-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----", path)


class OpensslResolutionTest(unittest.TestCase):

    def test_variable_wins_and_search_skips_relative_entries(self):
        scratch = tempfile.TemporaryDirectory(prefix="grindlewick-test-")
        self.addCleanup(scratch.cleanup)
        root = pathlib.Path(scratch.name)
        for directory in ("relative", "absolute"):
            (root / directory).mkdir()
            (root / directory / "openssl").write_bytes(b"#!/bin/sh\n")
            (root / directory / "openssl").chmod(0o755)
        tool, tool_directory = str(root / "absolute" / "openssl"), str(root / "absolute")
        cwd = os.getcwd()
        os.chdir(root)  # so that the relative entries below do name a directory holding an openssl
        self.addCleanup(os.chdir, cwd)
        cases = [
            # (GRINDLEWICK_OPENSSL or None for unset, PATH, the path returned or the message's start)
            (tool, "", tool),
            ("", os.pathsep.join(["relative", "", tool_directory]), tool),
            (None, os.pathsep.join(["relative", "."]),
             "cannot locate openssl; set GRINDLEWICK_OPENSSL to its trusted absolute file path"),
            ("openssl", tool_directory, "GRINDLEWICK_OPENSSL must identify an absolute executable path"),
            (str(root / "missing"), "", "openssl is unavailable: "),
            (str(root), "", "openssl is unavailable: "),
        ]
        producer = bundles.producer()
        for variable, search_path, expected in cases:
            with self.subTest(variable=variable, search_path=search_path), \
                    mock.patch.dict(os.environ, {"PATH": search_path}):
                os.environ.pop("GRINDLEWICK_OPENSSL", None)
                if variable is not None:
                    os.environ["GRINDLEWICK_OPENSSL"] = variable
                if expected == tool:
                    self.assertEqual(producer.resolve_openssl(), tool)
                else:
                    with self.assertRaises(ValueError) as caught:
                        producer.resolve_openssl()
                    self.assertTrue(str(caught.exception).startswith(expected), caught.exception)


class CommandLineTest(ProducerTestCase):

    def test_command_line_makes_a_bundle_and_reports_refusals_in_one_line(self):
        report = self.file("report.json", bundles.report_bytes())
        notes = self.file("notes.txt", b"notes\n")
        made = self.run_producer("--private-key", self.private, "--report", report,
                                 "--attach", "docs/notes.txt=notes.txt", "out")
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(made.stderr, "")
        self.assertIn(bundles.key_fingerprint(self.public), made.stdout)
        self.assertEqual((self.dir / "out/attachments/docs/notes.txt").read_bytes(), b"notes\n")
        self.assertVerifies(self.dir / "out")

        refused = self.run_producer("--private-key", self.private, "--report", report,
                                    "--attach", "notes.txt=" + str(notes), "out")
        self.assertEqual((refused.returncode, refused.stdout), (1, ""))
        self.assertEqual(refused.stderr, "REFUSED: output directory already exists: out\n")

    def test_out_of_memory_is_one_line_and_leaves_nothing(self):
        report = self.file("report.json", bundles.report_bytes())
        rules = self.producer._verifier()

        def exhausted(*arguments):
            raise MemoryError()

        for options in ([], ["--json"]):
            with self.subTest(options=options):
                with mock.patch.object(rules, "_verify_cryptographic", exhausted), \
                        mock.patch.dict(os.environ, GRINDLEWICK_OPENSSL=bundles.openssl()), \
                        bundles.working_directory(self.dir):
                    result = bundles.run_main(self.producer, ["--private-key", str(self.private),
                                                              "--report", str(report), "out", *options])
                self.assertEqual(result, (2, "", "not enough memory to verify the bundle\n"))
                self.assertEqual(sorted(os.listdir(self.dir)), ["report.json", "temp"])

    @unittest.skipUnless(platform.python_implementation() == "CPython", "frees a value as its last reference goes")
    def test_first_reading_of_the_report_is_dropped_before_the_final_check(self):
        # The report may be large: the final check reads it again, and both must not be held at once.
        report = self.file("report.json", bundles.report_bytes())
        rules = self.producer._verifier()
        real_json, real_check = rules._json, rules._verify_cryptographic
        readings, alive = [], []

        class Reading(dict):
            """A parsed JSON object that can be watched."""

        def watched_json(raw):
            value = Reading(real_json(raw))
            readings.append(weakref.ref(value))
            return value

        def final_check(*arguments):
            alive.append(readings[0]() is not None)
            return real_check(*arguments)

        with mock.patch.object(rules, "_json", watched_json), \
                mock.patch.object(rules, "_verify_cryptographic", final_check):
            self.producer.make_bundle(self.dir / "out", self.private, report, openssl=bundles.openssl())
        self.assertEqual(alive, [False])
        self.assertVerifies(self.dir / "out")

    @unittest.skipUnless(POSIX, "signals as POSIX delivers them")
    def test_interrupted_or_failing_openssl_leaves_nothing(self):
        report = self.file("report.json", bundles.report_bytes())
        self.file("run.txt", b"run ok\n")
        stall = self.dir / "stalled"
        tool = self.dir / "openssl"
        # A stand-in openssl: at the chosen command it says where it is and waits (as at a pass-phrase
        # prompt) or fails as a wrong pass phrase would; every other command goes to the real tool.
        tool.write_text(
            "#!/bin/sh\n"
            'if [ "$1 $2" = "$STALL_AT" ]; then\n'
            '  if [ "$STALL_HOW" = fail ]; then echo "bad decrypt" >&2; exit 1; fi\n'
            f'  echo "$$" > {shlex.quote(str(stall))}.new\n'
            f"  mv {shlex.quote(str(stall))}.new {shlex.quote(str(stall))}\n"
            "  exec sleep 600\n"
            "fi\n"
            f'exec {shlex.quote(bundles.openssl())} "$@"\n')
        tool.chmod(0o755)
        cases = [
            ("pkey -in", "wait", signal.SIGTERM),
            ("pkey -in", "wait", signal.SIGINT),
            ("pkeyutl -sign", "wait", signal.SIGTERM),
            ("pkeyutl -sign", "wait", signal.SIGHUP),
            ("pkeyutl -sign", "wait", signal.SIGINT),
            ("pkeyutl -sign", "fail", None),
        ]
        inputs = sorted(os.listdir(self.dir))
        for stall_at, how, number in cases:
            with self.subTest(at=stall_at, how=how, signal=number and number.name):
                environment = dict(os.environ, GRINDLEWICK_OPENSSL=str(tool), STALL_AT=stall_at, STALL_HOW=how,
                                   TMPDIR=str(self.temp))
                process = subprocess.Popen(
                    [PYTHON, "-B", str(bundles.PRODUCER_PATH), "--private-key", str(self.private),
                     "--report", str(report), "--attach", "logs/run.txt=run.txt", "out"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    env=environment, cwd=self.dir)
                try:
                    if number is not None:
                        stand_in = self.wait_for(stall, process)
                        os.kill(process.pid, number)
                    out, err = process.communicate(timeout=RUN_SECONDS)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.communicate()
                if number is None:
                    self.assertEqual((process.returncode, out, err),
                                     (1, "", "REFUSED: openssl failed: signing with the private key (bad decrypt)\n"))
                else:
                    self.assertEqual((process.returncode, out, err), (-number, "", ""))
                    with self.assertRaises(ProcessLookupError, msg="the openssl it started still runs"):
                        os.kill(stand_in, 0)
                    stall.unlink()
                self.assertEqual(sorted(os.listdir(self.dir)), inputs)
                self.assertEqual(os.listdir(self.temp), [])

    def wait_for(self, stall, process):
        """The stand-in's process id once it waits."""
        deadline = time.monotonic() + RUN_SECONDS
        while not stall.exists():
            self.assertIsNone(process.poll(), "the producer ended before the stand-in was reached")
            self.assertLess(time.monotonic(), deadline, "the stand-in was never reached")
            time.sleep(0.05)
        pid = int(stall.read_text())
        self.addCleanup(bundles.end_process, pid)
        return pid

    def test_usage_errors_and_help(self):
        for arguments in (["--report", "r.json", "out"], ["--private-key", "k", "--report", "r", "--attach", "x", "o"]):
            with self.subTest(arguments=arguments):
                usage = self.run_producer(*arguments)
                self.assertEqual(usage.returncode, 2)
                self.assertIn("usage:", usage.stderr)
        shown = self.run_producer("--help")
        self.assertEqual(shown.returncode, 0)
        for text in ("--private-key", "--attach NAME=FILE", "attachments/NAME", "grindlewick-verify",
                     "--public-key", "openssl genpkey"):
            self.assertIn(text, shown.stdout)

    def test_help_example_works_as_written(self):
        # A user copies the example into an empty directory that holds only its inputs.
        shown = self.run_producer("--help").stdout
        example = shown.split("\nexample:\n", 1)[1].split("\n\n", 1)[0].replace("\\\n", " ")
        self.file("report.json", bundles.report_bytes())
        self.file("run.txt", b"run ok\n")
        self.file("platform.json", b'{"os": "linux"}')
        programs = {"openssl": [bundles.openssl()], "make_bundle.py": [PYTHON, "-B", str(bundles.PRODUCER_PATH)]}
        for line in example.splitlines():
            words = shlex.split(line)
            done = subprocess.run(programs[words[0]] + words[1:], capture_output=True, text=True,
                                  env=dict(os.environ, GRINDLEWICK_OPENSSL=bundles.openssl()),
                                  cwd=self.dir, timeout=60)
            self.assertEqual(done.returncode, 0, f"{line}: {done.stderr}")
        recipient = shlex.split(shown.split("The recipient runs:\n", 1)[1].splitlines()[0])
        self.assertEqual(recipient[0], "grindlewick-verify")
        self.assertEqual(recipient[-2], "--", "scripts put the bundle after --")
        bundle, key = (self.dir / recipient[-1]), (self.dir / recipient[recipient.index("--public-key") + 1])
        self.assertEqual(self.verifier.verify_bundle(str(bundle), str(key)), [])


class ProducerTextsTest(ProducerTestCase):
    """What the producer prints for a person: its version, the lines after a bundle, refusals of keys."""

    def test_version_is_the_launchers_two_lines(self):
        header = (bundles.REPO / "launcher" / "launcher.h").read_text()
        rights = header.split("kRightsLine =", 1)[1].split('"')[1]
        shown = self.run_producer("--version")
        self.assertEqual((shown.returncode, shown.stderr), (0, ""))
        self.assertEqual(shown.stdout, f"{self.verifier.VERSION_LINE}\n{rights}\n")
        self.assertIn("Apache License 2.0", rights)

    def test_written_lines_count_the_attachments_and_suggest_the_command_for_scripts(self):
        report = self.file("report.json", bundles.report_bytes())
        self.file("a.txt", b"a")
        for output, attachments, count in [("none", [], "0 attachments"), ("my bundle", ["a=a.txt"], "1 attachment"),
                                           ("-two", ["a=a.txt", "b=a.txt"], "2 attachments")]:
            with self.subTest(output=output):
                made = self.run_producer("--private-key", self.private, "--report", report,
                                         *[word for value in attachments for word in ("--attach", value)], "--", output)
                self.assertEqual((made.returncode, made.stderr), (0, ""))
                self.assertEqual(made.stdout.splitlines(), [
                    f"WROTE: {output} ({count})",
                    f"Signer public key SHA-256: {bundles.key_fingerprint(self.public)}",
                    "Recipients verify it with: grindlewick-verify --public-key TRUSTED_KEY.pem -- "
                    + shlex.quote(output),
                ])
                command = shlex.split(made.stdout.splitlines()[2].split(": ", 1)[1])
                self.assertEqual(command[-2:], ["--", output])

    @unittest.skipUnless(POSIX, "file names with control characters, as POSIX allows them")
    def test_hostile_names_reach_the_terminal_escaped(self):
        report = self.file("report.json", bundles.report_bytes())
        self.file("garbage", b"not a key\n")
        cases = [
            # (name, as printed)
            ("esc\x1b[2Jname", "esc\\x1b[2Jname"),
            ("bel\x07", "bel\\x07"),
            ("right\u202eto-left", "right\\u202eto-left"),
            ("back\\slash", "back\\\\slash"),
            ("new\nline", "new\\nline"),
            ("not-utf8-\udcff", "not-utf8-\\udcff"),
        ]
        for name, shown in cases:
            with self.subTest(name=name):
                raw_name = os.fsencode(name)
                made = self.run_bytes("--private-key", self.private, "--report", report, "--", raw_name)
                self.assertEqual((made.returncode, made.stderr), (0, b""))
                self.assertEqual(made.stdout.decode("ascii").splitlines(), [
                    f"WROTE: {shown} (0 attachments)",
                    f"Signer public key SHA-256: {bundles.key_fingerprint(self.public)}",
                    f"Recipients verify it with: grindlewick-verify --public-key TRUSTED_KEY.pem -- '{shown}'",
                ])
                existing = self.run_bytes("--private-key", self.private, "--report", report, "--", raw_name)
                self.assertEqual((existing.returncode, existing.stdout), (1, b""))
                self.assertEqual(existing.stderr.decode("ascii"),
                                 f"REFUSED: output directory already exists: {shown}\n")
                os.link(self.dir / "garbage", self.dir / os.fsdecode(raw_name + b".key"))
                unreadable = self.run_bytes("--private-key", raw_name + b".key", "--report", report, "other")
                self.assertEqual(unreadable.returncode, 1)
                line = unreadable.stderr.decode("ascii")
                self.assertTrue(line.startswith("REFUSED: openssl failed: reading the private key ("), line)
                self.assertEqual(line.count("\n"), 1)
                # OpenSSL's first line ends where a line feed in the name begins.
                self.assertIn(shown.split("\\n")[0], line)

    def run_bytes(self, *arguments):
        """Run the producer with arguments as bytes, its output as bytes."""
        environment = dict(os.environ, GRINDLEWICK_OPENSSL=bundles.openssl())
        return subprocess.run([PYTHON, "-B", str(bundles.PRODUCER_PATH),
                               *[word if isinstance(word, bytes) else os.fsencode(word) for word in arguments]],
                              stdin=subprocess.DEVNULL, capture_output=True, env=environment, cwd=self.dir, timeout=60,
                              start_new_session=True)

    @unittest.skipUnless(POSIX, "a session without a terminal, as POSIX makes one")
    def test_encrypted_key_without_a_terminal_is_refused_as_such(self):
        report = self.file("report.json", bundles.report_bytes())
        encrypted = encrypted_keys(self.dir, self.private)
        for name in encrypted:
            with self.subTest(name):
                refused = self.run_producer("--private-key", name, "--report", report, "out")
                self.assertEqual((refused.returncode, refused.stdout), (1, ""))
                self.assertEqual(refused.stderr,
                                 f"REFUSED: private key is encrypted and its pass phrase needs a terminal: {name}\n")
                self.assertFalse((self.dir / "out").exists())
                self.assertEqual(os.listdir(self.temp), [])

    @unittest.skipUnless(POSIX, "a stand-in openssl as a shell script")
    def test_openssl_older_than_3_is_a_dependency_failure(self):
        # OpenSSL 1.1.1 reads and converts an Ed25519 key but cannot sign a message without a digest.
        tool = self.dir / "openssl"
        tool.write_text(
            "#!/bin/sh\n"
            'if [ "$1" = version ]; then echo "OpenSSL 1.1.1w  11 Sep 2023"; exit 0; fi\n'
            'if [ "$1" = pkeyutl ]; then echo "pkeyutl: Unknown option: -rawin" >&2; exit 1; fi\n'
            f'exec {shlex.quote(bundles.openssl())} "$@"\n')
        tool.chmod(0o755)
        report = self.file("report.json", bundles.report_bytes())
        for json_form in ([], ["--json"]):
            with self.subTest(json=json_form):
                done = self.run_producer("--private-key", self.private, "--report", report, *json_form, "out",
                                         openssl=tool)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (2, "", "OpenSSL 3 or newer is required.\n"))
                self.assertFalse((self.dir / "out").exists())
                self.assertEqual(os.listdir(self.temp), [])
        # Such a tool reads keys well: a fingerprint is given, and a key it cannot read is the key's fault.
        shown = self.run_producer("--fingerprint", self.private, openssl=tool)
        self.assertEqual((shown.returncode, shown.stdout),
                         (0, f"Signer public key SHA-256: {bundles.key_fingerprint(self.public)}\n"))
        refused = self.run_producer("--fingerprint", report, openssl=tool)
        self.assertEqual(refused.returncode, 1)
        self.assertTrue(refused.stderr.startswith("REFUSED: openssl failed: reading the key ("), refused.stderr)


def encrypted_keys(directory, private):
    """Write the signer's key encrypted with the pass phrase "secret", as PEM and as DER; return the names."""
    tool = bundles.openssl()
    subprocess.run([tool, "pkey", "-in", str(private), "-aes256", "-passout", "pass:secret",
                    "-out", str(pathlib.Path(directory) / "encrypted.key")], check=True, capture_output=True)
    subprocess.run([tool, "pkcs8", "-topk8", "-in", str(private), "-outform", "DER", "-passout", "pass:secret",
                    "-out", str(pathlib.Path(directory) / "encrypted.der")], check=True, capture_output=True)
    return ["encrypted.key", "encrypted.der"]


class FingerprintTest(ProducerTestCase):
    """--fingerprint: the signer's line for any form of the key, so that a recipient can compare it."""

    def test_every_form_of_the_key_gives_the_manifests_fingerprint(self):
        tool = bundles.openssl()
        expected = bundles.key_fingerprint(self.public)
        subprocess.run([tool, "pkey", "-pubin", "-in", str(self.public), "-outform", "DER",
                        "-out", str(self.dir / "public.der")], check=True, capture_output=True)
        subprocess.run([tool, "pkey", "-in", str(self.private), "-outform", "DER",
                        "-out", str(self.dir / "private.der")], check=True, capture_output=True)
        encrypted_keys(self.dir, self.private)
        cases = [
            # (key, standard input: a pass phrase where no terminal can ask for it)
            (self.public, ""),
            (self.private, ""),
            ("public.der", ""),
            ("private.der", ""),
        ]
        if POSIX:
            # Without a terminal (a session of its own), openssl reads the pass phrase from standard input.
            cases += [("encrypted.key", "secret\n"), ("encrypted.der", "secret\n")]
        lines = []
        for key, stdin in cases:
            with self.subTest(key=key):
                text = self.run_producer("--fingerprint", key, stdin=stdin)
                self.assertEqual((text.returncode, text.stdout, text.stderr),
                                 (0, f"Signer public key SHA-256: {expected}\n", ""))
                as_json = self.run_producer("--json", "--fingerprint", key, stdin=stdin)
                self.assertEqual((as_json.returncode, as_json.stderr), (0, ""))
                self.assertEqual(as_json.stdout,
                                 '{"fingerprint":{"public_key_sha256":"%s"},"format":1}\n' % expected)
                lines.append(as_json.stdout)
        bundle = bundles.make_bundle(self.dir, key=self.private)
        self.assertEqual(json.loads((bundle / "manifest.json").read_bytes())["signer"]["public_key_sha256"], expected)
        self.assertSchema(lines)
        shown = json.loads(lines[0])
        wrong = [{"fingerprint": {"public_key_sha256": expected.upper()}, "format": 1}, dict(shown, written=False),
                 dict(shown, signer=shown["fingerprint"]), {"fingerprint": {}, "format": 1}]
        self.assertTrue(all(json_schemas.schema_errors(json_schemas.PRODUCER_SCHEMA, map(json.dumps, wrong))))

    def test_refusals(self):
        ed448_private, ed448_public = bundles.make_key(self.dir, "ed448", "ed448")
        self.file("garbage.pem", b"-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n")
        encrypted_keys(self.dir, self.private)
        cases = [
            (ed448_public, "key is not accepted: only Ed25519 public keys are accepted"),
            (ed448_private, "key is not accepted: only Ed25519 public keys are accepted"),
            ("missing.pem", "cannot read key: [Errno 2] No such file or directory: 'missing.pem'"),
            (".", "key is not a regular file: ."),
            ("garbage.pem", "openssl failed: reading the key (Could not read key from "),
        ]
        if POSIX:
            cases.append(
                ("encrypted.key", "private key is encrypted and its pass phrase needs a terminal: encrypted.key"))
        lines = []
        for key, message in cases:
            with self.subTest(key=key):
                text = self.run_producer("--fingerprint", key)
                self.assertEqual((text.returncode, text.stdout), (1, ""))
                self.assertTrue(text.stderr.startswith("REFUSED: " + message), text.stderr)
                as_json = self.run_producer("--fingerprint", key, "--json")
                self.assertEqual((as_json.returncode, as_json.stderr), (1, ""))
                self.assertTrue(json.loads(as_json.stdout)["refused"].startswith(message), as_json.stdout)
                lines.append(as_json.stdout)
        self.assertSchema(lines)

    @unittest.skipUnless(POSIX, "a stand-in openssl as a shell script")
    def test_a_key_file_over_the_size_limit_is_refused_before_openssl_runs(self):
        limit = bundles.verifier().MAX_KEY_BYTES
        public = self.public.read_bytes()
        # A readable key padded with blank lines: the size alone decides.
        self.file("at-limit.pem", public + b"\n" * (limit - len(public)))
        self.file("over-limit.pem", public + b"\n" * (limit + 1 - len(public)))
        runs = self.dir / "openssl-runs"
        tool = self.dir / "openssl"
        tool.write_text(f'#!/bin/sh\necho "$1" >> {shlex.quote(str(runs))}\n'
                        f'exec {shlex.quote(bundles.openssl())} "$@"\n')
        tool.chmod(0o755)
        shown = self.run_producer("--fingerprint", "at-limit.pem", openssl=tool)
        self.assertEqual((shown.returncode, shown.stdout, shown.stderr),
                         (0, f"Signer public key SHA-256: {bundles.key_fingerprint(self.public)}\n", ""))
        runs.unlink()
        text = self.run_producer("--fingerprint", "over-limit.pem", openssl=tool)
        self.assertEqual((text.returncode, text.stdout, text.stderr),
                         (1, "", "REFUSED: key file exceeds size limit: over-limit.pem\n"))
        as_json = self.run_producer("--fingerprint", "over-limit.pem", "--json", openssl=tool)
        self.assertEqual((as_json.returncode, as_json.stderr), (1, ""))
        self.assertEqual(json.loads(as_json.stdout),
                         {"format": 1, "written": False, "refused": "key file exceeds size limit: over-limit.pem"})
        self.assertFalse(runs.exists(), "openssl ran for a key over the limit")
        self.assertSchema([as_json.stdout])

    def test_used_alone(self):
        report = self.file("report.json", bundles.report_bytes())
        for arguments in (["--fingerprint", self.public, "out"],
                          ["--fingerprint", self.public, "--private-key", self.private],
                          ["--fingerprint", self.public, "--report", report],
                          ["--fingerprint", self.public, "--attach", "a=b"], ["--fingerprint"],
                          ["--version", "--json"], ["--version", "--fingerprint", self.public], ["--version", "out"],
                          ["--private-key", self.private, "--report", report]):
            with self.subTest(arguments=arguments):
                usage = self.run_producer(*arguments)
                self.assertEqual((usage.returncode, usage.stdout), (2, ""))
                self.assertTrue(usage.stderr.startswith("usage:"), usage.stderr)
        self.assertFalse((self.dir / "out").exists())

    def assertSchema(self, lines):
        if json_schemas.validating_interpreter() is None:
            self.skipTest(json_schemas.MISSING)
        self.assertEqual(json_schemas.schema_errors(json_schemas.PRODUCER_SCHEMA, lines), [[]] * len(lines))


if __name__ == "__main__":
    unittest.main()
