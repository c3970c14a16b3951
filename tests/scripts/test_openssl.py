# SPDX-License-Identifier: Apache-2.0
"""Ed25519 through the openssl tool: key conversion, signature verification, tool runs, temporary files."""

import os
import pathlib
import stat
import subprocess
import tempfile
import types
import unittest
from unittest import mock

import bundles

verifier = bundles.verifier()
OPENSSL = bundles.openssl()
POSIX = os.name == "posix"

TOOL_MISSING = "OpenSSL 1.1.1 or newer with Ed25519 support is required"
TOOL_FAILED = "OpenSSL key or signature operation failed"
NOT_ED25519 = "only Ed25519 public keys are accepted"


def tool(*arguments, stdin=None):
    """Run the real openssl; return its standard output."""
    return subprocess.run([OPENSSL, *arguments], input=stdin, capture_output=True, check=True).stdout


class OpensslRunner:
    """The shape of the confined runner (run, PIPE, TimeoutExpired only), running the real tool."""

    def __init__(self, behaviour=None):
        self.calls = []
        self.behaviour = behaviour

    def namespace(self):
        return types.SimpleNamespace(run=self.run, PIPE=subprocess.PIPE, TimeoutExpired=subprocess.TimeoutExpired)

    def run(self, argv, **options):
        self.calls.append((list(argv), options))
        if self.behaviour is not None:
            return self.behaviour(argv, options)
        assert argv[0] == "openssl"
        return subprocess.run([OPENSSL, *argv[1:]], **options)


class KeyFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._keys = tempfile.TemporaryDirectory()
        keys = pathlib.Path(cls._keys.name)
        cls.private, cls.public = bundles.make_key(keys, "ed25519")
        cls.other_private, cls.other_public = bundles.make_key(keys, "other")
        cls.keys = {}
        for algorithm in ("ed448", "x25519", "rsa"):
            cls.keys[algorithm] = bundles.make_key(keys, algorithm, algorithm)[1].read_bytes()

    @classmethod
    def tearDownClass(cls):
        cls._keys.cleanup()

    def setUp(self):
        # A private temporary location, to see what the key operations leave behind.
        self._tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self._tmp.cleanup)
        self.tmp = pathlib.Path(self._tmp.name).resolve()
        patcher = mock.patch.object(tempfile, "tempdir", str(self.tmp))
        patcher.start()
        self.addCleanup(patcher.stop)

    def leftovers(self):
        return sorted(name for name in os.listdir(self.tmp) if name.startswith("grindlewick-"))

    def assertRefused(self, message, function, *arguments):
        with self.assertRaises(ValueError) as caught:
            function(*arguments)
        self.assertEqual(str(caught.exception), message)
        return caught.exception


class PublicDerTest(KeyFixture):
    def test_ed25519_key(self):
        pem = self.public.read_bytes()
        der = verifier._public_der(pem)
        self.assertEqual(len(der), 44)
        self.assertTrue(der.startswith(verifier._ED25519_DER_PREFIX))
        self.assertEqual(der, tool("pkey", "-pubin", "-in", str(self.public), "-outform", "DER"))
        # The same key in another PEM layout converts to the same bytes.
        body = b"".join(pem.splitlines()[1:-1])
        rewrapped = b"-----BEGIN PUBLIC KEY-----\r\n" + body[:20] + b"\r\n" + body[20:] + b"\r\n-----END PUBLIC KEY-----\r\n"
        self.assertEqual(verifier._public_der(rewrapped), der)
        self.assertNotEqual(verifier._public_der(self.other_public.read_bytes()), der)
        self.assertEqual(self.leftovers(), [])

    def test_refused_keys(self):
        cases = [
            ("Ed448", self.keys["ed448"], NOT_ED25519),
            ("X25519: 44 bytes, another identifier", self.keys["x25519"], NOT_ED25519),
            ("RSA", self.keys["rsa"], NOT_ED25519),
            ("garbage", b"-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n", TOOL_FAILED),
            ("empty", b"", TOOL_FAILED),
            ("private key", self.private.read_bytes(), NOT_ED25519),
        ]
        for label, key, message in cases:
            with self.subTest(label):
                self.assertRefused(message, verifier._public_der, key)
                self.assertEqual(self.leftovers(), [])


    def test_key_file_encodings(self):
        # Only the DER form itself, or text with one PEM public key block of it, is a public key file,
        # whether or not the tool derives a public key from what it is given.
        pem = self.public.read_bytes()
        der = tool("pkey", "-pubin", "-in", str(self.public), "-outform", "DER")
        private = self.private.read_bytes()
        private_der = tool("pkey", "-in", str(self.private), "-outform", "DER")
        encrypted = tool("pkey", "-in", str(self.private), "-aes-256-cbc", "-passout", "pass:x")
        empty_pass = tool("pkey", "-in", str(self.private), "-aes-256-cbc", "-passout", "pass:")
        encrypted_der = tool("pkcs8", "-topk8", "-in", str(self.private), "-outform", "DER", "-passout", "pass:x")
        headers = bundles.encryption_header_block(b"PUBLIC KEY")
        comments = b"".join(b"# comment line %d\n" % number for number in range(2000))
        padded = (comments + pem)[-verifier.MAX_KEY_BYTES:]
        padded = padded[padded.index(b"\n") + 1:].rjust(verifier.MAX_KEY_BYTES, b"#")
        accepted = [
            ("PEM", pem),
            ("DER", der),
            ("PEM with CR LF and other line lengths", pem.replace(b"\n", b"\r\n")),
            ("comment lines before the block, padded to 64 KiB", padded),
            ("text after the block", pem + b"issued 2026-12-15\n"),
            ("blanks at the ends of lines", b" \n".join(pem.split(b"\n")[:-1]) + b"\t\n"),
        ]
        refused = [
            ("PEM private key", private, NOT_ED25519, NOT_ED25519),
            ("DER private key", private_der, TOOL_FAILED, NOT_ED25519),
            ("encrypted PEM private key", encrypted, NOT_ED25519, NOT_ED25519),
            ("PEM private key encrypted with an empty pass phrase", empty_pass, NOT_ED25519, NOT_ED25519),
            ("public block, then the private key", pem + private, NOT_ED25519, NOT_ED25519),
            ("private key, then the public block", private + pem, NOT_ED25519, NOT_ED25519),
            ("the public block twice", pem + pem, NOT_ED25519, NOT_ED25519),
            ("DER followed by a byte", der + b"\n", NOT_ED25519, NOT_ED25519),
            ("encrypted DER private key", encrypted_der, TOOL_FAILED, TOOL_FAILED),
            ("public key block with encryption headers", headers, TOOL_FAILED, TOOL_FAILED),
        ]
        for runner_label, behaviour in [("the tool", None), ("a tool that derives public halves", derive_public)]:
            runner = OpensslRunner(behaviour)
            with mock.patch.object(verifier, "subprocess", runner.namespace()):
                for label, key in accepted:
                    with self.subTest(label, runner=runner_label):
                        self.assertEqual(verifier._public_der(key), der)
                for label, key, message, derived_message in refused:
                    with self.subTest(label, runner=runner_label):
                        self.assertRefused(derived_message if behaviour else message, verifier._public_der, key)
            self.assertEqual(self.leftovers(), [])


