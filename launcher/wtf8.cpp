// SPDX-License-Identifier: Apache-2.0
#include "wtf8.h"

#include <cstddef>
#include <cstdint>

namespace grindlewick {

namespace {

// Converts between UTF-16 and 8-bit text one code point at a time. Towards 8 bits, surrogate pairs
// are joined first and the size of the code point picks one to four bytes. Towards UTF-16, the
// lead byte gives the length, the continuation bytes add six bits each, and the result is checked
// before it is written as one unit or two.
void append_code_point(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xc0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else if (code_point < 0x10000) {
    // Unpaired surrogates take this branch too: 0xd800 becomes ed a0 80.
    out += static_cast<char>(0xe0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  }
}

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xd800 && unit < 0xdc00; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xdc00 && unit < 0xe000; }

}  // namespace

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead < 0xe0) return 2;
  if (lead >= 0xe0 && lead < 0xf0) return 3;
  // A lead of 0xf4 can still reach past 0x10ffff; the decoder's range check catches that.
  if (lead >= 0xf0 && lead < 0xf5) return 4;
  return 0;
}

std::string wtf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t unit = text[i];
    if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      const std::uint32_t low = text[++i];
      // Each half carries ten bits: d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
      append_code_point(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
    } else {
      append_code_point(out, unit);
    }
  }
  return out;
}

std::u16string utf16_from_wtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8_sequence_length(lead);
    // The lead byte's payload bits, and the least code point that needs
    // this many bytes (anything less is an overlong form).
    constexpr std::uint32_t kLeadBits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    std::uint32_t code_point = lead & kLeadBits[length];
    const std::uint32_t minimum = kLeast[length];
    // A length of 0 picks the zero entries of both tables and fails here, and a sequence cut off
    // by the end of the text fails before its missing bytes are read.
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (!is_utf8_continuation(next)) {
        valid = false;
      } else {
        code_point = (code_point << 6) | (next & 0x3fu);
      }
    }
    // For example, e0 80 80 decodes to 0, below the three-byte minimum of 0x800, and f4 90 80 80
    // decodes to 0x110000, above the last code point.
    valid = valid && code_point >= minimum && code_point <= 0x10ffff;
    // A surrogate pair written as two three-byte sequences is not WTF-8: the
    // pair has one four-byte form, so this form would not convert back.
    if (valid && is_high_surrogate(code_point) && i + 3 + 3 <= text.size() &&
        static_cast<unsigned char>(text[i + 3]) == 0xed &&
        (static_cast<unsigned char>(text[i + 4]) & 0xf0) == 0xb0) {
      valid = false;
    }
    if (!valid) {
      out += u'\ufffd';
      // Skips one byte rather than the announced length, so that a good character after a broken
      // one survives: c3 41 gives U+FFFD and then A.
      ++i;
      continue;
    }
    if (code_point >= 0x10000) {
      code_point -= 0x10000;
      out += static_cast<char16_t>(0xd800 + (code_point >> 10));
      out += static_cast<char16_t>(0xdc00 + (code_point & 0x3ff));
    } else {
      out += static_cast<char16_t>(code_point);
    }
    i += length;
  }
  return out;
}

}  // namespace grindlewick
