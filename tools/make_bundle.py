#!/usr/bin/env python3
"""Make a signed evidence bundle that grindlewick-verify accepts.

Python standard library + the openssl command-line tool. The bundle rules
(canonical JSON, path names, limits, manifest shape, private key scan, the
signed message) are taken from scripts/verify_bundle.py at run time, so the
producer and the verifier cannot drift apart.
"""

import argparse
import base64
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import types

VERIFIER_PATH = os.path.join(
    os.path.dirname(os.path.dirname(os.path.realpath(__file__))), "scripts", "verify_bundle.py"
)
VERIFIER_MODULE_NAME = "_grindlewick_make_bundle_verifier"
OPENSSL_VARIABLE = "GRINDLEWICK_OPENSSL"
OPENSSL_TIMEOUT_SECONDS = 300  # long enough to type the pass phrase of an encrypted key
TEMP_PREFIX = "grindlewick-make-"
ATTACHMENTS = "attachments/"
REPORT = "report.json"
PUBLIC_KEY = "public.pem"
MANIFEST = "manifest.json"
SIGNATURE = "signature.base64"
SIGNATURE_BYTES = 64
EXIT_REFUSED = 1

DESCRIPTION = """\
Make a signed Grindlewick evidence bundle: a new directory OUTPUT_DIR holding
report.json (your report, copied byte for byte), attachments/ (each --attach
file, copied byte for byte), public.pem (the public half of your key),
manifest.json (every file's size and SHA-256, in canonical JSON) and
signature.base64 (your Ed25519 signature over the manifest).

The private key is read only by openssl (`openssl pkey`, `openssl pkeyutl`);
it is never copied into the bundle. An encrypted key makes openssl ask for
its pass phrase. The openssl tool is taken from GRINDLEWICK_OPENSSL (an
absolute path) or else from the absolute entries of PATH.
"""

EPILOG = """\
report:
  REPORT.json must be a JSON object (no repeated member names, no NaN) that
  carries the anchors the manifest repeats: "contract_sha256" and
  "evidence": {"root_sha256": ...}, each 64 lower-case hexadecimal digits.
  A report whose "kind" is "platform-anchor" has a fixed shape and needs
  an attachment named platform.json.

attachments:
  --attach NAME=FILE copies FILE to attachments/NAME in the bundle. NAME is
  relative to attachments/ and uses "/" between directories; each part
  starts with a letter or digit and holds only letters, digits, ".", "_"
  and "-". At most 1022 attachments, 64 MiB each, 256 MiB for the bundle.
  No file may contain a "-----BEGIN ... PRIVATE KEY-----" line.

example:
  openssl genpkey -algorithm ed25519 -out signer.key
  openssl pkey -in signer.key -pubout -out signer-public.pem
  %(prog)s --private-key signer.key --report report.json \\
      --attach logs/run.txt=run.txt --attach platform.json=platform.json bundle

  Send the bundle directory; hand signer-public.pem to the recipient by a
  separate trusted channel. The recipient runs:
  grindlewick-verify bundle --public-key signer-public.pem

exit status:
  0 bundle written; 1 input refused (nothing is left behind); 2 bad usage.
"""

_verifier_module = None


def _verifier():
    """Load the verifier script once, under a private name, and return it."""
    global _verifier_module
    if _verifier_module is None:
        with open(VERIFIER_PATH, "rb") as handle:
            source = handle.read()
        # Compiled by hand rather than imported so that no byte code lands in scripts/.
        module = types.ModuleType(VERIFIER_MODULE_NAME)
        module.__file__ = VERIFIER_PATH
        exec(compile(source, VERIFIER_PATH, "exec"), module.__dict__)
        _verifier_module = module
    return _verifier_module


def resolve_openssl():
    """Return the absolute path of the openssl tool, never one found through the current directory."""
    candidate = os.environ.get(OPENSSL_VARIABLE, "")
    if candidate:
        if not os.path.isabs(candidate):
            raise ValueError(f"{OPENSSL_VARIABLE} must identify an absolute executable path")
    else:
        candidate = _verifier()._search_openssl(os.environ)
        if candidate is None:
            raise ValueError(f"cannot locate openssl; set {OPENSSL_VARIABLE} to its trusted absolute file path")
    if not os.path.isfile(candidate):
        raise ValueError(f"openssl is unavailable: {candidate}")
    return candidate


