# SPDX-License-Identifier: Apache-2.0
"""The whole verification of a bundle: step order, messages, verdict and command line."""

import io
import json
import os
import pathlib
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import weakref
from unittest import mock

import bundles

verifier = bundles.verifier()
SCRIPT = bundles.VERIFIER_PATH
PYTHON = os.environ.get("GRINDLEWICK_PYTHON") or os.path.realpath(sys.executable)
POSIX = os.name == "posix"

VERIFIED = [
    "VERIFIED: Ed25519 signature, exact inventory, file hashes and report anchors.",
    "Report assertion/dependency semantics and execution truth are not established by this standalone verifier.",
]
BEGIN_LINE = b"-----BEGIN EC PRIVATE KEY-----"
PIECE = 1024 * 1024


class BundleFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory()
        cls.base = pathlib.Path(cls._dir.name).resolve()
        keys = cls.base / "keys"
        keys.mkdir()
        cls.key, cls.trusted = bundles.make_key(keys, "signer")
        cls.other_key, cls.other_public = bundles.make_key(keys, "other")
        cls.ed448_public = bundles.make_key(keys, "ed448", "ed448")[1]
        cls.pristine = bundles.make_bundle(cls.base, key=cls.key, name="pristine", attachments={
            "a.txt": b"alpha\n", "logs/run.txt": b"run log\n", "z.bin": bytes(range(256)),
        })
        cls.platform = bundles.make_bundle(cls.base, key=cls.key, name="platform",
                                           report=bundles.platform_report_bytes(),
                                           attachments={"platform.json": b"{}"})
        cls.counter = 0

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def fresh(self, source=None):
        """A copy of a bundle that verifies, to break."""
        type(self).counter += 1
        target = self.base / f"case{self.counter}"
        shutil.copytree(source or self.pristine, target)
        return target

    def verify(self, bundle, key=None):
        return verifier.verify_bundle(bundle, self.trusted if key is None else key)


def edit_manifest(edit, sign=True):
    """A breakage that rewrites manifest.json canonically after edit(manifest), re-signed unless told not to."""
    def apply(case, bundle):
        if sign:
            bundles.rewrite_manifest(bundle, case.key, edit)
        else:
            manifest = json.loads((bundle / "manifest.json").read_bytes())
            edit(manifest)
            (bundle / "manifest.json").write_bytes(bundles.canonical(manifest))
    return apply


def write(name, content):
    """A breakage that overwrites one file of the bundle, leaving the manifest as it is."""
    def apply(case, bundle):
        path = bundle / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
    return apply


def update(name, content):
    """A breakage that replaces a listed file and records its new size and digest, re-signed."""
    return lambda case, bundle: bundles.update_file(bundle, name, content, case.key)


def both(*steps):
    def apply(case, bundle):
        for step in steps:
            step(case, bundle)
    return apply


def straddling_report():
    """A report that verifies but for a private key begin line that crosses its first MiB."""
    head = ('{"contract_sha256":"%s","evidence":{"root_sha256":"%s"},"note":"'
            % (bundles.CONTRACT_SHA256, bundles.ROOT_SHA256)).encode()
    return head + b"x" * (PIECE - 10 - len(head)) + BEGIN_LINE + b'"}'


def on_platform_bundle(step):
    """Apply a breakage to the bundle whose report is a platform snapshot anchor."""
    step.platform = True
    return step


def first_record(field, value):
    def edit(manifest):
        manifest["files"][0][field] = value
    return edit


def four_full_attachments(manifest):
    """Declare four attachments of the largest size beside a non-empty report: over the total limit."""
    manifest["files"].insert(1, dict(manifest["files"][0], path="attachments/b"))
    for record in manifest["files"][:4]:
        record["size"] = 64 * 1024 * 1024


