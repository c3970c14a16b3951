# SPDX-License-Identifier: Apache-2.0
"""Bundle format checks of the verifier: manifest shape, signature file form, report anchors."""

import base64
import copy
import unittest

import bundles

verifier = bundles.verifier()

DIGEST = "ab" * 32
OTHER = "cd" * 32
MIB = 1024 * 1024


def record(path, size=1, sha256=DIGEST):
    return {"path": path, "sha256": sha256, "size": size}


def manifest(files=None):
    """A manifest that passes the shape check."""
    return {
        "algorithm": "Ed25519",
        "domain": "Grindlewick.EvidenceBundle",
        "files": files if files is not None else [record("attachments/a.txt"), record("public.pem"),
                                                 record("report.json")],
        "report": {"contract_sha256": OTHER, "path": "report.json", "root_sha256": DIGEST},
        "schema": verifier.SCHEMA,
        "schema_version": 1,
        "signer": {"public_key_sha256": DIGEST},
    }


def attachments(count, size=0):
    """count attachment records in path order."""
    return [record(f"attachments/f{index:04}", size) for index in range(count)]


class ManifestShapeTest(unittest.TestCase):
    FIELDS = "unexpected or missing manifest fields"
    SCHEMA = "unsupported manifest schema, domain or algorithm"
    SIGNER = "invalid signing public key fingerprint"
    ANCHOR = "invalid report anchor"
    COUNT = "invalid manifest file count"
    RECORD = "invalid manifest file record"
    PAYLOAD = "unexpected bundle payload path"
    DUPLICATE = "duplicate manifest file path"
    SIZE = "invalid file size or file exceeds size limit"
    FILE_DIGEST = "invalid file digest"
    MISSING = "missing report or public key record"
    ORDER = "manifest file records must be sorted by path"
    TOTAL = "bundle exceeds total size limit"

    @staticmethod
    def set_(key, value):
        return lambda m: m.__setitem__(key, value)

    @staticmethod
    def files(*records):
        return lambda m: m.__setitem__("files", list(records))

    def cases(self):
        s, f = self.set_, self.files
        pem, rep = record("public.pem"), record("report.json")
        return [
            ("an eighth member, whatever else is wrong", lambda m: m.update(extra=1, schema="x"), self.FIELDS),
            ("a member missing", lambda m: m.pop("domain"), self.FIELDS),
            ("schema_version true", s("schema_version", True), self.SCHEMA),
            ("schema_version 1.0", s("schema_version", 1.0), self.SCHEMA),
            ("schema_version \"1\"", s("schema_version", "1"), self.SCHEMA),
            ("schema with a final solidus", s("schema", verifier.SCHEMA + "/"), self.SCHEMA),
            ("schema in another case", s("schema", verifier.SCHEMA.replace("grindlewick", "Grindlewick")), self.SCHEMA),
            ("another domain", s("domain", "Grindlewick.Other"), self.SCHEMA),
            ("another algorithm", s("algorithm", "ed25519"), self.SCHEMA),
            ("fingerprint in upper case", s("signer", {"public_key_sha256": DIGEST.upper()}), self.SIGNER),
            ("fingerprint of 63 characters", s("signer", {"public_key_sha256": DIGEST[:63]}), self.SIGNER),
            ("fingerprint of 65 characters", s("signer", {"public_key_sha256": DIGEST + "a"}), self.SIGNER),
            ("signer with a second member", s("signer", {"public_key_sha256": DIGEST, "x": 1}), self.SIGNER),
            ("signer not an object", s("signer", DIGEST), self.SIGNER),
            ("anchor path in another case", lambda m: m["report"].update(path="Report.json"), self.ANCHOR),
            ("anchor with a fourth member", lambda m: m["report"].update(extra=DIGEST), self.ANCHOR),
            ("anchor digest not a string", lambda m: m["report"].update(root_sha256=None), self.ANCHOR),
            ("one file", f(pem), self.COUNT),
            ("1025 files", f(*attachments(1023), pem, rep, record("z")), self.COUNT),
            ("files not an array", s("files", {"public.pem": pem}), self.COUNT),
            ("record with a fourth member", f(dict(pem, mode=1), rep), self.RECORD),
            ("record not an object", f("public.pem", rep), self.RECORD),
            ("path a number", f(record(7), pem, rep), "invalid bundle file path"),
            ("path attachments/", f(record("attachments/"), pem, rep), "unsafe bundle file path"),
            ("path with a dot-dot segment", f(record("attachments/../x"), pem, rep), "unsafe bundle file path"),
            ("path manifest.json", f(record("manifest.json"), pem, rep), self.PAYLOAD),
            ("path signature.base64", f(pem, rep, record("signature.base64")), self.PAYLOAD),
            ("path attachments", f(record("attachments"), pem, rep), self.PAYLOAD),
            ("duplicate, also out of order", f(rep, pem, rep), self.DUPLICATE),
            # Names that are one file where letter case is folded: files, or a file and another's directory.
            ("two files equal but for case", f(record("attachments/Notes.txt"), record("attachments/notes.txt"),
                                               pem, rep), self.DUPLICATE),
            ("two directories equal but for case", f(record("attachments/Logs/a"), record("attachments/logs/b"),
                                                     pem, rep), self.DUPLICATE),
            ("a file and a directory equal but for case", f(record("attachments/A"), record("attachments/a/b"),
                                                            pem, rep), self.DUPLICATE),
            ("the capital only in the later file", f(record("attachments/notes.txt"), record("attachments/Notes.txt"),
                                                     pem, rep), self.DUPLICATE),
            ("the capital only in the later directory", f(record("attachments/logs/b"), record("attachments/Logs/a"),
                                                          pem, rep), self.DUPLICATE),
            ("report.json over its limit", f(pem, record("report.json", 16 * MIB + 1)), self.SIZE),
            ("public.pem over its limit", f(record("public.pem", 64 * 1024 + 1), rep), self.SIZE),
            ("attachment over its limit", f(record("attachments/a", 64 * MIB + 1), pem, rep), self.SIZE),
            ("negative size", f(record("attachments/a", -1), pem, rep), self.SIZE),
            ("size 5.0", f(record("attachments/a", 5.0), pem, rep), self.SIZE),
            ("size false", f(record("attachments/a", False), pem, rep), self.SIZE),
            ("bad size and bad digest", f(record("attachments/a", -1, "x"), pem, rep), self.SIZE),
            ("digest in upper case", f(record("attachments/a", 1, DIGEST.upper()), pem, rep), self.FILE_DIGEST),
            ("digest not a string", f(record("attachments/a", 1, 5), pem, rep), self.FILE_DIGEST),
            ("no public.pem, also out of order", f(rep, record("attachments/a")), self.MISSING),
            ("report.json before public.pem", f(rep, pem), self.ORDER),
            ("attachment after public.pem", f(pem, record("attachments/a"), rep), self.ORDER),
            ("total one byte over",
             f(*attachments(4, 64 * MIB), record("public.pem", 0), record("report.json", 1)), self.TOTAL),
        ]

    def test_refusals(self):
        for label, edit, message in self.cases():
            with self.subTest(label):
                value = manifest()
                edit(value)
                with self.assertRaises(ValueError) as caught:
                    verifier._manifest_shape(value)
                self.assertEqual(str(caught.exception), message)

    def test_accepted_shapes(self):
        pem, rep = record("public.pem", 64 * 1024), record("report.json", 16 * MIB)
        cases = [
            ("limits themselves", [record("attachments/a", 64 * MIB), pem, rep]),
            ("exactly two files", [record("public.pem", 0), record("report.json", 0)]),
            ("exactly 1024 files", attachments(1022) + [pem, rep]),
            ("total exactly at the limit", attachments(4, 64 * MIB) + [record("public.pem", 0),
                                                                      record("report.json", 0)]),
            ("path order by code point", [record("attachments/a-b"), record("attachments/a.txt"),
                                          record("attachments/a/x"), record("attachments/a_"), pem, rep]),
            ("a file on another's directory path", [record("attachments/a"), record("attachments/a/b"), pem, rep]),
        ]
        for label, files in cases:
            with self.subTest(label):
                records = verifier._manifest_shape(manifest(files))
                self.assertEqual(list(records), [item["path"] for item in files])
                self.assertEqual(list(records.values()), files)


