/*
 * Appends texts to one buffer and finds them again by their end offsets.
 */
#include "proto/text_list.h"

#include <cstdlib>
#include <limits>

namespace tarnwick_proto {

TextList::TextList(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts)
    push_back(text);
}

void TextList::reserve(std::size_t bytes, std::size_t count) {
  bytes_.reserve(bytes_.size() + bytes);
  ends_.reserve(ends_.size() + count);
}

void TextList::push_back(std::string_view text) {
  // Lists hold one message's texts, a megabyte at most.
  if (text.size() > std::numeric_limits<std::uint32_t>::max() - bytes_.size())
    std::abort();
  bytes_.append(text);
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
}

// After "ab", "" and "c" ends_ is 2, 2, 3, so text 1 is empty and text 2 runs from 2 to 3. `i`
// must be below size().
std::string_view TextList::operator[](std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(bytes_).substr(begin, ends_[i] - begin);
}

}  // namespace tarnwick_proto
