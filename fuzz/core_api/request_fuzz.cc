// Feeds arbitrary bytes to the request reader of the command API. Besides
// finding crashes, it checks that whatever the reader accepts writes back to
// a text that reads as the same request.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/api/api_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick_core;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto request = json::read_text<Request>(bytes);
  if (!request)
    return 0;
  std::string text;
  json::write(text, *request);
  auto again = json::read_text<Request>(text);
  if (!again || !(*again == *request))
    std::abort();
  return 0;
}
