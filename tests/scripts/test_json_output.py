# SPDX-License-Identifier: Apache-2.0
"""--json of the verifier and of the producer: one line of JSON, the facts that were checked, the schemas."""

import base64
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import bundles
import json_schemas

verifier = bundles.verifier()
PYTHON = os.environ.get("GRINDLEWICK_PYTHON") or os.path.realpath(sys.executable)
POSIX = os.name == "posix"
BEGIN_LINE = b"-----BEGIN PRIVATE KEY-----"
NOT_UTF8 = b"caf\xe9 \xff"


def dumps(value):
    """The one form of a --json line, written independently of the scripts."""
    return json.dumps(value, sort_keys=True, ensure_ascii=True, separators=(",", ":")) + "\n"


def non_utf8_names_allowed(directory):
    """Tell whether the file system takes a name that is not UTF-8 (macOS's and Windows' do not)."""
    probe = os.path.join(os.fsencode(directory), NOT_UTF8)
    try:
        os.mkdir(probe)
    except OSError:
        return False
    os.rmdir(probe)
    return True


class VerifierJsonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="grindlewick-json-")
        cls.base = pathlib.Path(cls._dir.name).resolve()
        keys = cls.base / "keys"
        keys.mkdir()
        cls.key, cls.trusted = bundles.make_key(keys, "signer")
        cls.other_key, cls.other_public = bundles.make_key(keys, "other")
        cls.ed448_public = bundles.make_key(keys, "ed448", "ed448")[1]
        cls.attachments = {"a.txt": b"alpha\n", "logs/run.txt": b"run log\n", "z.bin": bytes(range(256))}
        cls.pristine = bundles.make_bundle(cls.base, key=cls.key, name="pristine", attachments=cls.attachments)
        cls.counter = 0
        cls.verdicts = cls.run_every_case()

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    @classmethod
    def fresh(cls):
        """A copy of the bundle that verifies, to break."""
        cls.counter += 1
        target = cls.base / f"case{cls.counter}"
        shutil.copytree(cls.pristine, target)
        return target

    def expected_facts(self, bundle_text):
        """The verified object for the pristine bundle, from its inputs and files on disk."""
        names = ["attachments/" + name for name in self.attachments] + ["public.pem", "report.json"]
        files = []
        for name in sorted(names):
            content = (self.pristine / name).read_bytes()
            files.append({"path": name, "size": len(content), "sha256": hashlib.sha256(content).hexdigest()})
        report = (self.pristine / "report.json").read_bytes()
        return {
            "format": 1,
            "verified": True,
            "bundle": bundle_text,
            "signer": {"public_key_sha256": bundles.key_fingerprint(self.trusted)},
            "schema": "https://grindlewick.dev/schemas/evidence-bundle-v1",
            "report": {"contract_sha256": bundles.CONTRACT_SHA256, "root_sha256": bundles.ROOT_SHA256,
                       "size": len(report), "sha256": hashlib.sha256(report).hexdigest()},
            "files": files,
            "verifier": verifier.VERSION_LINE,
        }

    @classmethod
    def run_every_case(cls):
        """Verify a good bundle and one bundle for each class of failure, without and with --json.

        Returns (label, expected message or None, text run, JSON run, bundle path) for each.
        """
        other_pem = cls.other_public.read_bytes()

        def write(name, content):
            return lambda bundle: (bundle / name).write_bytes(content)

        def update(name, content):
            return lambda bundle: bundles.update_file(bundle, name, content, cls.key)

        def append_to_manifest(bundle):
            (bundle / "manifest.json").write_bytes((bundle / "manifest.json").read_bytes() + b"\n")

        def extra_member(bundle):
            manifest = json.loads((bundle / "manifest.json").read_bytes())
            manifest["extra"] = 1
            (bundle / "manifest.json").write_bytes(bundles.canonical(manifest))

        def other_message_signed(bundle):
            (bundle / "signature.base64").write_bytes(
                base64.b64encode(bundles.sign(b"another manifest", cls.key)) + b"\n")

        def removed(bundle):
            shutil.rmtree(bundle)

        signer, other = bundles.key_fingerprint(cls.trusted), bundles.key_fingerprint(cls.other_public)
        cases = [
            ("verified", None, None, None, None),
            ("trust anchor inside the bundle", None, "public.pem",
             "trusted public key must be supplied from outside the bundle", {"check": "arguments"}),
            ("key not Ed25519", None, cls.ed448_public, "only Ed25519 public keys are accepted",
             {"check": "trusted-key"}),
            ("manifest not JSON", write("manifest.json", b"{"), None, "invalid or excessively nested UTF-8 JSON",
             {"check": "manifest"}),
            ("manifest shape", extra_member, None, "unexpected or missing manifest fields", {"check": "manifest"}),
            ("manifest not canonical", append_to_manifest, None, "manifest must use exact canonical JSON bytes",
             {"check": "manifest"}),
            ("fingerprint of another key", None, cls.other_public,
             "trusted public key fingerprint mismatch: the manifest names {}, the trusted key is {}".format(
                 signer, other), {"check": "signer", "signer_sha256": signer, "trusted_sha256": other}),
            ("inventory", write("attachments/extra.txt", b"x"), None,
             "missing or extra bundle files: extra attachments/extra.txt",
             {"check": "inventory", "path": "attachments/extra.txt"}),
            ("signature", other_message_signed, None, "detached signature verification failed",
             {"check": "signature"}),
            ("file hash", write("attachments/a.txt", b"ALPHA\n"), None,
             "bundle file size or hash mismatch: attachments/a.txt", {"check": "listed-file", "path": "attachments/a.txt"}),
            ("private key", update("attachments/a.txt", b"x " + BEGIN_LINE), None,
             "private key material is present in bundle: attachments/a.txt",
             {"check": "private-key", "path": "attachments/a.txt"}),
            ("embedded key", update("public.pem", other_pem), None,
             "embedded public key differs from trusted public key", {"check": "embedded-key"}),
            ("report anchors", update("report.json", bundles.report_bytes(contract_sha256="00" * 32)), None,
             "report anchors do not match signed manifest", {"check": "report"}),
            ("system error: no bundle", removed, None, "[Errno 2] No such file or directory: ",
             {"check": "bundle", "errno": "ENOENT"}),
        ]
        results = []
        for label, damage, key, message, members in cases:
            bundle = cls.fresh()
            if damage is not None:
                damage(bundle)
            if key == "public.pem":
                key = bundle / "public.pem"
            argv = [str(bundle), "--public-key", str(key or cls.trusted)]
            results.append((label, message, bundles.run_main(verifier, argv), bundles.run_main(verifier, argv + ["--json"]),
                            bundle, members))
        return results

    def test_json_verdict_says_what_the_text_says(self):
        for label, message, text, as_json, bundle, members in self.verdicts:
            with self.subTest(label):
                status, out, err = as_json
                self.assertEqual((status, err), (text[0], ""))
                if message is None:
                    self.assertEqual(text[0], 0)
                    self.assertEqual(out, dumps(self.expected_facts(str(bundle))))
                    continue
                self.assertEqual(text[0], 1)
                failure = text[2][len("FAILED: "):-1]
                self.assertTrue(failure.startswith(message), failure)
                self.assertEqual(out, dumps(dict({"format": 1, "verified": False, "bundle": str(bundle),
                                                  "failure": failure}, **members)))

    def test_schema_takes_every_verdict_and_refuses_malformed_ones(self):
        if json_schemas.validating_interpreter() is None:
            self.skipTest(json_schemas.MISSING)
        lines = [as_json[1] for _label, _message, _text, as_json, _bundle, _members in self.verdicts]
        self.assertEqual(json_schemas.schema_errors(json_schemas.VERDICT_SCHEMA, lines), [[]] * len(lines))
        verified = json.loads(lines[0])
        failed = json.loads(lines[1])
        wrong = [
            dict(failed, verified=True),
            dict(verified, verified=False),
            dict(verified, failure="x"),
            dict(failed, format=2),
            {key: value for key, value in verified.items() if key != "files"},
            dict(verified, signer={"public_key_sha256": "AB" * 32}),
            dict(verified, files=verified["files"][:1]),
            dict(verified, files=[dict(verified["files"][0], path="attachments/../x")] + verified["files"][1:]),
            dict(verified, files=[dict(verified["files"][0], size=-1)] + verified["files"][1:]),
            dict(verified, report=dict(verified["report"], path="report.json")),
            dict(failed, failure=""),
            dict(failed, check="inventory-check"),
            dict(failed, errno=2),
            dict(failed, signer_sha256="AB" * 32),
            dict(failed, explain={"signature": "maybe", "differences": [], "more": 0}),
            dict(failed, explain={"signature": "verified", "differences": [{"path": "x", "kind": "odd"}], "more": 0}),
        ]
        answers = json_schemas.schema_errors(json_schemas.VERDICT_SCHEMA, [dumps(value) for value in wrong])
        for value, errors in zip(wrong, answers):
            with self.subTest(value):
                self.assertNotEqual(errors, [])
        # The producer's objects are not verdicts, and verdicts are not the producer's.
        self.assertTrue(all(json_schemas.schema_errors(json_schemas.PRODUCER_SCHEMA, lines[:2])))

    def test_bundle_path_made_absolute_as_the_checks_used_it(self):
        for given in ("pristine", "./pristine/", "keys/../pristine"):
            with self.subTest(given):
                with bundles.working_directory(self.base):
                    status, out, err = bundles.run_main(verifier, [given, "--public-key", str(self.trusted), "--json"])
                expected = str(pathlib.Path(self.base, *[part for part in given.split("/") if part not in ("", ".")]))
                self.assertEqual((status, out, err), (0, dumps(self.expected_facts(expected)), ""))

    def test_facts_are_never_read_again_after_the_checks(self):
        bundle = self.fresh()
        real_anchors = verifier._report_anchors

        def anchors_then_change_the_bundle(report, manifest, records):
            real_anchors(report, manifest, records)
            # The last check has passed: whatever the bundle holds from now on must not reach the verdict.
            bundles.update_file(bundle, "attachments/a.txt", b"changed after the check\n", self.key)
            (bundle / "report.json").write_bytes(b"{}")

        with mock.patch.object(verifier, "_report_anchors", anchors_then_change_the_bundle):
            status, out, err = bundles.run_main(verifier, [str(bundle), "--public-key", str(self.trusted), "--json"])
        self.assertEqual((status, out, err), (0, dumps(self.expected_facts(str(bundle))), ""))

    def test_usage_errors_and_help_stay_text(self):
        key = str(self.trusted)
        for label, argv in [("no bundle", ["--json", "--public-key", key]), ("no key", ["--json", "b"]),
                            ("value given to --json", ["b", "--public-key", key, "--json=yes"])]:
            with self.subTest(label):
                with mock.patch.object(verifier, "_verify_cryptographic", side_effect=AssertionError("verified")):
                    status, out, err = bundles.run_main(verifier, argv)
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith("usage: "), err)
        status, out, err = bundles.run_main(verifier, ["--json", "-h"])
        self.assertEqual((status, err), (0, ""))
        self.assertIn("--json", out)

    @unittest.skipUnless(POSIX, "bytes of a path as POSIX keeps them")
    def test_run_by_itself_with_a_path_that_is_not_utf8(self):
        if not non_utf8_names_allowed(self.base):
            self.skipTest("the file system refuses names that are not UTF-8")
        directory = os.path.join(os.fsencode(self.base), NOT_UTF8)
        shutil.copytree(self.pristine, os.fsdecode(directory))
        missing = os.path.join(directory, b"missing")
        script = os.fsencode(bundles.VERIFIER_PATH)
        for bundle, status in ((directory, 0), (missing, 1)):
            with self.subTest(status=status):
                done = subprocess.run([os.fsencode(PYTHON), b"-B", script, bundle, b"--public-key",
                                       os.fsencode(self.trusted), b"--json"],
                                      capture_output=True, timeout=120)
                self.assertEqual((done.returncode, done.stderr), (status, b""))
                self.assertTrue(done.stdout.endswith(b"}\n") and done.stdout.count(b"\n") == 1, done.stdout)
                self.assertTrue(done.stdout.isascii(), done.stdout)
                verdict = json.loads(done.stdout)
                self.assertEqual(os.fsencode(verdict["bundle"]), bundle)
                if status == 0:
                    self.assertEqual(done.stdout.decode("ascii"), dumps(self.expected_facts(os.fsdecode(bundle))))
                else:
                    self.assertTrue(verdict["failure"].startswith("[Errno 2] No such file or directory: "))


class ProducerJsonTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._keys = tempfile.TemporaryDirectory(prefix="grindlewick-test-keys-")
        cls.private, cls.public = bundles.make_key(cls._keys.name, "signer")

    @classmethod
    def tearDownClass(cls):
        cls._keys.cleanup()

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="grindlewick-test-")
        self.addCleanup(scratch.cleanup)
        self.dir = pathlib.Path(scratch.name).resolve()
        (self.dir / "report.json").write_bytes(bundles.report_bytes())
        (self.dir / "notes.txt").write_bytes(b"notes\n")
        (self.dir / "bad-report.json").write_bytes(b'{"contract_sha256": "x"}')

    def run_producer(self, *arguments):
        environment = dict(os.environ, GRINDLEWICK_OPENSSL=bundles.openssl())
        return subprocess.run([PYTHON, "-B", str(bundles.PRODUCER_PATH), *map(str, arguments)],
                              capture_output=True, text=True, env=environment, cwd=self.dir, timeout=60)

    def test_written_and_refused(self):
        made = self.run_producer("--private-key", self.private, "--report", "report.json",
                                 "--attach", "docs/notes.txt=notes.txt", "--json", "out")
        self.assertEqual((made.returncode, made.stderr), (0, ""))
        manifest = json.loads((self.dir / "out" / "manifest.json").read_bytes())
        self.assertEqual(made.stdout, dumps({
            "format": 1,
            "written": str(self.dir / "out"),
            "signer": {"public_key_sha256": bundles.key_fingerprint(self.public)},
            "files": manifest["files"],
        }))
        self.assertEqual([record["path"] for record in manifest["files"]],
                         ["attachments/docs/notes.txt", "public.pem", "report.json"])
        lines = [made.stdout]
        for label, arguments, message in [
            ("existing output", ["--report", "report.json", "out"], "output directory already exists: out"),
            ("report without anchors", ["--report", "bad-report.json", "other"],
             "report must carry contract_sha256 and evidence.root_sha256 as 64 lower-case hex digits"),
        ]:
            with self.subTest(label):
                text = self.run_producer("--private-key", self.private, *arguments)
                refused = self.run_producer("--private-key", self.private, "--json", *arguments)
                self.assertEqual((text.returncode, text.stdout, text.stderr), (1, "", f"REFUSED: {message}\n"))
                self.assertEqual((refused.returncode, refused.stdout, refused.stderr),
                                 (1, dumps({"format": 1, "written": False, "refused": message}), ""))
                self.assertFalse((self.dir / "other").exists())
                lines.append(refused.stdout)
        usage = self.run_producer("--json", "--report", "report.json", "out2")
        self.assertEqual((usage.returncode, usage.stdout), (2, ""))
        self.assertIn("usage:", usage.stderr)

        if json_schemas.validating_interpreter() is None:
            self.skipTest(json_schemas.MISSING)
        self.assertEqual(json_schemas.schema_errors(json_schemas.PRODUCER_SCHEMA, lines), [[]] * len(lines))
        written, refused = json.loads(lines[0]), json.loads(lines[1])
        wrong = [dict(refused, written=True), dict(written, refused="x"), dict(written, written=""),
                 {key: value for key, value in written.items() if key != "signer"}]
        self.assertTrue(all(json_schemas.schema_errors(json_schemas.PRODUCER_SCHEMA, map(dumps, wrong))))
        self.assertTrue(all(json_schemas.schema_errors(json_schemas.VERDICT_SCHEMA, lines)))


if __name__ == "__main__":
    unittest.main()
