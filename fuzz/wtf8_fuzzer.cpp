// SPDX-License-Identifier: Apache-2.0
// Fuzzes the conversion between UTF-16, as Windows hands text over, and the
// launcher's 8-bit text: every UTF-16 sequence, unpaired surrogates
// included, must survive the trip there and back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "wtf8.h"

namespace {

// Whether `text` is well-formed UTF-8: shortest forms, no surrogate code
// points, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code_point = 0;
    if (lead < 0x80) {
      length = 1;
      code_point = lead;
    } else if (lead >= 0xc2 && lead < 0xe0) {
      length = 2;
      code_point = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead < 0xf0) {
      length = 3;
      code_point = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead < 0xf5) {
      length = 4;
      code_point = lead & 0x07u;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code_point = (code_point << 6) | (next & 0x3fu);
    }
    const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < minimum[length] || code_point > 0x10ffff) return false;
    if (code_point >= 0xd800 && code_point < 0xe000) return false;
    i += length;
  }
  return true;
}

bool has_unpaired_surrogate(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xd800 && unit < 0xdc00) {
      if (i + 1 < text.size() && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000) {
        ++i;
        continue;
      }
      return true;
    }
    if (unit >= 0xdc00 && unit < 0xe000) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input as UTF-16 units, two bytes each, low byte first.
  std::u16string units;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  }
  const std::string eight = grindlewick::wtf8_from_utf16(units);
  FUZZ_CHECK(grindlewick::utf16_from_wtf8(eight) == units);
  if (!has_unpaired_surrogate(units)) FUZZ_CHECK(is_utf8(eight));

  // The input as 8-bit text: after one conversion, the trip is stable.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string read = grindlewick::utf16_from_wtf8(bytes);
  FUZZ_CHECK(grindlewick::utf16_from_wtf8(grindlewick::wtf8_from_utf16(read)) == read);
  if (is_utf8(bytes)) FUZZ_CHECK(grindlewick::wtf8_from_utf16(read) == bytes);
  return 0;
}
