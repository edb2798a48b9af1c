// Feeds arbitrary bytes to the wire message reader; a message it accepts
// must write back to text that reads as the same message.
#include <cstdlib>

#include "proto/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = tarnwick_proto::read_msg({data, size});
  if (!msg)
    return 0;
  auto text = tarnwick_proto::write_msg_json(*msg);
  if (!text)
    std::abort();
  auto back =
      tarnwick_proto::read_msg({reinterpret_cast<const uint8_t*>(text->data()), text->size()});
  if (!back || !(*back == *msg))
    std::abort();
  return 0;
}
