#include "platform/line_framer.h"

#include <string.h>

#include <utility>

namespace tarnwick_platform {

namespace {

// Overwrites the bytes of `text` from `from` up to `to` (at most its
// capacity), leaving its size as it was.
void wipe(std::string& text, size_t from, size_t to) {
  const size_t size = text.size();
  text.resize(to);
  explicit_bzero(text.data() + from, to - from);
  text.resize(size);
}

}  // namespace

LineFramer::~LineFramer() {
  wipe(pending_, 0, pending_.capacity());
}

void LineFramer::feed(std::string_view bytes) {
  if (ended_) {
    return;
  }
  bytes = bytes.substr(0, allowance_);
  if (pending_.size() + bytes.size() > pending_.capacity()) {
    // Grown by hand, so the old buffer is wiped before it is freed.
    std::string grown;
    grown.reserve(std::max(pending_.capacity() * 2, pending_.size() + bytes.size()));
    grown.append(pending_);
    wipe(pending_, 0, pending_.capacity());
    pending_.swap(grown);
  }
  pending_.append(bytes);
  allowance_ -= bytes.size();
  ended_ = bytes.empty() || allowance_ == 0;
}

std::optional<std::string> LineFramer::next_line() {
  size_t newline = pending_.find('\n', scanned_);
  if (newline != std::string::npos) {
    std::string line = pending_.substr(0, newline);
    const size_t held = pending_.size();
    pending_.erase(0, newline + 1);
    wipe(pending_, pending_.size(), held);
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
