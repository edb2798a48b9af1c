#include "platform/line_framer.h"

#include <utility>

namespace tarnwick_platform {

void LineFramer::feed(std::string_view bytes) {
  if (ended_) {
    return;
  }
  bytes = bytes.substr(0, allowance_);
  pending_.append(bytes);
  allowance_ -= bytes.size();
  ended_ = bytes.empty() || allowance_ == 0;
}

std::optional<std::string> LineFramer::next_line() {
  size_t newline = pending_.find('\n', scanned_);
  if (newline != std::string::npos) {
    std::string line = pending_.substr(0, newline);
    pending_.erase(0, newline + 1);
    scanned_ = 0;
    return line;
  }
  scanned_ = pending_.size();
  if (!ended_ || pending_.empty()) {
    return std::nullopt;
  }
  scanned_ = 0;
  return std::exchange(pending_, {});
}

}  // namespace tarnwick_platform
