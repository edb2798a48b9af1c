// Feeds arbitrary bytes to the readers of what reaches the app from outside:
// the agent's reply line, the page's request and the verifier's result line.
// A reply or request that reads must read the same once written anew.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/app/relay.h"
#include "desktop/app/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reply = tarnwick_app::read_response_json(text)) {
    std::string written = tarnwick_app::write_response(*reply);
    auto again = tarnwick_app::read_response_json(written);
    if (!again || !(*again == *reply)) {
      std::abort();
    }
  }
  if (auto request = tarnwick_app::read_request_value(text)) {
    auto again = tarnwick_app::read_request_value(tarnwick_app::write_request_json(*request));
    if (!again || !(*again == *request)) {
      std::abort();
    }
  }
  (void)tarnwick_app::check_verifier_result(text, "g1");
  return 0;
}
