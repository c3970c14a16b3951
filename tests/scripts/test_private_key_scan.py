# SPDX-License-Identifier: Apache-2.0
"""The streaming private key scan answers exactly as the begin-line pattern, across piece boundaries."""

import random
import unittest
from unittest import mock

import bundles

verifier = bundles.verifier()
PATTERN = verifier._PRIVATE_PEM

# Pieces that the pattern is made of, and near misses of them.
PIECES = [
    b"-----BEGIN ", b"PRIVATE KEY", b"-----", b"PRIVATE KEY-----", b" ", b"  ", b"A", b"RSA ", b"EC ",
    b"ENCRYPTED ", b"9", b"-", b"--", b"----", b"\n", b"a", b"private key", b"PRIVATE", b"KEY", b"BEGIN",
    b"-----BEGIN", b"-----END ", b"PUBLIC KEY", b"-----BEGIN -----BEGIN ", b"PRIVATE KEY PRIVATE KEY ",
    b"\x00", b"\xff", b" " * 70, b"AB" * 40,
]
NEAR_MISS = b"-----BEGIN  PRIVATE KEY-----"  # a space too many: never a begin line
# Near misses and what turns one into a begin line or shares its dashes with the next.
NEAR_MISS_PIECES = [
    NEAR_MISS, NEAR_MISS + b"\n", b"-----BEGIN  PRIVATE KEY", b"BEGIN  PRIVATE KEY-----", b"-----BEGIN ", b" ",
    b"A", b"PRIVATE KEY-----", b"-----", b"\n",
]


