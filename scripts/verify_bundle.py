#!/usr/bin/env python3
"""Standalone Grindlewick Ed25519 verifier: Python standard library + OpenSSL.

This script has no Grindlewick imports. It verifies signature, hashes, inventory,
JSON structure and report anchor binding. Use the installed main verifier for
report outcome/dependency semantics and internal hash-chain validation.
"""

import argparse
import re
import subprocess
import sys

SCHEMA = "https://grindlewick.dev/schemas/evidence-bundle-v1"
SIGNING_DOMAIN = b"Grindlewick:EvidenceBundle:Ed25519:v1\n"
MAX_FILE_BYTES = 64 * 1024 * 1024
MAX_REPORT_BYTES = 16 * 1024 * 1024
MAX_TOTAL_BYTES = 256 * 1024 * 1024
MAX_MANIFEST_BYTES = 1024 * 1024
MAX_KEY_BYTES = 64 * 1024
MAX_FILES = 1024

_SHA256 = re.compile(r"[0-9a-f]{64}")
_SEGMENT = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")
_PRIVATE_PEM = re.compile(rb"-----BEGIN (?:[A-Z0-9 ]+ )?PRIVATE KEY-----")
_ED25519_DER_PREFIX = bytes.fromhex("302a300506032b6570032100")


def main(argv=None):
    """Parse the command line, verify the bundle and print the verdict."""
    raise NotImplementedError("the verification pipeline is not built yet")


if __name__ == "__main__":
    sys.exit(main())
