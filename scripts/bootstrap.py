"""Runs the embedded verifier under the launcher, confined to the trusted OpenSSL."""

import sys


def run():
    """Gate the interpreter and OpenSSL, load the verifier and call its main."""
    raise NotImplementedError("the interpreter bootstrap is not built yet")


if __name__ == "__main__":
    sys.exit(run())
