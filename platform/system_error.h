#pragma once

// The text the system gives for an errno value, for error messages.

#include <string>
#include <system_error>

namespace tarnwick_platform {

inline std::string system_error_text(int err) {
  return std::system_category().message(err);
}

}  // namespace tarnwick_platform
