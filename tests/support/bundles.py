# SPDX-License-Identifier: Apache-2.0
"""Evidence bundles for tests, made by the real producer (tools/make_bundle.py) in process.

Typical use:

    private, public = make_key(tmp, "signer")
    bundle = make_bundle(tmp, key=private, attachments={"logs/run.txt": b"ok\\n"})
    ... break the bundle on purpose ...
    rewrite_manifest(bundle, private, lambda manifest: manifest["files"].pop(0))  # still signed

Every bundle verifies against `public` as made. The functions are stable;
other test modules rely on their signatures.
"""

import base64
import contextlib
import hashlib
import io
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import types

REPO = pathlib.Path(__file__).resolve().parents[2]
PRODUCER_PATH = REPO / "tools" / "make_bundle.py"
VERIFIER_PATH = REPO / "scripts" / "verify_bundle.py"

CONTRACT_SHA256 = hashlib.sha256(b"grindlewick test contract").hexdigest()
ROOT_SHA256 = hashlib.sha256(b"grindlewick test evidence root").hexdigest()
SIGNING_DOMAIN = b"Grindlewick:EvidenceBundle:Ed25519:v1\n"
PLATFORM_CLAIM = "frozen_assessment_snapshot_not_network_execution"

_loaded = {}


@contextlib.contextmanager
def working_directory(path):
    """Run the block in path as the current directory, then return to the one before."""
    before = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(before)


def run_main(module, argv):
    """Run a script's main in process; return (status, stdout, stderr)."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = module.main(list(argv))
        except SystemExit as leaving:
            status = leaving.code
    return status, out.getvalue(), err.getvalue()


def end_process(pid):
    """End a process that outlived its run, if it is still there."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def openssl():
    """Absolute path of the openssl tool the tests use (GRINDLEWICK_TEST_OPENSSL, else PATH)."""
    tool = os.environ.get("GRINDLEWICK_TEST_OPENSSL") or shutil.which("openssl")
    if not tool:
        raise RuntimeError("openssl not found; set GRINDLEWICK_TEST_OPENSSL")
    return os.path.abspath(tool)


def _load(path, name):
    """Compile a script into a fresh module (no byte code written) and cache it by name."""
    if name not in _loaded:
        module = types.ModuleType(name)
        module.__file__ = str(path)
        exec(compile(path.read_bytes(), str(path), "exec"), module.__dict__)
        _loaded[name] = module
    return _loaded[name]


def producer():
    """The producer module, tools/make_bundle.py, loaded once."""
    return _load(PRODUCER_PATH, "_test_make_bundle")


def verifier():
    """The verifier module, scripts/verify_bundle.py, loaded once, unconfined (openssl from PATH)."""
    return _load(VERIFIER_PATH, "_test_verify_bundle")


def make_key(directory, name="signer", algorithm="ed25519"):
    """Generate a key pair with openssl in directory; return (private_path, public_path)."""
    directory = pathlib.Path(directory)
    private = directory / f"{name}.key"
    public = directory / f"{name}-public.pem"
    subprocess.run([openssl(), "genpkey", "-algorithm", algorithm, "-out", str(private)],
                   check=True, capture_output=True)
    subprocess.run([openssl(), "pkey", "-in", str(private), "-pubout", "-out", str(public)],
                   check=True, capture_output=True)
    return private, public


def report_bytes(**members):
    """A report object carrying the default anchors, with members added or replaced, as JSON bytes."""
    report = {"contract_sha256": CONTRACT_SHA256, "evidence": {"root_sha256": ROOT_SHA256}}
    report.update(members)
    return json.dumps(report, indent=2).encode() + b"\n"


def platform_report_bytes(snapshot=ROOT_SHA256, scope=CONTRACT_SHA256):
    """A well-formed platform-anchor report; its bundle needs attachments/platform.json."""
    report = {
        "schema_version": 1,
        "kind": "platform-anchor",
        "snapshot_digest": snapshot,
        "scope_digest": scope,
        "contract_sha256": scope,
        "evidence": {"root_sha256": snapshot},
        "claim": PLATFORM_CLAIM,
    }
    return json.dumps(report).encode()


