#pragma once

#include <string_view>

namespace tarnwick_platform {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut sequences.
bool valid_utf8(std::string_view text);

}  // namespace tarnwick_platform
