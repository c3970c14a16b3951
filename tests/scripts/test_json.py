# SPDX-License-Identifier: Apache-2.0
"""Strict JSON reading and canonical JSON bytes of the verifier."""

import inspect
import pathlib
import random
import sys
import unittest
from unittest import mock

import bundles

verifier = bundles.verifier()

REPO = pathlib.Path(__file__).resolve().parents[2]
CORPUS = REPO.parent / "shared" / "corpora" / "json-test-suite" / "test_parsing"

SYNTAX = "invalid or excessively nested UTF-8 JSON"
DUPLICATE = "duplicate JSON key"
NON_FINITE = "non-finite JSON number"
UNWRITABLE = "expected finite UTF-8 JSON data"
NOT_OBJECT = "expected a JSON object"
LIMIT_DEPTH = 512


def outcome(raw):
    """The strict reading's answer: the object read, or the refusal's text."""
    try:
        return verifier._json(raw)
    except ValueError as error:
        return str(error)


class StrictReadingTest(unittest.TestCase):
    # (label, input, the object read or the refusal message)
    CASES = [
        ("minimal object", b"{}", {}),
        ("whitespace around", b" \t\r\n{\"a\":1} \t\r\n", {"a": 1}),
        ("empty input", b"", SYNTAX),
        ("whitespace alone", b" \n\t ", SYNTAX),
        ("byte order mark", b"\xef\xbb\xbf{}", SYNTAX),
        ("form feed after", b"{}\x0c", SYNTAX),
        ("NUL after", b"{}\x00", SYNTAX),
        ("NUL inside", b"{\"a\":\x001}", SYNTAX),
        ("comment", b"{} // note", SYNTAX),
        ("single quotes", b"{'a':1}", SYNTAX),
        ("trailing comma", b"{\"a\":[1,]}", SYNTAX),
        ("plus sign", b"{\"a\":+1}", SYNTAX),
        ("leading zero", b"{\"a\":01}", SYNTAX),
        ("leading point", b"{\"a\":.5}", SYNTAX),
        ("point without digit", b"{\"a\":1.}", SYNTAX),
        ("bare exponent", b"{\"a\":1e+}", SYNTAX),
        ("lower-case nan", b"{\"a\":nan}", SYNTAX),
        ("infinity spelled out", b"{\"a\":infinity}", SYNTAX),
        ("raw control character in string", b"{\"a\":\"x\ny\"}", SYNTAX),
        ("unknown escape", b"{\"a\":\"\\x41\"}", SYNTAX),
        ("short unicode escape", b"{\"a\":\"\\u41\"}", SYNTAX),
        ("unterminated string", b"{\"a\":\"x}", SYNTAX),
        ("cut UTF-8 sequence at end", b"{\"a\":\"\xc3", SYNTAX),
        ("overlong UTF-8", b"{\"a\":\"\xc0\xaf\"}", SYNTAX),
        ("encoded surrogate", b"{\"a\":\"\xed\xa0\x80\"}", SYNTAX),
        ("above U+10FFFF", b"{\"a\":\"\xf4\x90\x80\x80\"}", SYNTAX),
        ("nesting beyond the reader", b"[" * 100000 + b"]" * 100000, SYNTAX),
        ("NaN", b"{\"a\":NaN}", NON_FINITE),
        ("Infinity", b"{\"a\":Infinity}", NON_FINITE),
        ("-Infinity", b"{\"a\":[-Infinity]}", NON_FINITE),
        ("repeated name", b"{\"a\":1,\"a\":1}", DUPLICATE),
        ("repeated name, one letter escaped", b"{\"ab\":1,\"a\\u0062\":2}", DUPLICATE),
        ("composed and decomposed letters differ", "{\"\u00e9\":1,\"e\u0301\":2}".encode(),
         {"\u00e9": 1, "e\u0301": 2}),
        ("same name in two objects", b"{\"a\":{\"a\":1},\"b\":{\"a\":2}}", {"a": {"a": 1}, "b": {"a": 2}}),
        ("exponent 999", b"{\"a\":1e999}", UNWRITABLE),
        ("negative exponent 999 reads as zero", b"{\"a\":1e-999}", {"a": 0.0}),
        ("negative overflow", b"{\"a\":-1e400}", UNWRITABLE),
        ("lone surrogate in a string", b"{\"a\":\"\\ud800\"}", UNWRITABLE),
        ("lone surrogate in a name", b"{\"\\udc00\":1}", UNWRITABLE),
        ("low surrogate then high", b"{\"a\":\"\\udc00\\ud800\"}", UNWRITABLE),
        ("surrogate pair", b"{\"a\":\"\\ud834\\udd1e\"}", {"a": "\U0001d11e"}),
        ("minus zero integer", b"{\"a\":-0}", {"a": 0}),
        ("array", b"[1, 2.5]", NOT_OBJECT),
        ("string", b"\"x\"", NOT_OBJECT),
        ("null", b"null", NOT_OBJECT),
        ("true", b"true", NOT_OBJECT),
        ("number", b"1", NOT_OBJECT),
    ]

    # Which fault wins when a text has several.
    PRECEDENCE = [
        ("repetition then stray text", b"{\"a\":1,\"a\":2} x", DUPLICATE),
        ("object then NaN stands after the value", b"{\"a\":1} NaN", SYNTAX),
        ("repetition then NaN in the same object", b"{\"a\":1,\"a\":2,\"b\":NaN}", NON_FINITE),
        ("syntax fault before the closing brace", b"{\"a\":1,\"a\":2,\"b\":01}", SYNTAX),
        ("inner repetition then NaN", b"{\"a\":{\"b\":1,\"b\":2},\"c\":NaN}", DUPLICATE),
        ("repetition and an overflowing number", b"{\"a\":1e999,\"a\":2}", DUPLICATE),
        ("invalid UTF-8 after a repetition", b"{\"a\":1,\"a\":2}\xff", SYNTAX),
        ("invalid UTF-8 before NaN", b"{\"a\":NaN,\"b\":\"\xff\"}", SYNTAX),
        ("top-level lone surrogate string", b"\"\\ud800\"", UNWRITABLE),
        ("top-level overflowing number", b"1e999", UNWRITABLE),
    ]

    def test_messages(self):
        for label, raw, expected in self.CASES + self.PRECEDENCE:
            with self.subTest(label):
                self.assertEqual(outcome(raw), expected)

    def test_numbers_keep_their_kind(self):
        value = verifier._json(b"{\"i\":1,\"d\":1.0,\"e\":1E2,\"big\":123456789012345678901234567890}")
        self.assertIs(type(value["i"]), int)
        self.assertIs(type(value["d"]), float)
        self.assertIs(type(value["e"]), float)
        self.assertEqual(value["big"], 123456789012345678901234567890)
        self.assertEqual(list(value), ["i", "d", "e", "big"])

    def test_integer_beyond_the_digit_limit_keeps_the_interpreter_error(self):
        with self.assertRaises(ValueError) as caught:
            verifier._json(b"{\"a\":" + b"7" * 5000 + b"}")
        self.assertNotIn(str(caught.exception), {SYNTAX, DUPLICATE, NON_FINITE, UNWRITABLE, NOT_OBJECT})
        self.assertIn("digits", str(caught.exception))


