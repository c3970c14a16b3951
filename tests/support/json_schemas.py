# SPDX-License-Identifier: Apache-2.0
"""Validation of the --json lines against the schemas in docs/, with the JSON Schema library.

The library (Debian's python3-jsonschema) is a test dependency only. Debian installs it for Debian's own
interpreter, which need not be the one that runs the tests, so the validation runs in a child interpreter
that has it: Debian's first, else the one running the tests.

    errors = schema_errors(VERDICT_SCHEMA, [line, ...])   # one list of messages per line; [] is valid
"""

import json
import os
import pathlib
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]
VERDICT_SCHEMA = REPO / "docs" / "verdict.schema.json"
PRODUCER_SCHEMA = REPO / "docs" / "make_bundle.schema.json"
MISSING = "the JSON Schema library for draft 2020-12 is not installed (Debian: apt-get install python3-jsonschema)"

_CANDIDATES = ("/usr/bin/python3", os.path.realpath(sys.executable))
_PROBE = "import jsonschema; jsonschema.Draft202012Validator"
# Reads the schema's path as its argument and one JSON text a line on standard input; prints, a line for
# each, the list of what the schema refuses in it. The schema itself must be a valid draft 2020-12 schema.
_VALIDATE = """
import json, sys
import jsonschema
with open(sys.argv[1], "rb") as handle:
    schema = json.loads(handle.read().decode("utf-8"))
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
for line in sys.stdin:
    errors = validator.iter_errors(json.loads(line))
    print(json.dumps(sorted(error.message for error in errors)))
"""

_found = []


def validating_interpreter():
    """The first interpreter that imports the library with draft 2020-12 support, or None."""
    if not _found:
        usable = [candidate for candidate in _CANDIDATES if os.path.isfile(candidate)
                  and subprocess.run([candidate, "-I", "-B", "-c", _PROBE], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, timeout=60).returncode == 0]
        _found.append(usable[0] if usable else None)
    return _found[0]


def schema_errors(schema, lines):
    """Validate each JSON text line against the schema file; return one sorted list of messages per line."""
    interpreter = validating_interpreter()
    if interpreter is None:
        raise RuntimeError(MISSING)
    lines = [line.decode("ascii") if isinstance(line, bytes) else line for line in lines]
    # The lines are ASCII (lone surrogates stay escaped), so they pass through any stream encoding.
    done = subprocess.run([interpreter, "-I", "-B", "-c", _VALIDATE, str(schema)],
                          input="".join(line.rstrip("\n") + "\n" for line in lines).encode("ascii"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.decode("utf-8", "replace"))
    return [json.loads(answer) for answer in done.stdout.decode("ascii").splitlines()]