def derive_public(argv, options):
    """Run the real tool as a release that reads a private key where a public one is asked for."""
    completed = subprocess.run([OPENSSL, *argv[1:]], **options)
    if completed.returncode != 0 and argv[1] == "pkey":
        completed = subprocess.run([OPENSSL, *[argument for argument in argv[1:] if argument != "-pubin"]],
                                   **options)
    return completed


class SignatureTest(KeyFixture):
    MESSAGE = b'{"a":1}'

    def test_signatures(self):
        key = self.public.read_bytes()
        domain = verifier.SIGNING_DOMAIN
        self.assertEqual(len(domain), 38)
        good = bundles.sign(self.MESSAGE, self.private)
        self.assertEqual(verifier._signature(self.MESSAGE, key, good), b"")
        self.assertEqual(self.leftovers(), [])
        cases = [
            ("over the message alone", bundles.sign(self.MESSAGE, self.private, domain=b""), key),
            ("domain line ending in CR LF", bundles.sign(self.MESSAGE, self.private, domain=domain[:-1] + b"\r\n"), key),
            ("another domain", bundles.sign(self.MESSAGE, self.private, domain=b"Other:Domain:v1\n"), key),
            ("another key", bundles.sign(self.MESSAGE, self.other_private), key),
            ("one bit changed", bytes([good[0] ^ 1]) + good[1:], key),
            ("key that cannot be read", good, b"junk"),
        ]
        for label, signature, trusted in cases:
            with self.subTest(label):
                self.assertRefused(TOOL_FAILED, verifier._signature, self.MESSAGE, trusted, signature)
                self.assertEqual(self.leftovers(), [])

    def test_files_handed_to_the_tool(self):
        seen = {}

        def inspect(argv, options):
            for flag in ("-inkey", "-in", "-sigfile"):
                path = pathlib.Path(argv[argv.index(flag) + 1])
                seen[flag] = (path.parent.name, path.name, stat.S_IMODE(path.stat().st_mode), path.read_bytes())
            return subprocess.CompletedProcess(argv, 0, b"", b"")

        runner = OpensslRunner(inspect)
        with mock.patch.object(verifier, "subprocess", runner.namespace()):
            verifier._signature(b"manifest", b"key bytes", b"s" * 64)
        (argv, _options), = runner.calls
        self.assertEqual([argv[index] for index in (0, 1, 2, 3, 5, 7, 8, 9)],
                         ["openssl", "pkeyutl", "-rawin", "-inkey", "-in", "-verify", "-pubin", "-sigfile"])
        # An encrypted key fails at once instead of asking for a pass phrase on the terminal.
        self.assertEqual(argv[11:], ["-passin", "pass:"])
        self.assertEqual({value[0][:len("grindlewick-sign-")] for value in seen.values()}, {"grindlewick-sign-"})
        self.assertEqual(len({value[0] for value in seen.values()}), 1)
        self.assertEqual({flag: (value[1], value[3]) for flag, value in seen.items()},
                         {"-inkey": ("key.pem", b"key bytes"),
                          "-in": ("message", verifier.SIGNING_DOMAIN + b"manifest"),
                          "-sigfile": ("signature", b"s" * 64)})
        if POSIX:
            self.assertEqual({value[2] for value in seen.values()}, {0o600})
        self.assertEqual(self.leftovers(), [])