def nested(depth, inner=b"1", before=b"", after=b""):
    """An object nested depth levels deep, objects and arrays taking turns, with members around the inside."""
    opening, closing = [], []
    for level in range(depth):
        if level % 2:
            opening.append(b"[")
            closing.append(b"]")
        else:
            opening.append(b"{" + (before if level == 0 else b"") + b'"k":')
            closing.append((after if level == 0 else b"") + b"}")
    return b"".join(opening) + inner + b"".join(reversed(closing))


class NestingLimitTest(unittest.TestCase):
    """One nesting limit, counted outside strings, refused where the reader meets it."""

    def test_limit(self):
        # Inside a string: brackets, an escaped reverse solidus, an escaped quotation mark.
        content = b'[[[{{{\\\\\\"[[[[' * 200
        cases = [
            ("at the limit", nested(LIMIT_DEPTH), dict),
            ("one level beyond", nested(LIMIT_DEPTH + 1), SYNTAX),
            ("deep enough for the writer under a launcher", nested(988), SYNTAX),
            ("brackets in strings do not count", nested(LIMIT_DEPTH, inner=b'"' + content + b'"'), dict),
            ("nor in member names", nested(LIMIT_DEPTH - 1, inner=b'{"' + content + b'":1}'), dict),
            ("a string that ends in an escaped reverse solidus", nested(LIMIT_DEPTH, inner=b'"\\\\"'), dict),
            ("beyond after a long shallow stretch", b'{"a":[' + b'"x",' * 40000 + nested(LIMIT_DEPTH) + b"]}", SYNTAX),
            ("non-finite word before the level too many", nested(LIMIT_DEPTH + 1, before=b'"n":NaN,'), NON_FINITE),
            ("non-finite word after it", nested(LIMIT_DEPTH + 1, after=b',"n":NaN'), SYNTAX),
            ("repeated name in an object closed before it",
             b'{"a":{"b":1,"b":2},"c":' + nested(LIMIT_DEPTH) + b"}", DUPLICATE),
            ("repeated name in the object that holds it", b'{"b":1,"b":' + nested(LIMIT_DEPTH) + b"}", SYNTAX),
            ("syntax fault after it", nested(LIMIT_DEPTH + 1) + b"]", SYNTAX),
        ]
        for label, raw, expected in cases:
            with self.subTest(label):
                got = outcome(raw)
                if expected is dict:
                    self.assertIsInstance(got, dict)
                else:
                    self.assertEqual(got, expected)

    def test_same_answer_with_little_stack_left(self):
        deep, over = nested(LIMIT_DEPTH), nested(LIMIT_DEPTH + 1)

        def near_the_limit(frames_left):
            """Answer the check with only about frames_left frames of the recursion limit left."""
            def descend(remaining):
                return descend(remaining - 1) if remaining else (verifier._too_deep_at(deep),
                                                                  verifier._too_deep_at(over))
            return descend(sys.getrecursionlimit() - len(inspect.stack()) - frames_left)

        self.assertEqual(near_the_limit(20), (None, reference_too_deep_at(over, LIMIT_DEPTH)))
        self.assertIsNotNone(reference_too_deep_at(over, LIMIT_DEPTH))

    def test_check_against_a_reference_reader(self):
        # Small pieces and blocks, and a low limit, so that every seam of the check is crossed often.
        generator = random.Random(512)
        outside = [b"[", b"]", b"{", b"}", b"1", b",", b"[[[[", b"]]]]", b"\xc3\xa9", None]
        inside = [b"[", b"]", b"{", b"}", b"\\\\", b'\\"', b"\\n", b"a", b"\xc3\xa9", b"[[[["]

        def string(closed):
            body = b"".join(generator.choice(inside) for _ in range(generator.randint(0, 5)))
            return b'"' + body + (b'"' if closed else generator.choice([b"", b"\\"]))

        for limit, piece, block in [(3, 4, 1), (5, 7, 3), (8, 16, 256), (3, 65536, 2)]:
            with mock.patch.object(verifier, "MAX_JSON_DEPTH", limit), \
                    mock.patch.object(verifier, "_JSON_DEPTH_PIECE", piece), \
                    mock.patch.object(verifier, "_JSON_DEPTH_BLOCK", block):
                for _ in range(1500):
                    tokens = [generator.choice(outside) for _ in range(generator.randint(0, 25))]
                    raw = b"".join(string(True) if token is None else token for token in tokens)
                    if generator.random() < 0.2:
                        raw += string(False)  # cut by the end of the text
                    with self.subTest(limit=limit, piece=piece, block=block, raw=raw):
                        self.assertEqual(verifier._too_deep_at(raw), reference_too_deep_at(raw, limit))