class PipelineTest(BundleFixture):
    def test_success(self):
        for source in (self.pristine, self.platform):
            with self.subTest(source.name):
                self.assertEqual(self.verify(source), [])
                report = verifier._verify_cryptographic(str(source), str(self.trusted)).report
                self.assertEqual(report, json.loads((source / "report.json").read_bytes()))

    def test_one_fault_per_case(self):
        other_pem = self.other_public.read_bytes()
        trusted_pem = self.trusted.read_bytes()
        body = b"".join(trusted_pem.splitlines()[1:-1])
        rewrapped = b"-----BEGIN PUBLIC KEY-----\n" + body[:30] + b"\n" + body[30:] + b"\n-----END PUBLIC KEY-----\n"
        cases = [
            # Format of the manifest, in the order of its checks.
            ("eighth manifest member", edit_manifest(lambda m: m.update(extra=1), sign=False),
             "unexpected or missing manifest fields"),
            ("schema_version 1.0", edit_manifest(lambda m: m.update(schema_version=1.0), sign=False),
             "unsupported manifest schema, domain or algorithm"),
            ("upper-case fingerprint",
             edit_manifest(lambda m: m["signer"].update(public_key_sha256=m["signer"]["public_key_sha256"].upper()),
                           sign=False), "invalid signing public key fingerprint"),
            ("anchor path Report.json", edit_manifest(lambda m: m["report"].update(path="Report.json"), sign=False),
             "invalid report anchor"),
            ("one file", edit_manifest(lambda m: m.update(files=m["files"][:1]), sign=False),
             "invalid manifest file count"),
            ("record with a fourth member", edit_manifest(first_record("mode", 420), sign=False),
             "invalid manifest file record"),
            ("record path with a space", edit_manifest(first_record("path", "attachments/a b"), sign=False),
             "unsafe bundle file path"),
            ("record path manifest.json", edit_manifest(first_record("path", "manifest.json"), sign=False),
             "unexpected bundle payload path"),
            ("duplicate record",
             edit_manifest(lambda m: m["files"].insert(1, dict(m["files"][0])), sign=False),
             "duplicate manifest file path"),
            ("size false", edit_manifest(first_record("size", False), sign=False),
             "invalid file size or file exceeds size limit"),
            ("digest in upper case", edit_manifest(lambda m: m["files"][0].update(
                sha256=m["files"][0]["sha256"].upper()), sign=False), "invalid file digest"),
            ("no report record", edit_manifest(lambda m: m["files"].pop(), sign=False),
             "missing report or public key record"),
            ("records out of order", edit_manifest(lambda m: m["files"].reverse(), sign=False),
             "manifest file records must be sorted by path"),
            ("total over the limit", edit_manifest(four_full_attachments, sign=False),
             "bundle exceeds total size limit"),
            ("manifest with a final line feed",
             lambda case, bundle: (bundle / "manifest.json").write_bytes(
                 (bundle / "manifest.json").read_bytes() + b"\n"), "manifest must use exact canonical JSON bytes"),
            # Signature file.
            ("signature with CR LF", lambda case, bundle: (bundle / "signature.base64").write_bytes(
                (bundle / "signature.base64").read_bytes()[:-1] + b"\r\n"), "invalid detached signature encoding"),
            ("signature without its line feed", lambda case, bundle: (bundle / "signature.base64").write_bytes(
                (bundle / "signature.base64").read_bytes()[:-1]), "invalid detached Ed25519 signature"),
            ("signature file of 129 bytes", write("signature.base64", b"A" * 129), "file exceeds size limit"),
            # Report anchors.
            ("platform anchor with a member more",
             on_platform_bundle(update("report.json", json.dumps(dict(
                 json.loads(bundles.platform_report_bytes()), note="x")).encode())),
             "invalid platform snapshot anchor"),
            ("anchors that differ", update("report.json", bundles.report_bytes(contract_sha256="00" * 32)),
             "report anchors do not match signed manifest"),
            # Trust and per-file checks.
            ("key from inside the bundle", lambda case, bundle: setattr(case, "key_path", bundle / "public.pem"),
             "trusted public key must be supplied from outside the bundle"),
            ("manifest changed after signing",
             edit_manifest(lambda m: m["report"].update(root_sha256="11" * 32), sign=False),
             "detached signature verification failed"),
            ("attachment changed, same length", write("attachments/a.txt", b"ALPHA\n"),
             "bundle file size or hash mismatch: attachments/a.txt"),
            ("attachment shortened", write("attachments/logs/run.txt", b"run"),
             "bundle file size or hash mismatch: attachments/logs/run.txt"),
            ("attachment lengthened", write("attachments/z.bin", bytes(range(256)) + b"!"),
             "bundle file size or hash mismatch: attachments/z.bin"),
            ("two changed files: the first in path order",
             both(write("attachments/z.bin", bytes(256)), write("attachments/logs/run.txt", b"RUN LOG\n")),
             "bundle file size or hash mismatch: attachments/logs/run.txt"),
            ("private key line mid-line in an attachment", update("attachments/a.txt", b"x " + BEGIN_LINE + b" y"),
             "private key material is present in bundle: attachments/a.txt"),
            ("private key line in the report",
             update("report.json", bundles.report_bytes(note=BEGIN_LINE.decode())),
             "private key material is present in bundle: report.json"),
            ("private key line across the first MiB of an attachment",
             update("attachments/z.bin", b"x" * (PIECE - 10) + BEGIN_LINE),
             "private key material is present in bundle: attachments/z.bin"),
            ("private key line across the first MiB of the report", update("report.json", straddling_report()),
             "private key material is present in bundle: report.json"),
            ("private key line in public.pem", update("public.pem", trusted_pem + BEGIN_LINE + b"\n"),
             "private key material is present in bundle: public.pem"),
            ("private key line, but a digest mismatch first",
             write("attachments/z.bin", BEGIN_LINE.ljust(256)), "bundle file size or hash mismatch: attachments/z.bin"),
            ("another key in public.pem", update("public.pem", other_pem),
             "embedded public key differs from trusted public key"),
            ("embedded key compared before the report is read",
             both(update("public.pem", other_pem), update("report.json", b"[]")),
             "embedded public key differs from trusted public key"),
            ("report not an object", update("report.json", b"[]"), "expected a JSON object"),
            ("report with a repeated name", update("report.json", b'{"a":1,"a":2}'), "duplicate JSON key"),
        ]
        passing = [
            ("lower-case begin line", update("attachments/a.txt", BEGIN_LINE.lower())),
            ("public.pem in another PEM layout", update("public.pem", rewrapped)),
        ]
        for label, damage, expected in cases + [(label, damage, None) for label, damage in passing]:
            with self.subTest(label):
                bundle = self.fresh(self.platform if getattr(damage, "platform", False) else None)
                self.key_path = None
                damage(self, bundle)
                self.assertEqual(self.verify(bundle, self.key_path), [expected] if expected else [])

    def test_order_of_steps(self):
        def extra_file(case, bundle):
            (bundle / "attachments" / "extra.txt").write_bytes(b"x")

        def garbage_signature(case, bundle):
            (bundle / "signature.base64").write_bytes(b"garbage")

        def signed_by_other(case, bundle):
            bundles.rewrite_manifest(bundle, case.other_key, lambda m: m["signer"].update(
                public_key_sha256=bundles.key_fingerprint(case.other_public)))

        cases = [
            ("fingerprint before inventory", both(signed_by_other, extra_file),
             "trusted public key fingerprint mismatch: the manifest names {}, the trusted key is {}".format(
                 bundles.key_fingerprint(self.other_public), bundles.key_fingerprint(self.trusted))),
            ("inventory before the signature file", both(extra_file, garbage_signature),
             "missing or extra bundle files: extra attachments/extra.txt"),
            ("missing attachment after the walk", lambda case, bundle: (bundle / "attachments/z.bin").unlink(),
             "missing or extra bundle files: missing attachments/z.bin"),
            ("shape before the canonical rule",
             lambda case, bundle: (bundle / "manifest.json").write_bytes(b'{"extra": 1}'),
             "unexpected or missing manifest fields"),
        ]
        for label, damage, expected in cases:
            with self.subTest(label):
                bundle = self.fresh()
                damage(self, bundle)
                self.assertEqual(self.verify(bundle), [expected])

    def test_reads_in_order_each_bounded(self):
        bundle = self.fresh()
        manifest = json.loads((bundle / "manifest.json").read_bytes())
        opened = []
        real_open = verifier._open_regular

        def recording_open(path, limit, *directory):
            opened.append((pathlib.Path(path).relative_to(self.base).as_posix(), limit))
            return real_open(path, limit, *directory)

        with mock.patch.object(verifier, "_open_regular", recording_open):
            self.assertEqual(self.verify(bundle), [])
        name = bundle.name
        self.assertEqual(opened, [
            ("keys/signer-public.pem", 65536),
            (f"{name}/manifest.json", 1048576),
            (f"{name}/signature.base64", 128),
        ] + [(f"{name}/{record['path']}", record["size"]) for record in manifest["files"]])

    def test_trusted_key_and_paths_first(self):
        missing = self.base / "no-such-bundle"
        regular = self.base / "keys" / "signer.key"
        linked = self.base / "linked"
        ed448 = str(self.ed448_public)
        cases = [
            ("key that is not Ed25519, bundle missing", missing, ed448, "only Ed25519 public keys are accepted"),
            ("bundle directory itself as the key", self.pristine, self.pristine,
             "trusted public key must be supplied from outside the bundle"),
            # Typed from inside the bundle as "../pristine" and "public.pem": the bundle's own key.
            ("bundle path leaving and re-entering itself, key inside", self.pristine / ".." / self.pristine.name,
             self.pristine / "public.pem", "trusted public key must be supplied from outside the bundle"),
            ("bundle path through '..' of a directory of its own, key inside", self.pristine / "attachments" / "..",
             self.pristine / "public.pem", "trusted public key must be supplied from outside the bundle"),
        ]
        for label, bundle, key, expected in cases:
            with self.subTest(label):
                self.assertEqual(verifier.verify_bundle(bundle, key), [expected])
        with self.subTest("bundle missing"):
            # The system's error, naming the bundle path itself rather than a file below it.
            self.assertEqual(self.verify(missing), ["[Errno 2] No such file or directory: '{}'".format(missing)])
        with self.subTest("bundle a regular file"):
            self.assertEqual(self.verify(regular),
                             ["bundle is neither a directory nor a supported archive (.zip, ustar/pax/GNU .tar, .tar.gz)"])
        if POSIX:
            linked.symlink_to(self.pristine)
            self.assertEqual(verifier.verify_bundle(linked, linked / "public.pem"), ["symlinks are not accepted"])

    def test_trusted_key_named_through_dot_dot(self):
        # The paths as typed after unpacking a bundle: "..", "." and the bundle's own directories are judged
        # by where they lead, not by the names they pass through.
        bundle = self.fresh()
        beside = bundle.parent / f"beside-{bundle.name}.pem"
        shutil.copyfile(self.trusted, beside)
        refused = ["trusted public key must be supplied from outside the bundle"]
        cases = [
            # (working directory, bundle, key, expected)
            ("inside", ".", f"../{beside.name}", []),
            ("inside", f"../{bundle.name}", f"../{beside.name}", []),
            ("inside", ".", f"attachments/../../{beside.name}", []),
            ("beside", bundle.name, f"{bundle.name}/../{beside.name}", []),
            ("beside", bundle.name, f"{bundle.name}/../keys/../{beside.name}", []),
            ("beside", f"{bundle.name}/attachments/..", f"{bundle.name}/../{beside.name}", []),
            ("elsewhere", bundle, bundle / ".." / "keys" / "signer-public.pem", []),
            ("inside", ".", "./public.pem", refused),
            ("inside", ".", "attachments/../public.pem", refused),
            ("inside", ".", f"../{bundle.name}/public.pem", refused),
            ("inside", f"../{bundle.name}", "attachments/../public.pem", refused),
            ("beside", bundle.name, f"{bundle.name}/attachments/../public.pem", refused),
            ("beside", f"{bundle.name}/..", f"{bundle.name}/../{beside.name}", refused),
        ]
        directories = {"inside": bundle, "beside": bundle.parent, "elsewhere": self.base / "keys"}
        self.addCleanup(os.chdir, os.getcwd())
        for where, bundle_path, key, expected in cases:
            with self.subTest(where=where, bundle=str(bundle_path), key=str(key)):
                os.chdir(directories[where])
                self.assertEqual(verifier.verify_bundle(bundle_path, key), expected)

    @unittest.skipUnless(POSIX, "a second leading slash and hard links as POSIX has them")
    def test_trusted_key_by_identity(self):
        # Other names of the bundle's own key, or of the bundle, may not make it the trust anchor: such a
        # bundle verifies against the key its maker chose.
        bundle = self.fresh()
        own_key = bundle / "public.pem"
        (bundle / "attachments" / "keys").mkdir()
        carried = bundle / "attachments" / "keys" / "signer.pem"
        shutil.copyfile(self.trusted, carried)
        raw = carried.read_bytes()

        def list_carried(manifest):
            manifest["files"].append({"path": "attachments/keys/signer.pem", "size": len(raw),
                                      "sha256": bundles.hashlib.sha256(raw).hexdigest()})
            manifest["files"].sort(key=lambda record: record["path"])

        bundles.rewrite_manifest(bundle, self.key, list_carried)
        self.assertEqual(verifier.verify_bundle(bundle, self.trusted), [])
        outside_link = self.base / "keys" / f"linked-{self.counter}.pem"
        os.link(own_key, outside_link)
        trusted_link = self.base / "keys" / f"trusted-link-{self.counter}.pem"
        os.link(self.trusted, trusted_link)
        refused = ["trusted public key must be supplied from outside the bundle"]
        cases = [
            ("bundle spelled with a second leading slash", "/" + str(bundle), own_key, refused),
            ("key spelled with a second leading slash", bundle, "/" + str(own_key), refused),
            ("hard link to the bundle's key, outside it", bundle, outside_link, refused),
            ("key carried below the bundle, spelled otherwise", "/" + str(bundle), carried, refused),
            ("key carried below the bundle, the bundle through its parent's dot-dot",
             bundle / "attachments" / ".." / ".." / bundle.name, "/" + str(carried), refused),
            ("both spelled with a second leading slash, key outside", "/" + str(bundle), "/" + str(self.trusted), []),
            ("hard link to a key outside", bundle, trusted_link, []),
        ]
        for label, bundle_path, key, expected in cases:
            with self.subTest(label):
                self.assertEqual(verifier.verify_bundle(bundle_path, key), expected)
        # Only what exists is compared: a missing bundle still fails when it is opened, after the key.
        missing = "/" + str(self.base / "no-such-bundle")
        (message,) = verifier.verify_bundle(missing, self.trusted)
        self.assertIn(str(pathlib.Path(missing)) + "'", message)

    def test_trusted_key_in_a_directory_named_like_the_bundle_but_for_case(self):
        # On a case-insensitive file system that numbers each spelling of a name apart, these name the
        # bundle's own key; here they are other directories holding a copy, refused all the same.
        refused = ["trusted public key must be supplied from outside the bundle"]
        top = self.base / f"spellings{self.counter}"
        type(self).counter += 1
        top.mkdir()
        cases = [
            ("upper case", "evidence", "EVIDENCE", refused),
            ("sharp s and SS", "stra\u00dfe", "STRASSE", refused),
            ("composed and decomposed accent", "d\u00e9p\u00f4t", "De\u0301po\u0302t", refused),
            ("a longer name is another segment", "evidence", "EVIDENCE2", []),
            ("another name", "evidence", "evidencf", []),
        ]
        for label, bundle_name, key_directory, expected in cases:
            with self.subTest(label):
                bundle = top / label.replace(" ", "-") / bundle_name
                shutil.copytree(self.pristine, bundle)
                (bundle.parent / key_directory).mkdir()
                (bundle.parent / "elsewhere").mkdir()
                key = bundle.parent / key_directory / "public.pem"
                shutil.copyfile(bundle / "public.pem", key)
                self.assertEqual(verifier.verify_bundle(bundle, key), expected)
                # Also when the key path climbs out and back in through "..".
                climbing = bundle.parent / "elsewhere" / ".." / key_directory / "public.pem"
                self.assertEqual(verifier.verify_bundle(bundle, climbing), expected)

    def test_trusted_key_through_another_mount(self):
        # An overlay mount shows the bundle's directories and files under another device number with their
        # own file numbers and modification times: presented here through the status calls.
        bundle = self.fresh()
        mirror = self.base / f"mirror{self.counter}"
        shutil.copytree(bundle, mirror)
        real_stat = os.stat
        bundle_status, key_status = real_stat(bundle), real_stat(bundle / "public.pem")

        def presenting(shown):
            def fake_stat(path, *arguments, **options):
                status = real_stat(path, *arguments, **options)
                if isinstance(path, (str, os.PathLike)) and not options.get("dir_fd"):
                    like = shown.get(os.fspath(path))
                    if like is not None:
                        fields = dict((name, getattr(status, name)) for name in dir(status) if name.startswith("st_"))
                        fields.update(like)
                        return mock.Mock(**fields)
                return status
            return fake_stat

        def seen_as(status, **changes):
            return dict({"st_ino": status.st_ino, "st_mtime_ns": status.st_mtime_ns,
                         "st_dev": status.st_dev + 1}, **changes)

        refused = ["trusted public key must be supplied from outside the bundle"]
        key = mirror / "public.pem"
        cases = [
            ("the key's directory is the bundle through another mount", {str(mirror): seen_as(bundle_status)},
             refused),
            ("the key is the bundle's public.pem through another mount", {str(key): seen_as(key_status)}, refused),
            ("the key's directory has the bundle's file number but another time",
             {str(mirror): seen_as(bundle_status, st_mtime_ns=bundle_status.st_mtime_ns + 1)}, []),
            ("the key has the bundle key's file number but another time",
             {str(key): seen_as(key_status, st_mtime_ns=key_status.st_mtime_ns + 1)}, []),
        ]
        for label, shown, expected in cases:
            with self.subTest(label):
                with mock.patch.object(os, "stat", presenting(shown)):
                    self.assertEqual(verifier.verify_bundle(bundle, key), expected)

    def test_key_files_must_hold_public_keys(self):
        # Whatever the tool makes of it, neither the trusted key nor the bundle's own may be a private key.
        def derive_public(argv, **options):
            """Run the tool as a release that reads a private key where a public one is asked for."""
            completed = subprocess.run([bundles.openssl(), *argv[1:]], **options)
            if completed.returncode != 0 and argv[1] == "pkey":
                completed = subprocess.run([bundles.openssl(), *[a for a in argv[1:] if a != "-pubin"]], **options)
            return completed

        deriving = mock.Mock(run=derive_public, PIPE=subprocess.PIPE, TimeoutExpired=subprocess.TimeoutExpired)
        der = subprocess.run([bundles.openssl(), "pkey", "-pubin", "-in", str(self.trusted), "-outform", "DER"],
                             check=True, capture_output=True).stdout
        private_der = subprocess.run([bundles.openssl(), "pkey", "-in", str(self.key), "-outform", "DER"],
                                     check=True, capture_output=True).stdout
        comments = self.base / "keys" / "commented.pem"
        pem = self.trusted.read_bytes()
        comments.write_bytes(b"#" * (verifier.MAX_KEY_BYTES - len(pem) - 1) + b"\n" + pem)
        private_in_bundle = self.fresh()
        bundles.update_file(private_in_bundle, "public.pem", private_der, self.key)
        der_in_bundle = self.fresh()
        bundles.update_file(der_in_bundle, "public.pem", der, self.key)
        not_public = ["only Ed25519 public keys are accepted"]
        # (label, bundle, key, verdict with the tool here, verdict with a deriving tool)
        cases = [
            ("the signer's private key as the trusted key", self.pristine, self.key, not_public, not_public),
            ("a DER private key as the bundle's key", private_in_bundle, self.trusted,
             ["OpenSSL key or signature operation failed"], not_public),
            ("the trusted key in DER form in the bundle", der_in_bundle, self.trusted, [], []),
            ("a trusted key after comment lines, 64 KiB in all", self.pristine, comments, [], []),
        ]
        for label, bundle, key, expected, derived in cases:
            with self.subTest(label):
                self.assertEqual(verifier.verify_bundle(bundle, key), expected)
                with mock.patch.object(verifier, "subprocess", deriving):
                    self.assertEqual(verifier.verify_bundle(bundle, key), derived)

    def test_path_checks_through_the_module_name(self):
        seen = []
        with mock.patch.object(verifier, "_no_symlink_components", seen.append):
            self.assertEqual(self.verify(str(self.pristine)), [])
        self.assertEqual(seen[:2], [self.pristine, self.trusted])
        self.assertTrue(all(isinstance(path, pathlib.PurePath) for path in seen))

        def refuse_quietly(path):
            raise ValueError("")

        with mock.patch.object(verifier, "_no_symlink_components", refuse_quietly):
            self.assertEqual(self.verify(self.pristine), ["bundle verification failed"])

    def test_verify_bundle_catches_only_its_kinds(self):
        for error, caught in [(OSError(5, "Input/output error"), True), (TypeError("t"), True),
                              (RecursionError("r"), True), (KeyError("k"), False)]:
            with self.subTest(type(error).__name__):
                with mock.patch.object(verifier, "_verify_cryptographic", side_effect=error):
                    if caught:
                        self.assertEqual(verifier.verify_bundle("b", "k"), [str(error)])
                    else:
                        self.assertRaises(KeyError, verifier.verify_bundle, "b", "k")