class SignatureFileTest(unittest.TestCase):
    SIGNATURE = bytes(range(64))
    GOOD = base64.b64encode(SIGNATURE) + b"\n"
    ENCODING = "invalid detached signature encoding"
    FORM = "invalid detached Ed25519 signature"

    def test_forms(self):
        good = self.GOOD
        self.assertEqual(len(good), 89)
        self.assertIn(good[85:86], b"AQgw")
        cases = [
            ("without its final line feed", good[:-1], self.FORM),
            ("two final line feeds", good + b"\n", self.FORM),
            ("carriage return before the line feed", good[:-1] + b"\r\n", self.ENCODING),
            ("86th character with low bits set", good[:85] + b"x" + good[86:], self.FORM),
            ("63-byte value", base64.b64encode(self.SIGNATURE[:63]) + b"\n", self.FORM),
            ("65-byte value", base64.b64encode(self.SIGNATURE + b"!") + b"\n", self.FORM),
            ("empty", b"", self.FORM),
            ("line feeds only", b"\n\n", self.FORM),
            ("space inside", good[:10] + b" " + good[11:], self.ENCODING),
            ("line feed inside", good[:44] + b"\n" + good[44:], self.ENCODING),
            ("URL-safe alphabet", base64.urlsafe_b64encode(b"\xfb\xff" * 32) + b"\n", self.ENCODING),
            ("padding in the middle", good[:40] + b"=" + good[41:], self.ENCODING),
            ("not whole groups of four", good[:-4] + b"\n", self.ENCODING),
            ("three padding characters", good[:84] + b"A===\n", self.ENCODING),
        ]
        self.assertEqual(verifier._detached_signature(good), self.SIGNATURE)
        for label, raw, message in cases:
            with self.subTest(label):
                with self.assertRaises(ValueError) as caught:
                    verifier._detached_signature(raw)
                self.assertEqual(str(caught.exception), message)


