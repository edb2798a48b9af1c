#pragma once

// Splits a byte stream into lines ending with "\n", reading at most a fixed
// allowance over the stream's whole life. The lines and the input stay
// within the allowance, so a client cannot make the reader hold more.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick_platform {

class LineFramer {
 public:
  explicit LineFramer(size_t allowance) : allowance_(allowance) {}

  // How many bytes the next read may ask for, at most `buffer`; 0 once the
  // input has ended.
  size_t next_read_size(size_t buffer) const { return ended_ ? 0 : std::min(buffer, allowance_); }

  // Takes what a read returned. An empty read ends the input, and so does
  // using up the allowance; bytes beyond the allowance are dropped.
  void feed(std::string_view bytes);

  // The next complete line without its "\n"; once the input has ended, what
  // remains as the last line. Nothing when more input is needed or, after
  // the end, when nothing remains.
  std::optional<std::string> next_line();

  bool ended() const { return ended_; }

  // Bytes read and not yet taken as lines.
  size_t buffered() const { return pending_.size(); }

 private:
  size_t allowance_;
  bool ended_ = false;
  std::string pending_;
  size_t scanned_ = 0;  // bytes of pending_ known to hold no "\n"
};

}  // namespace tarnwick_platform