def make_bundle(directory, *, key, report=None, attachments=None, name="bundle"):
    """Make the bundle directory/name signed with the private key; return its path.

    key: private key path (or the pair from make_key). report: bytes, by
    default report_bytes(). attachments: {name below attachments/: bytes}.
    Raises ValueError or OSError, as the producer does, for refused input.
    """
    if isinstance(key, tuple):
        key = key[0]
    output = pathlib.Path(directory) / name
    with tempfile.TemporaryDirectory(prefix="grindlewick-test-inputs-") as inputs:
        report_path = pathlib.Path(inputs) / "report.json"
        report_path.write_bytes(report_bytes() if report is None else report)
        pairs = []
        for index, (attachment, content) in enumerate((attachments or {}).items()):
            source = pathlib.Path(inputs) / f"attachment-{index}"
            source.write_bytes(content)
            pairs.append((attachment, source))
        producer().make_bundle(output, key, report_path, pairs, openssl=openssl())
    return output


def sign(message, key, domain=SIGNING_DOMAIN):
    """Ed25519 signature (64 bytes) over domain followed by message, made with the private key."""
    if isinstance(key, tuple):
        key = key[0]
    with tempfile.TemporaryDirectory(prefix="grindlewick-test-sign-") as workdir:
        return producer()._sign(openssl(), key, domain + message, workdir)


def resign(bundle, key):
    """Re-sign the bundle's manifest.json, bytes as they stand, and rewrite signature.base64."""
    bundle = pathlib.Path(bundle)
    signature = sign((bundle / "manifest.json").read_bytes(), key)
    (bundle / "signature.base64").write_bytes(base64.b64encode(signature) + b"\n")


def canonical(value):
    """Canonical JSON bytes of value, written independently of the verifier."""
    return json.dumps(value, sort_keys=True, ensure_ascii=False, separators=(",", ":"),
                      allow_nan=False).encode()


def rewrite_manifest(bundle, key, edit):
    """Let edit(manifest) change the parsed manifest in place (its result is ignored), write it canonically, re-sign."""
    bundle = pathlib.Path(bundle)
    manifest = json.loads((bundle / "manifest.json").read_bytes())
    edit(manifest)
    (bundle / "manifest.json").write_bytes(canonical(manifest))
    resign(bundle, key)


def update_file(bundle, name, content, key):
    """Replace a listed file's bytes, record its new size and digest in the manifest, and re-sign."""
    bundle = pathlib.Path(bundle)
    (bundle / name).write_bytes(content)

    def edit(manifest):
        for record in manifest["files"]:
            if record["path"] == name:
                record["size"] = len(content)
                record["sha256"] = hashlib.sha256(content).hexdigest()

    rewrite_manifest(bundle, key, edit)


def encryption_header_block(label):
    """A PEM block under label with the pass phrase headers (Proc-Type, DEK-Info) of an encrypted key.

    Made from a throwaway RSA key in OpenSSL's traditional form, the one that carries those headers.
    """
    with tempfile.TemporaryDirectory(prefix="grindlewick-test-rsa-") as directory:
        key = pathlib.Path(directory) / "rsa.pem"
        subprocess.run([openssl(), "genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024",
                        "-out", str(key)], check=True, capture_output=True)
        block = subprocess.run([openssl(), "pkey", "-in", str(key), "-traditional", "-aes-256-cbc",
                                "-passout", "pass:x"], check=True, capture_output=True).stdout
    if b"Proc-Type: 4,ENCRYPTED" not in block:
        raise RuntimeError("openssl wrote no encryption headers")
    return block.replace(b"RSA PRIVATE KEY", label)


def key_fingerprint(public_path):
    """SHA-256 hex of a public key's DER form, as the manifest's signer fingerprint names it."""
    der = subprocess.run([openssl(), "pkey", "-pubin", "-in", str(public_path), "-pubout", "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return hashlib.sha256(der).hexdigest()
