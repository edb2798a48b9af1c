// The request socket's line framing on arbitrary input and read sizes: the
// lines joined by "\n" give back exactly the input read, minus one final
// "\n", and never more than the allowance.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/line_framer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  size_t allowance = data[0] * 4u;
  size_t read_size = 1 + data[1] % 16;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  tarnwick_platform::LineFramer framer(allowance);
  std::string consumed;
  std::string joined;
  bool first = true;
  for (;;) {
    auto line = framer.next_line();
    if (line) {
      joined += (first ? "" : "\n") + *line;
      first = false;
      continue;
    }
    if (framer.ended()) {
      break;
    }
    std::string_view chunk = input.substr(0, framer.next_read_size(read_size));
    input.remove_prefix(chunk.size());
    consumed += chunk;
    framer.feed(chunk);
  }
  if (!consumed.empty() && consumed.back() == '\n') {
    consumed.pop_back();
  }
  if (joined != consumed || consumed.size() > allowance) {
    std::abort();
  }
  return 0;
}
