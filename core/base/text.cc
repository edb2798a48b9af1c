/*
 * Counts and trims UTF-8 text by its byte patterns. Trimming decodes one character at a time from
 * each end and returns a view into the caller's buffer, so the result must not outlive that
 * buffer.
 */
#include "core/base/text.h"

#include <algorithm>
#include <array>

namespace tarnwick_core {
namespace {

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  constexpr std::array<char32_t, 9> kSingles{0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                             0x2029, 0x202F, 0x205F, 0x3000};
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A) ||
         std::find(kSingles.begin(), kSingles.end(), c) != kSingles.end();
}

// Decodes the character that starts at `pos`; sets `length` to its bytes.
char32_t decode_at(std::string_view text, size_t pos, size_t& length) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The lead byte tells the length; clipping it to the text's end keeps the loop below from
  // reading past a cut-off character.
  length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  length = std::min(length, text.size() - pos);
  // The mask keeps the lead byte's payload bits. For E2 80 83 the length is 3, the mask 0x0F, and
  // the result U+2003.
  char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (size_t i = 1; i < length; ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  return c;
}

// The start of the character that ends just before `end`.
size_t start_before(std::string_view text, size_t end) {
  // `end` must be above zero, or this wraps around.
  size_t pos = end - 1;
  while (pos > 0 && is_continuation(static_cast<unsigned char>(text[pos])))
    --pos;
  return pos;
}

}  // namespace

size_t count_characters(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
    return !is_continuation(static_cast<unsigned char>(byte));
  }));
}

std::string_view trim_white_space(std::string_view text) {
  size_t first = 0;
  size_t length = 0;
  while (first < text.size() && is_white_space(decode_at(text, first, length)))
    first += length;
  size_t end = text.size();
  // Text that is all white space leaves `first` at the end already, so the loop is skipped and the
  // result is empty.
  while (end > first) {
    const size_t start = start_before(text, end);
    if (!is_white_space(decode_at(text, start, length)))
      break;
    end = start;
  }
  return text.substr(first, end - first);
}

}  // namespace tarnwick_core