def reference_too_deep_at(raw, limit):
    """Byte by byte, as the reader walks valid text: the offset of the first bracket beyond limit, or None."""
    depth, inside, offset = 0, False, 0
    while offset < len(raw):
        code = raw[offset]
        if inside and code == 0x5C:
            offset += 2
            continue
        if code == 0x22:
            inside = not inside
        elif not inside and code in b"[{":
            depth += 1
            if depth > limit:
                return offset
        elif not inside and code in b"]}":
            depth -= 1
        offset += 1
    return None


class CanonicalTest(unittest.TestCase):
    CASES = [
        ("empty containers", [{}, []], bytes.fromhex("5b7b7d2c5b5d5d")),
        ("members sorted, no whitespace", {"b": 1, "a": [True, False, None]}, b'{"a":[true,false,null],"b":1}'),
        ("upper case before lower case, prefix first", {"b": 0, "a": 0, "B": 0, "ab": 0},
         b'{"B":0,"a":0,"ab":0,"b":0}'),
        ("astral names after U+FFFF", {"\U00010000": 1, "\uffff": 2}, '{"\uffff":2,"\U00010000":1}'.encode()),
        ("integers", [0, -7, 10 ** 30], b"[0,-7,1000000000000000000000000000000]"),
        ("whole double", [1.0, -0.0, 0.0], b"[1.0,-0.0,0.0]"),
        ("doubles at the edges of positional form", [1e15, 1e16, 1e-4, 1e-5, 123456789012345678.0],
         b"[1000000000000000.0,1e+16,0.0001,1e-05,1.2345678901234568e+17]"),
        ("shortest digits", [0.1 + 0.2, 1.5e300, -2.5e-7], b"[0.30000000000000004,1.5e+300,-2.5e-07]"),
        ("raw non-ASCII and separators", ["\u00e9\u2028\u2029\ufeff\U0001f600/"],
         '["\u00e9\u2028\u2029\ufeff\U0001f600/"]'.encode()),
    ]

    def test_bytes(self):
        for label, value, expected in self.CASES:
            with self.subTest(label):
                self.assertEqual(verifier._canonical(value), expected)

    def test_every_ascii_character(self):
        written = verifier._canonical("".join(map(chr, range(0x80))))
        expected = bytearray(b'"')
        letters = {0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0C: b"\\f", 0x0D: b"\\r",
                   0x22: b'\\"', 0x5C: b"\\\\"}
        for code in range(0x80):
            if code in letters:
                expected += letters[code]
            elif code < 0x20:
                expected += b"\\u%04x" % code
            else:
                expected.append(code)
        expected += b'"'
        self.assertEqual(written, bytes(expected))
        self.assertEqual(written.count(b"\\u00"), 27)
        self.assertIn(b"\\u001f", written)

    def test_unwritable_values(self):
        deep = []
        for _ in range(100000):
            deep = [deep]
        for label, value in [("infinity", [float("inf")]), ("minus infinity", {"a": float("-inf")}),
                             ("lone surrogate", ["\udfff"]), ("lone surrogate name", {"\ud800": 1}),
                             ("nesting beyond the writer", deep)]:
            with self.subTest(label):
                with self.assertRaisesRegex(ValueError, f"^{UNWRITABLE}$"):
                    verifier._canonical(value)

    def test_read_then_written_is_canonical_only_when_it_was(self):
        loose = b'{ "b" : "x\\/y", "a" : 1.50 }\n'
        self.assertEqual(verifier._canonical(verifier._json(loose)), b'{"a":1.5,"b":"x/y"}')
        tight = b'{"a":"\\u0000\xc3\xa9/","b":[1.0,-0,2]}'
        self.assertEqual(verifier._canonical(verifier._json(tight)), b'{"a":"\\u0000\xc3\xa9/","b":[1.0,0,2]}')


