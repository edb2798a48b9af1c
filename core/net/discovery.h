// LAN discovery's core side: the daily tag under which a device of a profile
// announces itself over mDNS, and the matching of a resolved announcement
// against the tags of the profile's members.
//
// The tag is an HMAC of the device's endpoint id and the UTC day, keyed by
// the profile's discovery key, so only the profile's own devices can tell
// whose announcement they see, and it changes every day. Without a discovery
// key (no profile yet) there is no tag and nothing matches.
#ifndef TARNWICK_CORE_NET_DISCOVERY_H_
#define TARNWICK_CORE_NET_DISCOVERY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/secret_bytes.h"
#include "core/state/core.h"

namespace tarnwick_core {

// "_twk._udp.local.": the service type every device announces and browses.
inline constexpr std::string_view kDiscoveryServiceType = "_twk._udp.local.";
// The port announced, whatever port the peer endpoint listens on.
inline constexpr uint16_t kDiscoveryPort = 47800;

// The UTC day of a time: ms / 86,400,000 rounded down.
int64_t discovery_day(int64_t at_ms);

// The 16 lowercase hex characters of the first 8 bytes of
// HMAC-SHA256(key, "twk/mdns/v1" 0x00 endpoint_id day as u64 big-endian).
std::string discovery_tag_hmac(const SecretKey32& key, std::string_view endpoint_id, uint64_t day);

// The key of the first discovery_key event in log order whose key is hex
// for exactly 32 bytes; events whose key does not qualify are skipped. The
// caller holds the state lock.
std::optional<SecretKey32> profile_discovery_key(const CoreState& state);

// This device's tag at `now_ms`, or none without a discovery key. Takes the
// state lock.
std::optional<std::string> discovery_tag(Core& core, int64_t now_ms);

// Stores `address_text` (brackets around it allowed) and `port` as the one
// address of the member whose tag for the day before, of or after `now_ms`
// is `advertised_tag`, this device excepted. Only private, loopback and
// unique-local addresses count, and port 0 does not. True when stored.
// Takes the state lock only for an acceptable address.
bool parse_peer_addrs(Core& core, int64_t now_ms, std::string_view advertised_tag,
                      std::string_view address_text, uint16_t port);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_NET_DISCOVERY_H_
