/*
 * Derives a keyed tag for a device and a day, and recognises an announcing member by computing the
 * members' tags again and comparing. Both functions that take a Core read the key from the log on
 * each call and keep no copy between calls, so a key that enters the log counts from the next
 * call. A match replaces whatever addresses were stored for that member.
 */
#include "core/net/discovery.h"

#include <sodium.h>

#include <array>

#include "core/base/saturating.h"
#include "core/crypto/crypto.h"
#include "core/log/event_log.h"
#include "core/net/addresses.h"

namespace tarnwick_core {

int64_t discovery_day(int64_t at_ms) {
  return floor_div(at_ms, kDayMs);
}

std::string discovery_tag_hmac(const SecretKey32& key, std::string_view endpoint_id, uint64_t day) {
  constexpr std::string_view kDomain = "twk/mdns/v1";
  crypto::Bytes message(kDomain.begin(), kDomain.end());
  message.push_back(0);
  message.insert(message.end(), endpoint_id.begin(), endpoint_id.end());
  // Most significant byte first: day 20000 is 0x4e20, so the message ends in six zero bytes, 4e
  // and 20. Both devices must build the same bytes or no tag matches.
  for (int shift = 56; shift >= 0; shift -= 8)
    message.push_back(uint8_t(day >> shift));
  const crypto::Digest mac = crypto::hmac_sha256(key.span(), message);
  return crypto::hex_encode(crypto::ByteView(mac.data(), 8));
}

std::optional<SecretKey32> profile_discovery_key(const CoreState& state) {
  for (const RuleInput& event : events_in_order(state.log)) {
    const auto* discovery = std::get_if<EventKind::DiscoveryKey>(&event.kind.value);
    if (discovery == nullptr || discovery->key.size() != 2 * SecretKey32::size())
      continue;
    auto bytes = crypto::hex_decode(discovery->key);
    if (!bytes)
      continue;
    SecretKey32 key(std::span<const uint8_t, 32>(bytes->data(), 32));
    // The decoded buffer holds the key as well, so it is wiped before its memory is released.
    sodium_memzero(bytes->data(), bytes->size());
    return key;
  }
  return std::nullopt;
}

std::optional<std::string> discovery_tag(Core& core, int64_t now_ms) {
  auto state = core.lock();
  auto key = profile_discovery_key(*state);
  if (!key)
    return std::nullopt;
  return discovery_tag_hmac(*key, state->keys.node_id(), uint64_t(discovery_day(now_ms)));
}

bool parse_peer_addrs(Core& core, int64_t now_ms, std::string_view advertised_tag,
                      std::string_view address_text, uint16_t port) {
  auto ip = dialable_address(address_text);
  if (!ip || port == 0)
    return false;
  auto state = core.lock();
  auto key = profile_discovery_key(*state);
  if (!key)
    return false;
  const std::string own_id = state->keys.node_id();
  const int64_t day = discovery_day(now_ms);
  for (const Member& member : state->log.members) {
    if (member.node_id.empty() || member.node_id == own_id)
      continue;
    // The two clocks may stand on different sides of midnight UTC, so the neighbouring days count
    // too: on day 20000, tags of 19999 and 20001 also match.
    for (int64_t offset : {-1, 0, 1}) {
      if (discovery_tag_hmac(*key, member.node_id, uint64_t(day + offset)) != advertised_tag) {
        continue;
      }
      state->peer.peer_addrs[member.node_id] = {PeerAddress{*ip, port}};
      return true;
    }
  }
  return false;
}

}  // namespace tarnwick_core