class CommandLineTest(BundleFixture):
    def main(self, *argv):
        """Run main in process; return (status, stdout, stderr)."""
        return bundles.run_main(verifier, argv)

    def test_verdicts(self):
        key = str(self.trusted)
        bundle = str(self.pristine)
        dashed = self.base / "-dashed"
        if not dashed.exists():
            shutil.copytree(self.pristine, dashed)
        for label, argv in [
            ("plain", [bundle, "--public-key", key]),
            ("value after =", [bundle, f"--public-key={key}"]),
            ("shortened option", ["--pub", key, bundle]),
            ("given twice, the last counts", ["--public-key", str(self.other_public), bundle, "--public-key", key]),
            ("bundle path after --", ["--public-key", key, "--", "-dashed"]),
        ]:
            with self.subTest(label):
                with bundles.working_directory(self.base):
                    self.assertEqual(self.main(*argv), (0, "\n".join(VERIFIED) + "\n", ""))
        broken = self.fresh()
        (broken / "attachments" / "a.txt").write_bytes(b"beta\n")
        self.assertEqual(self.main(str(broken), "--public-key", key),
                         (1, "", "FAILED: bundle file size or hash mismatch: attachments/a.txt\n"))

    def test_out_of_memory_is_no_verdict(self):
        # One line and status 2, text also under --json, printed only once the error and what was half
        # built when it came are gone, so that printing has the memory back.
        held = []

        class HalfBuilt:
            """Stands for a value the verification was building."""

        def exhausted(*arguments):
            value = HalfBuilt()
            held.append(weakref.ref(value))
            raise MemoryError()

        class Watching(io.StringIO):
            """Standard error that notes, at each write, whether the error and the value are still held."""

            def write(self, text):
                seen.append((sys.exc_info()[0], held[-1]() is not None))
                return super().write(text)

        argv = [str(self.pristine), "--public-key", str(self.trusted)]
        cases = [
            ("while verifying", "_verify_cryptographic", []),
            ("while verifying, --json", "_verify_cryptographic", ["--json"]),
            ("while reading JSON", "_json", []),
            ("while building the JSON verdict", "_verdict_object", ["--json"]),
        ]
        for label, function, options in cases:
            with self.subTest(label):
                seen = []
                out, err = io.StringIO(), Watching()
                with mock.patch.object(verifier, function, exhausted), \
                        mock.patch.object(sys, "stdout", out), mock.patch.object(sys, "stderr", err):
                    status = verifier.main(argv + options)
                self.assertEqual((status, out.getvalue(), err.getvalue()),
                                 (2, "", "not enough memory to verify the bundle\n"))
                self.assertEqual({error for error, _alive in seen}, {None})
                if platform.python_implementation() == "CPython":  # elsewhere a collection frees it later
                    self.assertEqual({alive for _error, alive in seen}, {False})

    def test_malformed_command_lines_and_help(self):
        for label, argv in [("no arguments", []), ("no key", [str(self.pristine)]),
                            ("two bundles", [str(self.pristine), str(self.pristine), "--public-key", "k"]),
                            ("unknown option", [str(self.pristine), "--public-key", "k", "--fast"])]:
            with self.subTest(label):
                with mock.patch.object(verifier, "_verify_cryptographic", side_effect=AssertionError("verified")):
                    status, out, err = self.main(*argv)
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.startswith("usage: "))
        status, out, err = self.main("-h")
        self.assertEqual((status, err), (0, ""))
        description = out.split("\n\n")[1]
        self.assertEqual(" ".join(description.split()),
                         " ".join((verifier.HELP_DESCRIPTION + " " + verifier.HELP_STANDALONE).split()))
        self.assertTrue(out.startswith("usage: verify_bundle.py "), out)
        for words in ("BUNDLE", "--public-key KEY", "--json", "--explain", ".tar.gz", "put -- before", "Exit status: 0"):
            self.assertIn(words, " ".join(out.split()))
        # Run by itself the script reads neither of the launcher's variables, and there is no other verifier.
        for words in ("GRINDLEWICK_PYTHON", "GRINDLEWICK_OPENSSL", "installed main verifier"):
            self.assertNotIn(words, out)