def _run_openssl(tool, arguments, what):
    """Run openssl with arguments; return its standard output or refuse with one line."""
    try:
        # Standard input stays the terminal's so that openssl can ask for a pass phrase.
        result = subprocess.run(
            [tool, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=OPENSSL_TIMEOUT_SECONDS, check=False,
        )
    except subprocess.TimeoutExpired as error:
        raise ValueError(f"openssl did not finish: {what}") from error
    except OSError as error:
        raise ValueError(f"openssl cannot be started: {error}") from error
    if result.returncode != 0:
        lines = result.stderr.decode("utf-8", "replace").strip().splitlines()
        detail = f" ({lines[0].strip()})" if lines else ""
        raise ValueError(f"openssl failed: {what}{detail}")
    return result.stdout


def _create(path, raw, mode=0o666):
    """Create path exclusively (never through a link) and write raw to it."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)
    with open(os.open(path, flags, mode), "wb") as handle:
        handle.write(raw)


def _read_input(path, limit, label):
    """Read a regular input file whole, refusing it when it holds more than limit bytes."""
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0)
    try:
        with open(os.open(path, flags), "rb") as handle:
            info = os.fstat(handle.fileno())
            if not stat.S_ISREG(info.st_mode):
                raise ValueError(f"{label} is not a regular file: {path}")
            # Ask for what the file holds, not for the whole limit; go on if it has grown since.
            expected = min(info.st_size, limit)
            raw = handle.read(expected + 1)
            if len(raw) > expected:
                raw += handle.read(limit + 1 - len(raw))
    except OSError as error:
        raise ValueError(f"cannot read {label}: {error}") from error
    if len(raw) > limit:
        raise ValueError(f"{label} exceeds the size limit of {limit} bytes: {path}")
    return raw


def _input_size(path, label):
    """Return the size of a regular input file without reading it."""
    try:
        info = os.stat(path)
    except OSError as error:
        raise ValueError(f"cannot read {label}: {error}") from error
    if not stat.S_ISREG(info.st_mode):
        raise ValueError(f"{label} is not a regular file: {path}")
    return info.st_size


def _bundle_names(verifier, attachments):
    """Check the attachment names and return (bundle name, source path) pairs sorted by name."""
    pairs = []
    for name, source in attachments:
        full = ATTACHMENTS + name if isinstance(name, str) else name
        try:
            verifier._safe_name(full)
        except ValueError as error:
            raise ValueError(f"{error}: {full!r}") from None
        pairs.append((full, os.fspath(source)))
    if len(pairs) > verifier.MAX_FILES - 2:
        raise ValueError(f"too many attachments: a bundle holds at most {verifier.MAX_FILES - 2}")
    pairs.sort(key=lambda pair: pair[0])
    names = set()
    for full, _source in pairs:
        if full in names:
            raise ValueError(f"duplicate attachment name: {full}")
        names.add(full)
    for full, _source in pairs:
        parts = full.split("/")
        for end in range(2, len(parts)):
            directory = "/".join(parts[:end])
            if directory in names:
                raise ValueError(f"attachment name is also a directory of another attachment: {directory}")
    return pairs


def _anchors_from_report(verifier, report, names):
    """Return (contract_sha256, root_sha256) from the report, refusing a report that lacks them."""
    evidence = report.get("evidence")
    root = evidence.get("root_sha256") if isinstance(evidence, dict) else None
    contract = report.get("contract_sha256")
    for value in (root, contract):
        if not verifier._is_digest(value):
            raise ValueError(
                "report must carry contract_sha256 and evidence.root_sha256 as 64 lower-case hex digits"
            )
    if report.get("kind") == verifier.PLATFORM_KIND and verifier.PLATFORM_ATTACHMENT not in names:
        raise ValueError("a platform-anchor report needs an attachment named platform.json")
    return contract, root


def _check_private_key(private_key, sources):
    """Refuse a private key file that is missing or that is also one of the bundle's inputs."""
    try:
        info = os.stat(private_key)
    except OSError as error:
        raise ValueError(f"cannot read private key: {error}") from error
    if not stat.S_ISREG(info.st_mode):
        raise ValueError(f"private key is not a regular file: {private_key}")
    for source in sources:
        try:
            same = os.path.samefile(private_key, source)
        except OSError:
            continue
        if same:
            raise ValueError(f"the private key must not be put into the bundle: {source}")


def _sign(tool, private_key, message, workdir):
    """Sign message with the private key through openssl and return the 64 signature bytes."""
    message_path = os.path.join(workdir, "message")
    _create(message_path, message, 0o600)
    signature = _run_openssl(
        tool, ["pkeyutl", "-sign", "-rawin", "-inkey", os.path.abspath(private_key), "-in", message_path],
        "signing with the private key",
    )
    os.remove(message_path)
    if len(signature) != SIGNATURE_BYTES:
        raise ValueError("openssl did not produce an Ed25519 signature")
    return signature


def _copy_payload(verifier, source, limit, label, target):
    """Copy one input file into the bundle; return its manifest size and digest."""
    raw = _read_input(source, limit, label)
    if verifier._holds_private_key(raw):
        raise ValueError(f"{label} holds a private key: {source}")
    _create(target, raw)
    return len(raw), hashlib.sha256(raw).hexdigest()


def make_bundle(output_dir, private_key, report, attachments=(), openssl=None):
    """Write a signed bundle to the new directory output_dir from (name below attachments/, path) pairs.

    Returns the manifest; refuses with a one-line ValueError and then leaves nothing of output_dir behind.
    """
    verifier = _verifier()
    tool = openssl or resolve_openssl()
    # The verifier's own openssl runs (key conversion, the final check) go to the same resolved tool.
    verifier.subprocess = verifier._standalone_runner(subprocess, tool)
    output_dir = os.fspath(output_dir)
    report = os.fspath(report)
    private_key = os.fspath(private_key)
    if os.path.lexists(output_dir):
        raise ValueError(f"output directory already exists: {output_dir}")

    pairs = _bundle_names(verifier, attachments)
    names = {name for name, _source in pairs}
    _check_private_key(private_key, [report, *[source for _name, source in pairs]])
    public_pem = _run_openssl(tool, ["pkey", "-in", os.path.abspath(private_key), "-pubout"], "reading the private key")
    try:
        der = verifier._public_der(public_pem)
    except ValueError as error:
        raise ValueError(f"private key is not accepted: {error}") from None

    # Refuse on the sizes the files have now, before anything is read or written.
    total = 0
    for name, source in pairs:
        size = _input_size(source, name)
        if size > verifier.MAX_FILE_BYTES:
            raise ValueError(f"{name} exceeds the size limit of {verifier.MAX_FILE_BYTES} bytes: {source}")
        total += size
    report_size = _input_size(report, "report")
    if report_size > verifier.MAX_REPORT_BYTES:
        raise ValueError(f"report exceeds the size limit of {verifier.MAX_REPORT_BYTES} bytes: {report}")
    if total + report_size + len(public_pem) > verifier.MAX_TOTAL_BYTES:
        raise ValueError(f"bundle exceeds the total size limit of {verifier.MAX_TOTAL_BYTES} bytes")

    report_raw = _read_input(report, verifier.MAX_REPORT_BYTES, "report")
    try:
        report_object = verifier._json(report_raw)
    except ValueError as error:
        raise ValueError(f"report is not accepted: {error}") from None
    contract, root = _anchors_from_report(verifier, report_object, names)
    if verifier._holds_private_key(report_raw):
        raise ValueError(f"report holds a private key: {report}")

    try:
        os.mkdir(output_dir)
    except FileExistsError:
        raise ValueError(f"output directory already exists: {output_dir}") from None
    try:
        with tempfile.TemporaryDirectory(prefix=TEMP_PREFIX, dir=verifier._temporary_root()) as workdir:
            return _write_bundle(
                verifier, tool, output_dir, workdir, private_key, pairs,
                report_raw, public_pem, der, contract, root,
            )
    except BaseException:
        shutil.rmtree(output_dir, ignore_errors=True)
        raise


def _write_bundle(verifier, tool, output_dir, workdir, private_key, pairs, report_raw, public_pem, der,
                  contract, root):
    """Fill the new output_dir, signature last, and prove that the verifier accepts it."""
    files = []
    for name, source in pairs:
        target = os.path.join(output_dir, *name.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        size, digest = _copy_payload(verifier, source, verifier.MAX_FILE_BYTES, name, target)
        files.append({"path": name, "sha256": digest, "size": size})
    _create(os.path.join(output_dir, REPORT), report_raw)
    files.append({"path": REPORT, "sha256": hashlib.sha256(report_raw).hexdigest(), "size": len(report_raw)})
    _create(os.path.join(output_dir, PUBLIC_KEY), public_pem)
    files.append({"path": PUBLIC_KEY, "sha256": hashlib.sha256(public_pem).hexdigest(), "size": len(public_pem)})
    files.sort(key=lambda record: record["path"])

    manifest = {
        "algorithm": verifier.ALGORITHM,
        "domain": verifier.DOMAIN,
        "files": files,
        "report": {"contract_sha256": contract, "path": REPORT, "root_sha256": root},
        "schema": verifier.SCHEMA,
        "schema_version": 1,
        "signer": {"public_key_sha256": hashlib.sha256(der).hexdigest()},
    }
    try:
        verifier._manifest_shape(manifest)
    except ValueError as error:
        raise ValueError(f"manifest refused: {error}") from None
    manifest_raw = verifier._canonical(manifest)
    try:
        verifier._require_canonical(manifest_raw, verifier._json(manifest_raw))
    except ValueError as error:
        raise ValueError(f"manifest refused: {error}") from None
    signature = _sign(tool, private_key, verifier.SIGNING_DOMAIN + manifest_raw, workdir)
    _create(os.path.join(output_dir, MANIFEST), manifest_raw)
    _create(os.path.join(output_dir, SIGNATURE), base64.b64encode(signature) + b"\n")

    # The recipient's check, with the key from outside the bundle, before the bundle is handed out.
    trusted = os.path.join(workdir, PUBLIC_KEY)
    _create(trusted, public_pem, 0o600)
    try:
        verifier._verify_cryptographic(os.path.realpath(output_dir), os.path.realpath(trusted))
    except ValueError as error:
        raise ValueError(f"the bundle would not verify: {error}") from None
    return manifest


def _attachment(text):
    """Split one --attach value NAME=FILE."""
    name, separator, source = text.partition("=")
    if not separator or not name or not source:
        raise argparse.ArgumentTypeError(f"expected NAME=FILE, got {text!r}")
    return name, source


def _parser():
    """Build the command-line parser."""
    parser = argparse.ArgumentParser(
        description=DESCRIPTION, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--private-key", required=True, metavar="KEY.pem",
                        help="the signer's Ed25519 private key (read only by openssl)")
    parser.add_argument("--report", required=True, metavar="REPORT.json", help="the report to sign")
    parser.add_argument("--attach", action="append", default=[], type=_attachment, metavar="NAME=FILE",
                        help="copy FILE to attachments/NAME in the bundle; may be repeated")
    parser.add_argument("output", metavar="OUTPUT_DIR", help="the bundle directory to create; must not exist")
    return parser


def main(argv=None):
    """Parse the command line, write the bundle and print what was made."""
    arguments = _parser().parse_args(argv)
    try:
        manifest = make_bundle(arguments.output, arguments.private_key, arguments.report, arguments.attach)
    except (ValueError, OSError) as error:
        print("REFUSED: " + " ".join(str(error).splitlines()), file=sys.stderr)
        return EXIT_REFUSED
    print(f"WROTE: {arguments.output} ({len(arguments.attach)} attachments)")
    print(f"Signer public key SHA-256: {manifest['signer']['public_key_sha256']}")
    print(f"Recipients verify it with: grindlewick-verify {arguments.output} --public-key TRUSTED_KEY.pem")
    return 0


if __name__ == "__main__":
    sys.exit(main())
