// Feeds arbitrary bytes to the readers a joining device applies to an offer
// it scanned: the offer record and each socket address in it. Besides
// finding crashes, it checks that an accepted offer writes back to a text
// that reads as the same offer, and that an accepted address prints as a
// text that reads as the same address.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/net/addresses.h"
#include "core/records/pairing.h"

namespace {

void check_address(std::string_view text) {
  using namespace tarnwick_core;
  const auto address = parse_socket_address(text);
  if (!address)
    return;
  const auto again = parse_socket_address(socket_address_text(*address));
  if (!again || !(*again == *address))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick_core;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_address(bytes);
  auto offer = json::read_text<PairingOffer>(bytes);
  if (!offer)
    return 0;
  for (const std::string& address : offer->addrs)
    check_address(address);
  std::string text;
  json::write(text, *offer);
  auto again = json::read_text<PairingOffer>(text);
  if (!again || !(*again == *offer))
    std::abort();
  return 0;
}
