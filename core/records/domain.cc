/*
 * Brings domain names to one normal form and checks whether a normalised name is acceptable.
 * Normalising decodes UTF-8 at both ends to trim Unicode white space, while the check works on
 * bytes and accepts only lower-case ASCII, so normalize_domain has to run first.
 */
#include "core/records/domain.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tarnwick_core {
namespace {

constexpr size_t kMaxDomainBytes = 253;
constexpr size_t kMaxLabelBytes = 63;

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the UTF-8 sequence that fills `bytes` exactly; nothing
// for a malformed, overlong or surrogate sequence.
std::optional<char32_t> decode_exact(std::string_view bytes) {
  // A plain char may be signed; the cast keeps bytes from 0x80 up positive for the comparisons
  // below.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (bytes.empty())
    return std::nullopt;
  size_t length = 0;
  char32_t c = 0;
  if (byte(0) < 0x80) {
    length = 1;
    c = byte(0);
  } else if ((byte(0) & 0xE0) == 0xC0) {
    length = 2;
    c = byte(0) & 0x1F;
  } else if ((byte(0) & 0xF0) == 0xE0) {
    length = 3;
    c = byte(0) & 0x0F;
  } else if ((byte(0) & 0xF8) == 0xF0) {
    length = 4;
    c = byte(0) & 0x07;
  } else {
    return std::nullopt;
  }
  if (bytes.size() != length)
    return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80)
      return std::nullopt;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // Indexed by sequence length: the smallest code point that needs that many bytes. C0 A0 decodes
  // to 0x20, below 0x80, so this overlong space is rejected.
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kShortest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    return std::nullopt;
  return c;
}

// The byte length of the leading (or trailing) character when it is white
// space; 0 otherwise.
size_t leading_space(std::string_view text) {
  // The first byte fixes the length, so at most one prefix decodes and it settles the answer. For
  // E3 80 80 lengths 1 and 2 fail and 3 gives U+3000, white space. Empty text skips the loop and
  // returns 0.
  for (size_t length = 1; length <= std::min<size_t>(4, text.size()); ++length) {
    if (const auto c = decode_exact(text.substr(0, length)))
      return is_white_space(*c) ? length : 0;
  }
  return 0;
}

size_t trailing_space(std::string_view text) {
  // Grows backwards from the end: for C2 A0 the lone A0 is no character, but both bytes give
  // U+00A0, so 2 is returned.
  for (size_t length = 1; length <= std::min<size_t>(4, text.size()); ++length) {
    if (const auto c = decode_exact(text.substr(text.size() - length)))
      return is_white_space(*c) ? length : 0;
  }
  return 0;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_valid_label(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabelBytes &&
         std::all_of(label.begin(), label.end(), is_label_char) && label.front() != '-' &&
         label.back() != '-';
}

}  // namespace

std::string normalize_domain(std::string_view text) {
  // White space goes before the dots: "Example.ORG. " loses its space, then its dot. A text of
  // dots alone becomes empty.
  while (const size_t length = leading_space(text))
    text.remove_prefix(length);
  while (const size_t length = trailing_space(text))
    text.remove_suffix(length);
  while (text.ends_with('.'))
    text.remove_suffix(1);
  std::string domain(text);
  for (char& c : domain) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return domain;
}

bool is_valid_domain(std::string_view domain) {
  if (domain.size() > kMaxDomainBytes)
    return false;
  size_t labels = 0;
  std::string_view last;
  while (true) {
    const size_t dot = domain.find('.');
    last = domain.substr(0, dot);
    if (!is_valid_label(last))
      return false;
    ++labels;
    if (dot == std::string_view::npos)
      break;
    domain.remove_prefix(dot + 1);
  }
  return labels >= 2 &&
         std::any_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace tarnwick_core