PROMPT_BOUND_SECONDS = 10.0


def run_on_terminal(argv, limit, environment):
    """Run argv in a session of its own on a new pseudo-terminal, its controlling terminal, killed after limit
    seconds; return (status, seconds, what it wrote on the terminal, whether echo is on afterwards)."""
    import fcntl
    import pty
    import select
    import termios
    import time

    master, slave = pty.openpty()
    try:
        def attach():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        started = time.monotonic()
        process = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=environment,
                                   preexec_fn=attach)
        output = bytearray()
        while True:
            if select.select([master], [], [], 0.05)[0]:
                output += os.read(master, 4096)
            if process.poll() is not None or time.monotonic() - started > limit:
                break
        seconds = time.monotonic() - started
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)  # openssl waiting at the prompt with it
            process.wait()
        while select.select([master], [], [], 0.05)[0]:
            try:
                piece = os.read(master, 4096)
            except OSError:
                break
            if not piece:
                break
            output += piece
        echo = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
    finally:
        os.close(master)
        os.close(slave)
    return process.returncode, seconds, output.decode("utf-8", "replace"), echo


@unittest.skipUnless(POSIX, "a pseudo-terminal as POSIX has it")
class TerminalTest(BundleFixture):
    """A key that asks for a pass phrase never reaches the recipient's terminal."""

    def test_encrypted_keys_fail_without_asking(self):
        keys = self.base / "keys"
        encrypted_pem = bundles.subprocess.run(
            [bundles.openssl(), "pkey", "-in", str(self.key), "-aes-256-cbc", "-passout", "pass:x"],
            check=True, capture_output=True).stdout
        encrypted_der = bundles.subprocess.run(
            [bundles.openssl(), "pkcs8", "-topk8", "-in", str(self.key), "-outform", "DER", "-passout", "pass:x"],
            check=True, capture_output=True).stdout
        forms = {
            "traditional.pem": bundles.encryption_header_block(b"RSA PRIVATE KEY"),
            "headers.pem": bundles.encryption_header_block(b"PUBLIC KEY"),
            "pkcs8.pem": encrypted_pem,
            "pkcs8.der": encrypted_der,
        }
        for name, raw in forms.items():
            (keys / name).write_bytes(raw)
        carrying = {}
        for name in ("traditional.pem", "headers.pem", "pkcs8.der"):
            carrying[name] = self.fresh()
            bundles.update_file(carrying[name], "public.pem", forms[name], self.key)
        failed = "OpenSSL key or signature operation failed"
        not_public = "only Ed25519 public keys are accepted"
        cases = [
            ("trusted key: PEM with pass phrase headers", self.pristine, keys / "traditional.pem", not_public),
            ("trusted key: public key label with pass phrase headers", self.pristine, keys / "headers.pem", failed),
            ("trusted key: encrypted PEM", self.pristine, keys / "pkcs8.pem", not_public),
            ("trusted key: encrypted DER", self.pristine, keys / "pkcs8.der", failed),
            ("bundle's key: PEM with pass phrase headers", carrying["traditional.pem"], self.trusted,
             "private key material is present in bundle: public.pem"),
            ("bundle's key: public key label with pass phrase headers", carrying["headers.pem"], self.trusted, failed),
            ("bundle's key: encrypted DER", carrying["pkcs8.der"], self.trusted, failed),
        ]
        environment = dict(os.environ, PATH=os.path.dirname(bundles.openssl()) + os.pathsep + os.environ["PATH"])
        for label, bundle, key, message in cases:
            for json_verdict in (False, True):
                with self.subTest(label, json=json_verdict):
                    argv = [PYTHON, "-B", str(SCRIPT), str(bundle), "--public-key", str(key)]
                    # A prompt holds the run until the tool's 15 s limit; one that asks nothing ends long before
                    # the bound, which leaves room for a slow interpreter start on a loaded machine.
                    status, seconds, output, echo = run_on_terminal(argv + ["--json"] * json_verdict,
                                                                    PROMPT_BOUND_SECONDS, environment)
                    self.assertNotIn("pass phrase", output.lower())
                    self.assertLess(seconds, PROMPT_BOUND_SECONDS, "the run did not end")
                    self.assertTrue(echo, "the terminal was left without echo")
                    self.assertEqual(status, 1)
                    if json_verdict:
                        self.assertEqual(json.loads(output)["failure"], message)
                    else:
                        self.assertEqual(output, "FAILED: " + message + "\r\n")


