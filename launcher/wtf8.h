// SPDX-License-Identifier: Apache-2.0
// Lossless conversion between UTF-16 (as Windows hands it over, unpaired
// surrogates included) and the 8-bit text used everywhere inside the
// launcher. Valid UTF-16 gives exactly its UTF-8 form; an unpaired surrogate
// is written as its own three-byte sequence, and converts back unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace grindlewick {

// The length in bytes of the UTF-8 sequence that begins with `lead`: 1 to 4,
// or 0 for a byte that begins none (a continuation byte, 0xC0, 0xC1, 0xF5
// and above).
std::size_t utf8_sequence_length(unsigned char lead);

// A byte that continues a UTF-8 sequence: 10xxxxxx.
inline bool is_utf8_continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

std::string wtf8_from_utf16(std::u16string_view text);

// The inverse of wtf8_from_utf16. Bytes that are not such a sequence (which
// the launcher never produces from Windows input) each become U+FFFD.
std::u16string utf16_from_wtf8(std::string_view text);

}  // namespace grindlewick
