/*
 * Walks the text one sequence at a time: the lead byte fixes the sequence's length and the bounds
 * of its second byte, and the first byte that breaks them ends the walk.
 */
#include "platform/utf8.h"

#include <cstdint>

namespace tarnwick_platform {
namespace {

// Bounds of the second byte after a given lead byte (RFC 3629's table); the
// bytes after the second are always 0x80..0xBF.
struct Lead {
  int length;
  uint8_t second_min;
  uint8_t second_max;
};

Lead lead_of(uint8_t byte) {
  if (byte < 0x80)
    return {1, 0, 0};
  if (byte >= 0xC2 && byte <= 0xDF)
    return {2, 0x80, 0xBF};
  if (byte == 0xE0)
    return {3, 0xA0, 0xBF};
  // ED A0 80 would encode U+D800, the first surrogate, so the second byte stops at 0x9F.
  if (byte == 0xED)
    return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF)
    return {3, 0x80, 0xBF};
  if (byte == 0xF0)
    return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3)
    return {4, 0x80, 0xBF};
  if (byte == 0xF4)
    return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

bool valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    Lead lead = lead_of(static_cast<uint8_t>(text[i]));
    // Comparing what is left with the length, before any continuation byte is read, keeps text[i +
    // k] inside the text.
    if (lead.length == 0 || text.size() - i < static_cast<size_t>(lead.length)) {
      return false;
    }
    for (int k = 1; k < lead.length; ++k) {
      auto byte = static_cast<uint8_t>(text[i + k]);
      uint8_t min = k == 1 ? lead.second_min : 0x80;
      uint8_t max = k == 1 ? lead.second_max : 0xBF;
      if (byte < min || byte > max) {
        return false;
      }
    }
    i += static_cast<size_t>(lead.length);
  }
  return true;
}

}  // namespace tarnwick_platform
