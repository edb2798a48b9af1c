// Which IP addresses the peer network dials and hands out, and the socket
// address texts of pairing offers.
//
// Devices of a profile find each other only on private networks: an
// address outside the private, unique-local and loopback ranges is never
// dialed, so an offer or an announcement cannot point a device at the
// internet.
#ifndef TARNWICK_CORE_NET_ADDRESSES_H_
#define TARNWICK_CORE_NET_ADDRESSES_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/state/peer_net.h"

namespace tarnwick_core {

// The canonical text of `ip` when it is an IPv4 address in 10/8, 172.16/12,
// 192.168/16 or 127/8, or an IPv6 address in fc00::/7 or exactly ::1;
// brackets around it are allowed. None otherwise.
std::optional<std::string> dialable_address(std::string_view ip);

// Whether `ip` may stand in a pairing offer: 10/8, 172.16/12, 192.168/16 or
// fc00::/7. Loopback is left out, since no other device can reach it.
bool offerable_address(std::string_view ip);

// Reads "a.b.c.d:port" or "[v6]:port" with a decimal port of 1 to 65535.
std::optional<PeerAddress> parse_socket_address(std::string_view text);

// The text parse_socket_address reads.
std::string socket_address_text(const PeerAddress& address);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_NET_ADDRESSES_H_
