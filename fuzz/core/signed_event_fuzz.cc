// Feeds arbitrary bytes to the signed-event reader. Besides finding crashes,
// it checks that whatever the reader accepts writes back to a text that
// reads as the same event and writes byte for byte the same again, since
// event ids and signatures are computed over the rewritten text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/records/config.h"
#include "core/records/events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick_core;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto event = read_signed_event_json(bytes);
  if (!event) {
    if (event.error().text().empty())
      std::abort();
    return 0;
  }
  std::string text;
  write_signed_event_json(*event, text);
  auto again = read_signed_event_json(text);
  if (!again || !(*again == *event))
    std::abort();
  std::string text_again;
  write_signed_event_json(*again, text_again);
  if (text_again != text)
    std::abort();
  if (auto* change = std::get_if<EventKind::ConfigChanged>(&event->body.kind.value)) {
    if (config_hash(change->config).size() != 64)
      std::abort();
  }
  return 0;
}