class RunByItselfTest(BundleFixture):
    """The script run as a program starts only an openssl found through an absolute search path entry."""

    def run_script(self, cwd, path, *argv):
        environment = dict(os.environ, PATH=path)
        return subprocess.run([PYTHON, "-B", str(SCRIPT), *argv], cwd=cwd, env=environment,
                              capture_output=True, text=True, timeout=120)

    @unittest.skipUnless(POSIX, "a planted program as POSIX runs it")
    def test_planted_openssl_is_never_started(self):
        received = self.fresh()
        marker = self.base / f"planted-ran-{self.counter}"
        planted = f"#!/bin/sh\ntouch '{marker}'\nexit 0\n"
        for directory in (received, received / "attachments"):
            (directory / "openssl").write_text(planted)
            os.chmod(directory / "openssl", 0o755)
        # The planted programs are extra files; verify against a bundle that does not hold them.
        tool_directory = os.path.dirname(bundles.openssl())
        argv = [str(self.pristine), "--public-key", str(self.trusted)]
        for label, path, expected_status in [
            ("empty, dot and relative entries before the real one",
             os.pathsep.join(["", ".", "attachments", tool_directory]), 0),
            ("only the current directory and relative entries", os.pathsep.join(["", ".", "attachments"]), 1),
        ]:
            with self.subTest(label):
                result = self.run_script(received, path, *argv)
                self.assertEqual(result.returncode, expected_status, result.stderr)
                if expected_status == 0:
                    self.assertEqual((result.stdout, result.stderr), ("\n".join(VERIFIED) + "\n", ""))
                else:
                    self.assertEqual((result.stdout, result.stderr),
                                     ("", "FAILED: OpenSSL 1.1.1 or newer with Ed25519 support is required\n"))
                self.assertFalse(marker.exists(), "the planted program ran")

    @unittest.skipUnless(POSIX, "an ignored SIGCHLD as POSIX passes it on")
    def test_inherited_ignored_sigchld_does_not_turn_a_forgery_into_success(self):
        # With SIGCHLD ignored, a child's status cannot be collected and the
        # standard runner reports it as 0: every openssl run would pass.
        forged = self.fresh()
        signature = forged / "signature.base64"
        text = bytearray(signature.read_bytes())
        text[0] = ord("B") if text[0] != ord("B") else ord("C")
        signature.write_bytes(bytes(text))
        result = subprocess.run(
            [PYTHON, "-B", str(SCRIPT), str(forged), "--public-key", str(self.trusted)],
            capture_output=True, text=True, timeout=120,
            preexec_fn=lambda: signal.signal(signal.SIGCHLD, signal.SIG_IGN))
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "FAILED: detached signature verification failed\n"))

    @unittest.skipUnless(POSIX, "a stand-in tool as a shell script")
    def test_openssl_older_than_3_is_told_apart_from_a_forgery(self):
        forged = self.fresh()
        signature = forged / "signature.base64"
        text = bytearray(signature.read_bytes())
        text[0] = ord("B") if text[0] != ord("B") else ord("C")
        signature.write_bytes(bytes(text))
        tools = self.base / f"tools{self.counter}"
        tools.mkdir()
        log = tools / "calls"
        argv = ["--public-key", str(self.trusted)]
        old = b"OpenSSL 1.1.1w  11 Sep 2023\n"
        # (label, what `version` prints, whether -rawin is refused, bundle, status, stdout, stderr, runs)
        cases = [
            ("1.1.1 on a genuine bundle", old, True, self.pristine, 2, "", "OpenSSL 3 or newer is required.\n",
             ["pkey", "pkeyutl", "version"]),
            ("1.1.1 on a forged bundle", old, True, forged, 2, "", "OpenSSL 3 or newer is required.\n",
             ["pkey", "pkeyutl", "version"]),
            ("another product", b"LibreSSL 3.8.2\n", True, self.pristine, 2, "",
             "OpenSSL 3 or newer is required.\n", ["pkey", "pkeyutl", "version"]),
            ("3 on a genuine bundle: never asked", b"OpenSSL 3.0.13 30 Jan 2024\n", False, self.pristine, 0,
             "\n".join(VERIFIED) + "\n", "", ["pkey", "pkeyutl", "pkey"]),
            ("3 on a forged bundle: asked once", b"OpenSSL 3.0.13 30 Jan 2024\n", False, forged, 1, "",
             "FAILED: detached signature verification failed\n", ["pkey", "pkeyutl", "version"]),
        ]
        for label, version, refuses_rawin, bundle, status, stdout, stderr, runs in cases:
            with self.subTest(label):
                (tools / "openssl").write_text(
                    "#!/bin/sh\n"
                    f"echo \"$1\" >> '{log}'\n"
                    f"if [ \"$1\" = version ]; then printf '%s' '{version.decode()}'; exit 0; fi\n"
                    + ("case \" $* \" in *' -rawin '*) echo 'pkeyutl: Unknown option: -rawin' >&2; exit 1;; esac\n"
                       if refuses_rawin else "")
                    + f"exec '{bundles.openssl()}' \"$@\"\n")
                os.chmod(tools / "openssl", 0o755)
                if log.exists():
                    log.unlink()
                result = self.run_script(self.base, str(tools), str(bundle), *argv)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (status, stdout, stderr))
                self.assertEqual(log.read_text().split(), runs)

    def test_failure_while_loading_is_a_dependency_failure(self):
        # A module of the standard library that fails to load, shadowed beside a copy of the script.
        directory = self.base / f"shadowed{self.counter}"
        type(self).counter += 1
        directory.mkdir()
        shutil.copyfile(SCRIPT, directory / "verify_bundle.py")
        (directory / "tempfile.py").write_text("raise RuntimeError('planted\\nfailure')\n")
        result = subprocess.run([PYTHON, "-B", str(directory / "verify_bundle.py"), str(self.pristine),
                                 "--public-key", str(self.trusted)], capture_output=True, text=True, timeout=120)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (2, "", "Verifier dependency failed: RuntimeError: planted failure\n"))

    def test_out_of_memory_while_loading(self):
        # A module of the standard library that runs out of memory as it loads, shadowed beside a copy.
        directory = self.base / f"exhausted{self.counter}"
        type(self).counter += 1
        directory.mkdir()
        shutil.copyfile(SCRIPT, directory / "verify_bundle.py")
        (directory / "argparse.py").write_text("raise MemoryError()\n")
        result = subprocess.run([PYTHON, "-B", str(directory / "verify_bundle.py"), str(self.pristine),
                                 "--public-key", str(self.trusted)], capture_output=True, text=True, timeout=120)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (2, "", "not enough memory to verify the bundle\n"))

    @unittest.skipUnless(POSIX, "an address-space limit as POSIX sets it")
    def test_out_of_memory_under_an_address_space_limit(self):
        # A signed report of one-element lists nested 509 deep costs the reader about 60 times its size:
        # 4 MiB of it exhaust a limit under which a small bundle verifies.
        implementation = subprocess.run([PYTHON, "-c", "import platform; print(platform.python_implementation())"],
                                        capture_output=True, text=True, check=True).stdout.strip()
        if implementation != "CPython":
            self.skipTest("PyPy's collector ends the process itself when it finds no memory")
        limit = 150 * 1024 * 1024
        head = ('{"contract_sha256":"%s","evidence":{"root_sha256":"%s"},"data":['
                % (bundles.CONTRACT_SHA256, bundles.ROOT_SHA256)).encode()
        nested = b"[" * 509 + b"]" * 509
        report = head + b",".join([nested] * (4 * PIECE // len(nested))) + b"]}"
        heavy = bundles.make_bundle(self.base, key=self.key, report=report, name=f"heavy{self.counter}")
        type(self).counter += 1
        launcher = os.environ.get("GRINDLEWICK_LAUNCHER")
        environment = dict(os.environ, GRINDLEWICK_PYTHON=PYTHON, GRINDLEWICK_OPENSSL=bundles.openssl(),
                           PATH=os.path.dirname(bundles.openssl()) + os.pathsep + os.environ.get("PATH", ""))
        entries = [("the script by itself", [PYTHON, "-B", str(SCRIPT)])]
        if launcher:
            entries.append(("the launcher", [launcher]))
        producer = [PYTHON, "-B", str(bundles.PRODUCER_PATH), "--private-key", str(self.key)]

        def limited():
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        def run(argv):
            return subprocess.run(argv, capture_output=True, text=True, env=environment, cwd=self.base,
                                  preexec_fn=limited, timeout=120)

        for label, entry in entries:
            for options in ([], ["--json"]):
                with self.subTest(label, options=options):
                    small = run(entry + [str(self.pristine), "--public-key", str(self.trusted)] + options)
                    self.assertEqual(small.returncode, 0, small.stderr)
                    result = run(entry + [str(heavy), "--public-key", str(self.trusted)] + options)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (2, "", "not enough memory to verify the bundle\n"))
        (self.base / "heavy-report.json").write_bytes(report)
        result = run(producer + ["--report", "heavy-report.json", "heavy-again"])
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (2, "", "not enough memory to verify the bundle\n"))
        self.assertFalse((self.base / "heavy-again").exists())

    def test_usage_and_help_name_the_script(self):
        result = self.run_script(self.base, os.environ.get("PATH", ""))
        self.assertEqual(result.returncode, 2)
        self.assertTrue(result.stderr.startswith("usage: verify_bundle.py "))
        result = self.run_script(self.base, os.environ.get("PATH", ""), "--help")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertIn("Verify an evidence bundle offline", result.stdout)

    def test_bundle_named_like_an_option(self):
        # After "--" a directory named like an option is the bundle; before the options it asks for help.
        path = os.environ.get("PATH", "")
        for name in ("--help", "-h", "--he"):
            with self.subTest(name=name):
                bundle = self.base / name
                if not bundle.exists():
                    shutil.copytree(self.pristine, bundle)
                result = self.run_script(self.base, path, "--public-key", str(self.trusted), "--", name)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "\n".join(VERIFIED) + "\n", ""))
                (bundle / "attachments" / "a.txt").write_bytes(b"omega\n")
                result = self.run_script(self.base, path, "--public-key", str(self.trusted), "--", name)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", "FAILED: bundle file size or hash mismatch: attachments/a.txt\n"))
                result = self.run_script(self.base, path, name, "--public-key", str(self.trusted))
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertTrue(result.stdout.startswith("usage: verify_bundle.py "))

    @unittest.skipUnless(POSIX, "executable bits as POSIX keeps them")
    def test_search(self):
        directory = self.base / "search"
        for name, mode in [("plain/openssl", 0o644), ("tool/openssl", 0o755), ("later/openssl", 0o755)]:
            path = directory / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("#!/bin/sh\n")
            os.chmod(path, mode)
        (directory / "dir" / "openssl").mkdir(parents=True)
        entries = [str(directory / "missing"), str(directory / "plain"), str(directory / "dir"), "",
                   "tool", str(directory / "tool"), str(directory / "later")]
        self.assertEqual(verifier._search_openssl({"PATH": os.pathsep.join(entries)}),
                         str(directory / "tool" / "openssl"))
        self.assertIsNone(verifier._search_openssl({"PATH": os.pathsep.join(entries[:5])}))

    def test_standalone_runner(self):
        calls = []
        fake = type("Module", (), {"PIPE": subprocess.PIPE, "TimeoutExpired": subprocess.TimeoutExpired,
                                   "run": staticmethod(lambda argv, **options: calls.append((argv, options)))})
        runner = verifier._standalone_runner(fake, "/opt/tool/openssl")
        self.assertEqual({name for name in vars(runner)}, {"run", "PIPE", "TimeoutExpired"})
        self.assertIs(runner.TimeoutExpired, subprocess.TimeoutExpired)
        runner.run(["openssl", "version"], timeout=15)
        self.assertEqual(calls, [(["/opt/tool/openssl", "version"], {"timeout": 15})])
        for argv in (["/opt/tool/openssl", "version"], ["OpenSSL"], ["sh", "-c", "true"]):
            with self.subTest(argv):
                with self.assertRaisesRegex(ValueError, "^unexpected verifier dependency$"):
                    runner.run(argv)
        self.assertEqual(len(calls), 1)
        unresolved = verifier._standalone_runner(fake, None)
        with mock.patch.object(verifier, "subprocess", unresolved):
            with self.assertRaisesRegex(ValueError, "^OpenSSL 1.1.1 or newer with Ed25519 support is required$"):
                verifier._openssl(["version"])


if __name__ == "__main__":
    unittest.main()
