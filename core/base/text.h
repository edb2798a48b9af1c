// Small operations on UTF-8 text that the commands check user input with.
// The text must be valid UTF-8 (as everything the JSON reader accepts is).
#ifndef TARNWICK_CORE_BASE_TEXT_H_
#define TARNWICK_CORE_BASE_TEXT_H_

#include <cstddef>
#include <string_view>

namespace tarnwick_core {

// The number of Unicode scalar values (characters, not bytes).
size_t count_characters(std::string_view text);

// The text without the leading and trailing characters that Unicode marks
// as white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_BASE_TEXT_H_