@unittest.skipUnless(CORPUS.is_dir(), f"JSON corpus not present at {CORPUS}")
class CorpusTest(unittest.TestCase):
    """Every file of the public corpus gets the strict reading's answer.

    The rule by file name: an n_ file is refused as not JSON; y_ and i_ files
    are read, and then refused only when their top-level value is not an
    object. The table lists the files whose answer the strict reading makes
    different from that rule.
    """

    EXCEPTIONS = {
        NON_FINITE: ["n_number_NaN.json", "n_number_infinity.json", "n_number_minus_infinity.json"],
        DUPLICATE: ["y_object_duplicated_key.json", "y_object_duplicated_key_and_value.json"],
        UNWRITABLE: [
            "i_number_huge_exp.json", "i_number_neg_int_huge_exp.json", "i_number_pos_double_huge_exp.json",
            "i_number_real_neg_overflow.json", "i_number_real_pos_overflow.json",
            "i_object_key_lone_2nd_surrogate.json", "i_string_1st_surrogate_but_2nd_missing.json",
            "i_string_1st_valid_surrogate_2nd_invalid.json", "i_string_incomplete_surrogate_and_escape_valid.json",
            "i_string_incomplete_surrogate_pair.json", "i_string_incomplete_surrogates_escape_valid.json",
            "i_string_invalid_lonely_surrogate.json", "i_string_invalid_surrogate.json",
            "i_string_inverted_surrogates_U+1D11E.json", "i_string_lone_second_surrogate.json",
        ],
        SYNTAX: [
            "i_string_UTF-16LE_with_BOM.json", "i_string_UTF-8_invalid_sequence.json",
            "i_string_UTF8_surrogate_U+D800.json", "i_string_invalid_utf-8.json", "i_string_iso_latin_1.json",
            "i_string_lone_utf8_continuation_byte.json", "i_string_not_in_unicode_range.json",
            "i_string_overlong_sequence_2_bytes.json", "i_string_overlong_sequence_6_bytes.json",
            "i_string_overlong_sequence_6_bytes_null.json", "i_string_truncated-utf-8.json",
            "i_string_utf16BE_no_BOM.json", "i_string_utf16LE_no_BOM.json",
            "i_structure_UTF-8_BOM_empty_object.json",
        ],
    }

    def expected(self, name, raw):
        """The answer for one corpus file: the exception table first, then the file-name rule."""
        for message, names in self.EXCEPTIONS.items():
            if name in names:
                return message
        if name.startswith("n_"):
            return SYNTAX
        return None if raw.lstrip(b" \t\r\n").startswith(b"{") else NOT_OBJECT

    def test_corpus(self):
        files = sorted(CORPUS.glob("*.json"))
        self.assertEqual(len(files), 318)
        listed = {name for names in self.EXCEPTIONS.values() for name in names}
        self.assertLessEqual(listed, {path.name for path in files})
        for path in files:
            raw = path.read_bytes()
            with self.subTest(path.name):
                got = outcome(raw)
                expected = self.expected(path.name, raw)
                if expected is None:
                    self.assertIsInstance(got, dict)
                else:
                    self.assertEqual(got, expected)


if __name__ == "__main__":
    unittest.main()
