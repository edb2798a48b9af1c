// Writing a text as a JSON string literal.
#ifndef TARNWICK_CORE_JSON_STRING_H_
#define TARNWICK_CORE_JSON_STRING_H_

#include <string>
#include <string_view>

namespace tarnwick_core {

// Appends `text` in double quotes, escaping only the quote, the backslash and
// bytes below 0x20 (short forms where JSON has them, \u00XX otherwise).
void append_json_string(std::string& out, std::string_view text);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_JSON_STRING_H_