class ReportAnchorTest(unittest.TestCase):
    PLATFORM = "invalid platform snapshot anchor"
    MISMATCH = "report anchors do not match signed manifest"

    def platform(self, **changes):
        report = {
            "schema_version": 1, "kind": "platform-anchor", "snapshot_digest": DIGEST, "scope_digest": OTHER,
            "contract_sha256": OTHER, "evidence": {"root_sha256": DIGEST},
            "claim": "frozen_assessment_snapshot_not_network_execution",
        }
        report.update(changes)
        return report

    def test_rules(self):
        plain = {"contract_sha256": OTHER, "evidence": {"root_sha256": DIGEST, "more": 1}, "free": [1]}
        with_platform = {"attachments/platform.json": {}, "public.pem": {}, "report.json": {}}
        without_platform = {"public.pem": {}, "report.json": {}}
        cases = [
            ("plain report with further members", plain, without_platform, None),
            ("another kind skips the platform rule", dict(plain, kind="other", schema_version=True),
             without_platform, None),
            ("platform anchor", self.platform(), with_platform, None),
            ("platform anchor without its attachment", self.platform(), without_platform, self.PLATFORM),
            ("platform anchor with a member more", self.platform(note="x"), with_platform, self.PLATFORM),
            ("platform schema_version true", self.platform(schema_version=True), with_platform, self.PLATFORM),
            ("platform evidence with a member more",
             self.platform(evidence={"root_sha256": DIGEST, "x": 1}), with_platform, self.PLATFORM),
            ("platform contract differs from scope", self.platform(contract_sha256=DIGEST), with_platform,
             self.PLATFORM),
            ("platform claim differs", self.platform(claim="network_execution"), with_platform, self.PLATFORM),
            ("platform digest in upper case",
             self.platform(snapshot_digest=DIGEST.upper(), evidence={"root_sha256": DIGEST.upper()}),
             with_platform, self.PLATFORM),
            ("well-formed platform anchor for other digests",
             self.platform(snapshot_digest="ee" * 32, evidence={"root_sha256": "ee" * 32}), with_platform,
             self.MISMATCH),
            ("evidence an array", dict(plain, evidence=[DIGEST]), without_platform, self.MISMATCH),
            ("no contract_sha256", {"evidence": {"root_sha256": DIGEST}}, without_platform, self.MISMATCH),
            ("root digest in upper case", dict(plain, evidence={"root_sha256": DIGEST.upper()}), without_platform,
             self.MISMATCH),
            ("contract digest as a list", dict(plain, contract_sha256=[OTHER]), without_platform, self.MISMATCH),
        ]
        for label, report, records, message in cases:
            with self.subTest(label):
                report = copy.deepcopy(report)
                if message is None:
                    self.assertIsNone(verifier._report_anchors(report, manifest(), records))
                else:
                    with self.assertRaises(ValueError) as caught:
                        verifier._report_anchors(report, manifest(), records)
                    self.assertEqual(str(caught.exception), message)


if __name__ == "__main__":
    unittest.main()