class ToolRunTest(KeyFixture):
    def test_run_options(self):
        runner = OpensslRunner()
        with mock.patch.object(verifier, "subprocess", runner.namespace()):
            der = verifier._public_der(self.public.read_bytes())
        self.assertEqual(len(der), 44)
        (argv, options), = runner.calls
        self.assertEqual(argv[:4], ["openssl", "pkey", "-pubin", "-in"])
        self.assertEqual(argv[5:], ["-pubout", "-outform", "DER", "-passin", "pass:"])
        self.assertEqual(pathlib.Path(argv[4]).name, "public.pem")
        self.assertTrue(pathlib.Path(argv[4]).parent.name.startswith("grindlewick-key-"))
        self.assertEqual(options, {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "timeout": 15, "check": False})

    def test_failures_of_the_tool_run(self):
        def timeout(argv, options):
            raise subprocess.TimeoutExpired(argv, options["timeout"])

        def cannot_start(argv, options):
            raise FileNotFoundError(2, "No such file or directory", "openssl")

        def status(code, stdout=b""):
            return lambda argv, options: subprocess.CompletedProcess(argv, code, stdout, b"noise on stderr")

        good = bytes(44)
        cases = [
            ("time limit passed", timeout, TOOL_MISSING, subprocess.TimeoutExpired),
            ("cannot be started", cannot_start, TOOL_MISSING, FileNotFoundError),
            ("non-zero status", status(1), TOOL_FAILED, None),
            ("killed by a signal", status(-9), TOOL_FAILED, None),
            ("44 bytes, wrong prefix", status(0, good), NOT_ED25519, None),
            ("right prefix, too long", status(0, verifier._ED25519_DER_PREFIX + bytes(33)), NOT_ED25519, None),
        ]
        for label, behaviour, message, cause in cases:
            for function, arguments in [(verifier._public_der, (b"key",)),
                                        (verifier._signature, (b"m", b"key", bytes(64)))]:
                if message == NOT_ED25519 and function is verifier._signature:
                    continue
                with self.subTest(label, function=function.__name__):
                    runner = OpensslRunner(behaviour)
                    with mock.patch.object(verifier, "subprocess", runner.namespace()):
                        error = self.assertRefused(message, function, *arguments)
                    if cause is not None:
                        self.assertIsInstance(error.__cause__, cause)
                    self.assertEqual(self.leftovers(), [])

    def test_other_errors_pass_unchanged(self):
        def refuse(argv, options):
            raise ValueError("unexpected verifier dependency")

        runner = OpensslRunner(refuse)
        with mock.patch.object(verifier, "subprocess", runner.namespace()):
            self.assertRefused("unexpected verifier dependency", verifier._public_der, b"key")
        self.assertEqual(self.leftovers(), [])

    def test_hanging_tool_is_killed(self):
        # The runner is asked for 15 seconds; a stand-in tool that hangs is killed after a shorter limit.
        def short_limit(argv, options):
            self.assertEqual(options["timeout"], 15)
            return subprocess.run(["sleep", "5"], **dict(options, timeout=0.2))

        if not POSIX:
            self.skipTest("uses sleep")
        runner = OpensslRunner(short_limit)
        with mock.patch.object(verifier, "subprocess", runner.namespace()):
            error = self.assertRefused(TOOL_MISSING, verifier._public_der, self.public.read_bytes())
        self.assertIsInstance(error.__cause__, subprocess.TimeoutExpired)
        self.assertEqual(self.leftovers(), [])

    @unittest.skipUnless(POSIX, "symbolic links as POSIX makes them")
    def test_temporary_location_through_a_link(self):
        # The default location is taken at its real path, however it is reached; nothing stays behind.
        real = self.tmp / "real"
        real.mkdir()
        (self.tmp / "link").symlink_to(real)
        (self.tmp / "above").symlink_to(self.tmp)
        message = b"signed message"
        signature = bundles.sign(message, self.private)
        for location in (self.tmp / "link", self.tmp / "above" / "real"):
            with self.subTest(location=location.relative_to(self.tmp)):
                with mock.patch.object(tempfile, "tempdir", str(location)):
                    self.assertEqual(verifier._public_der(self.public.read_bytes()),
                                     tool("pkey", "-pubin", "-in", str(self.public), "-outform", "DER"))
                    self.assertEqual(verifier._signature(message, self.public.read_bytes(), signature), b"")
                self.assertEqual(os.listdir(real), [])


if __name__ == "__main__":
    unittest.main()