def scan_in_pieces(data, cuts, buffer_size=None):
    """Feed data to the scan cut at the given offsets, through one reused buffer holding stale bytes."""
    scan = verifier._PrivateKeyScan()
    size = buffer_size or max(len(data), 1)
    buffer = bytearray(b"PRIVATE KEY-----" * (size // 16 + 1))[:size]
    edges = [0, *cuts, len(data)]
    for start, stop in zip(edges, edges[1:]):
        piece = data[start:stop]
        buffer[:len(piece)] = piece
        scan.feed(buffer, len(piece))
    return scan.found


class PrivateKeyScanTest(unittest.TestCase):
    CASES = [
        ("unqualified", b"-----BEGIN PRIVATE KEY-----", True),
        ("RSA", b"x-----BEGIN RSA PRIVATE KEY-----\n", True),
        ("EC in the middle of a line", b"key: -----BEGIN EC PRIVATE KEY----- end", True),
        ("encrypted", b"-----BEGIN ENCRYPTED PRIVATE KEY-----", True),
        ("qualifier of spaces", b"-----BEGIN   PRIVATE KEY-----", True),
        ("qualifier without its space", b"-----BEGIN RSAPRIVATE KEY-----", False),
        ("one space too many", b"-----BEGIN  PRIVATE KEY-----", False),
        ("lower case", b"-----begin private key-----", False),
        ("public key", b"-----BEGIN PUBLIC KEY-----", False),
        ("certificate", b"-----BEGIN CERTIFICATE-----", False),
        ("end line", b"-----END PRIVATE KEY-----", False),
        ("four closing dashes", b"-----BEGIN PRIVATE KEY----", False),
        ("qualifier with a hyphen", b"-----BEGIN A-B PRIVATE KEY-----", False),
        ("second begin line completes", b"-----BEGIN X\n-----BEGIN DSA PRIVATE KEY-----", True),
        ("label inside a longer run", b"-----BEGIN PRIVATE KEY PRIVATE KEY-----", True),
        ("label then more capitals", b"-----BEGIN PRIVATE KEYS-----", False),
    ]

    def test_cases_whole_and_cut_everywhere(self):
        for label, data, expected in self.CASES:
            with self.subTest(label):
                self.assertEqual(bool(PATTERN.search(data)), expected)
                self.assertEqual(verifier._holds_private_key(data), expected)
                for cut in range(len(data) + 1):
                    self.assertEqual(scan_in_pieces(data, [cut]), expected, f"cut at {cut}")
                self.assertEqual(scan_in_pieces(data, list(range(1, len(data)))), expected, "one byte at a time")

    def test_differential_against_the_pattern(self):
        self.check_against_the_pattern(random.Random(20261215), 3000)

    def test_differential_with_each_end_after_the_first_left_to_the_regex(self):
        with mock.patch.object(verifier, "_PEM_FEW_ENDS", 1):
            self.check_against_the_pattern(random.Random(42), 1500)

    def test_differential_among_near_misses_with_the_ends_counted(self):
        # Each interpreter counts with one pair of needles: every pair is checked on every interpreter.
        for name, counted in verifier._PEM_MISS_COUNTS.items():
            with self.subTest(name), mock.patch.object(verifier, "_PEM_FEW_ENDS", 1), \
                    mock.patch.object(verifier, "_PEM_MISS_COUNT", counted):
                self.check_against_the_pattern(random.Random(29), 1500, NEAR_MISS_PIECES)

    def check_against_the_pattern(self, generator, rounds, pieces=PIECES):
        """Random data built from pieces of the pattern, fed whole and cut at every offset."""
        for round_number in range(rounds):
            data = b"".join(generator.choice(pieces) for _ in range(generator.randint(0, 12)))
            expected = PATTERN.search(data) is not None
            with self.subTest(round=round_number, data=data):
                self.assertEqual(verifier._holds_private_key(data), expected)
                for cut in range(len(data) + 1):
                    self.assertEqual(scan_in_pieces(data, [cut]), expected, f"cut at {cut}")
                cuts = sorted(generator.sample(range(len(data) + 1), min(len(data) + 1, generator.randint(1, 6))))
                self.assertEqual(scan_in_pieces(data, cuts), expected, f"cuts at {cuts}")

    def test_many_key_line_ends_in_one_piece(self):
        ends = b" PRIVATE KEY-----" * 100  # more than the scan looks at one by one
        for label, data, expected in [
            ("ends only", ends, False),
            ("ends, then a key line", ends + b"-----BEGIN EC PRIVATE KEY-----", True),
            ("ends, then a qualifier glued to the label", ends + b"-----BEGIN ECPRIVATE KEY-----", False),
            ("a key line closed by the last end", ends + b"-----BEGIN X" + ends[:17], True),
            ("begin words with a space too many", b"-----BEGIN  PRIVATE KEY-----" * 100, False),
            ("the same, then a key line", b"-----BEGIN  PRIVATE KEY-----" * 100 + b"BEGIN A PRIVATE KEY-----", True),
            ("near misses as lines", (NEAR_MISS + b"\n") * 100, False),
            ("near misses sharing their dashes", b"-----BEGIN  PRIVATE KEY" * 100 + b"-----", False),
            ("near misses, one sharing its dashes with a key line",
             (NEAR_MISS + b"\n") * 50 + NEAR_MISS + b"BEGIN RSA PRIVATE KEY-----" + (b"\n" + NEAR_MISS) * 50, True),
            ("near misses around a qualifier ending in a space",
             (NEAR_MISS + b"\n") * 50 + b"-----BEGIN A  PRIVATE KEY-----" + (b"\n" + NEAR_MISS) * 50, True),
            ("near misses around a qualifier of one space",
             (NEAR_MISS + b"\n") * 50 + b"-----BEGIN   PRIVATE KEY-----" + (b"\n" + NEAR_MISS) * 50, True),
            ("near misses with a sixth dash before", (b"-" + NEAR_MISS + b"\n") * 100, False),
            ("near misses around an end of no begin line",
             (NEAR_MISS + b"\n") * 50 + b"x  PRIVATE KEY-----" + (b"\n" + NEAR_MISS) * 50, False),
            ("near misses and a tail of no end", (NEAR_MISS + b"\n") * 100 + b"KEY-----", False),
            ("near misses and a label of no end", (NEAR_MISS + b"\n") * 100 + b"PRIVATE KEY", False),
            ("near misses around one whose dash is a capital",
             (NEAR_MISS + b"\n") * 50 + b"-----BEGIN XBEGIN  PRIVATE KEY-----" + (b"\n" + NEAR_MISS) * 50, True),
        ]:
            self.assertEqual(bool(PATTERN.search(data)), expected, label)
            for name, counted in verifier._PEM_MISS_COUNTS.items():
                with self.subTest(label, counted=name), mock.patch.object(verifier, "_PEM_MISS_COUNT", counted):
                    self.assertEqual(verifier._holds_private_key(data), expected, "in one piece")
                    for cut in (1, 17, 100, len(data) // 2, len(data) - 29, len(data) - 16, len(data) - 1):
                        self.assertEqual(scan_in_pieces(data, [cut]), expected, f"cut at {cut}")

    def test_near_misses_never_reach_the_regex(self):
        # Lines of near misses alone are told apart by counting, at no cost per begin word beyond that.
        refusing = mock.Mock(search=mock.Mock(side_effect=AssertionError("the regex ran")))
        data = (NEAR_MISS + b"\n") * 1000
        for name, counted in verifier._PEM_MISS_COUNTS.items():
            with self.subTest(name), mock.patch.object(verifier, "_PEM_BEGIN_LINE", refusing), \
                    mock.patch.object(verifier, "_PEM_MISS_COUNT", counted):
                self.assertFalse(verifier._holds_private_key(data))
                # Pieces of more lines than the scan looks at one by one, ending at every offset in a line.
                for piece_size in (29, 1000, 4096, *range(100 * 29, 101 * 29)):
                    cuts = list(range(piece_size, len(data), piece_size))
                    self.assertFalse(scan_in_pieces(data, cuts, buffer_size=piece_size), piece_size)

    def test_long_runs_across_many_pieces(self):
        generator = random.Random(7)
        for label, run, expected in [
            ("spaces then the label", b" " * 5000 + b" PRIVATE KEY", True),
            ("capitals then the label", b"AB" * 3000 + b" PRIVATE KEY", True),
            ("capitals glued to the label", b"AB" * 3000 + b"PRIVATE KEY", False),
            ("run without the label", b"A " * 3000, False),
            ("begin words in a row, then a key line", b"-----BEGIN " * 999 + b"EC PRIVATE KEY", True),
            ("begin words in a row, then the label glued on", b"-----BEGIN " * 999 + b"ECPRIVATE KEY", False),
            # Runs about as long as what the scan keeps of a run between pieces, and as the stretch
            # before a piece's end that it looks at first.
            *[(f"run of {n} ending in the label", b"A" * (n - 12) + b" PRIVATE KEY", True) for n in (26, 27, 64, 65, 4097)],
            *[(f"run of {n} glued to the label", b"A" * (n - 11) + b"PRIVATE KEY", False) for n in (26, 27, 64, 65, 4097)],
        ]:
            data = b"xx-----BEGIN " + run + b"-----yy"
            with self.subTest(label):
                self.assertEqual(bool(PATTERN.search(data)), expected)
                self.assertEqual(verifier._holds_private_key(data), expected, "in one piece")
                for cut in range(len(data) - 20, len(data)):  # the whole run in the first piece
                    self.assertEqual(scan_in_pieces(data, [cut]), expected, f"cut at {cut}")
                for piece_size in (1, 5, 11, 12, 13, 32, 33, 64, 128, 129, 1000):
                    cuts = list(range(piece_size, len(data), piece_size))
                    self.assertEqual(scan_in_pieces(data, cuts, buffer_size=piece_size), expected, piece_size)
                cuts = sorted(generator.sample(range(len(data)), 40))
                self.assertEqual(scan_in_pieces(data, cuts), expected)


if __name__ == "__main__":
    unittest.main()
