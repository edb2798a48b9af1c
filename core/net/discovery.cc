#include "core/net/discovery.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <array>

#include "core/base/saturating.h"
#include "core/crypto/crypto.h"
#include "core/log/event_log.h"

namespace tarnwick_core {
namespace {

// 10/8, 172.16/12, 192.168/16, 127/8.
bool acceptable_ipv4(const std::array<uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         a[0] == 127;
}

// fc00::/7 or ::1.
bool acceptable_ipv6(const std::array<uint8_t, 16>& a) {
  if ((a[0] & 0xfe) == 0xfc) return true;
  for (size_t i = 0; i < 15; ++i) {
    if (a[i] != 0) return false;
  }
  return a[15] == 1;
}

// The address in its canonical text when it is whole and acceptable.
std::optional<std::string> acceptable_address(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  const std::string whole(text);
  std::array<uint8_t, 4> v4{};
  std::array<uint8_t, 16> v6{};
  char canonical[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, whole.c_str(), v4.data()) == 1) {
    if (!acceptable_ipv4(v4)) return std::nullopt;
    inet_ntop(AF_INET, v4.data(), canonical, sizeof canonical);
    return canonical;
  }
  if (inet_pton(AF_INET6, whole.c_str(), v6.data()) == 1) {
    if (!acceptable_ipv6(v6)) return std::nullopt;
    inet_ntop(AF_INET6, v6.data(), canonical, sizeof canonical);
    return canonical;
  }
  return std::nullopt;
}

}  // namespace

int64_t discovery_day(int64_t at_ms) {
  return floor_div(at_ms, kDayMs);
}

std::string discovery_tag_hmac(const SecretKey32& key, std::string_view endpoint_id,
                               uint64_t day) {
  constexpr std::string_view kDomain = "twk/mdns/v1";
  crypto::Bytes message(kDomain.begin(), kDomain.end());
  message.push_back(0);
  message.insert(message.end(), endpoint_id.begin(), endpoint_id.end());
  for (int shift = 56; shift >= 0; shift -= 8) message.push_back(uint8_t(day >> shift));
  const crypto::Digest mac = crypto::hmac_sha256(key.span(), message);
  return crypto::hex_encode(crypto::ByteView(mac.data(), 8));
}

std::optional<SecretKey32> profile_discovery_key(const CoreState& state) {
  for (const RuleInput& event : events_in_order(state.log)) {
    const auto* discovery = std::get_if<EventKind::DiscoveryKey>(&event.kind.value);
    if (discovery == nullptr || discovery->key.size() != 2 * SecretKey32::size()) continue;
    auto bytes = crypto::hex_decode(discovery->key);
    if (!bytes) continue;
    SecretKey32 key(std::span<const uint8_t, 32>(bytes->data(), 32));
    sodium_memzero(bytes->data(), bytes->size());
    return key;
  }
  return std::nullopt;
}

std::optional<std::string> discovery_tag(Core& core, int64_t now_ms) {
  auto state = core.lock();
  auto key = profile_discovery_key(*state);
  if (!key) return std::nullopt;
  return discovery_tag_hmac(*key, state->keys.node_id(), uint64_t(discovery_day(now_ms)));
}

bool parse_peer_addrs(Core& core, int64_t now_ms, std::string_view advertised_tag,
                      std::string_view address_text, uint16_t port) {
  auto ip = acceptable_address(address_text);
  if (!ip || port == 0) return false;
  auto state = core.lock();
  auto key = profile_discovery_key(*state);
  if (!key) return false;
  const std::string own_id = state->keys.node_id();
  const int64_t day = discovery_day(now_ms);
  for (const Member& member : state->log.members) {
    if (member.node_id.empty() || member.node_id == own_id) continue;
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
