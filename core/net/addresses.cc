/*
 * Turns address texts into bytes, judges their range on those bytes and prints them back through
 * inet_ntop, so that different spellings of one address give the same text. Both range checks
 * strip brackets and parse before they look at a byte, and they differ only over loopback. Socket
 * address texts are split at the last colon and use the same parser but get no range check, so a
 * caller that needs a private address must ask for that separately.
 */
#include "core/net/addresses.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

namespace tarnwick_core {
namespace {

using Ipv4 = std::array<uint8_t, 4>;
using Ipv6 = std::array<uint8_t, 16>;

// 10/8, 172.16/12, 192.168/16.
bool private_ipv4(const Ipv4& a) {
  // The mask keeps the top four bits of the second byte, so 172.16 to 172.31 pass: 31 & 0xf0 is
  // 16, but 32 & 0xf0 is 32.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

bool unique_local_ipv6(const Ipv6& a) {
  // Clearing the lowest bit lets both fc and fd match, as a 7-bit prefix requires.
  return (a[0] & 0xfe) == 0xfc;
}

bool loopback_ipv6(const Ipv6& a) {
  for (size_t i = 0; i < 15; ++i) {
    if (a[i] != 0)
      return false;
  }
  return a[15] == 1;
}

std::string_view without_brackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']'))
    text.remove_suffix(1);
  return text;
}

// An address read as either family; inet_pton needs a terminated text.
struct ParsedIp {
  bool v4 = false;
  Ipv4 ipv4{};
  Ipv6 ipv6{};
};

std::optional<ParsedIp> parse_ip(std::string_view text) {
  const std::string whole(text);
  ParsedIp ip;
  if (inet_pton(AF_INET, whole.c_str(), ip.ipv4.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, whole.c_str(), ip.ipv6.data()) == 1)
    return ip;
  return std::nullopt;
}

std::string canonical_text(const ParsedIp& ip) {
  char text[INET6_ADDRSTRLEN];
  if (ip.v4)
    inet_ntop(AF_INET, ip.ipv4.data(), text, sizeof text);
  else
    inet_ntop(AF_INET6, ip.ipv6.data(), text, sizeof text);
  return text;
}

}  // namespace

std::optional<std::string> dialable_address(std::string_view ip_text) {
  const auto ip = parse_ip(without_brackets(ip_text));
  if (!ip)
    return std::nullopt;
  const bool dialable = ip->v4 ? private_ipv4(ip->ipv4) || ip->ipv4[0] == 127
                               : unique_local_ipv6(ip->ipv6) || loopback_ipv6(ip->ipv6);
  if (!dialable)
    return std::nullopt;
  return canonical_text(*ip);
}

bool offerable_address(std::string_view ip_text) {
  const auto ip = parse_ip(without_brackets(ip_text));
  return ip && (ip->v4 ? private_ipv4(ip->ipv4) : unique_local_ipv6(ip->ipv6));
}

std::optional<PeerAddress> parse_socket_address(std::string_view text) {
  // An IPv6 host has colons of its own, so only the last one can mark the port: "[fd00::1]:80"
  // splits into "[fd00::1]" and "80".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed)
    host = host.substr(1, host.size() - 2);
  const auto ip = parse_ip(host);
  // An IPv6 address must be bracketed, an IPv4 one must not.
  if (!ip || ip->v4 == bracketed)
    return std::nullopt;
  uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars reports an error for empty text, a sign or a value above 65535, but stops quietly
  // at a later non-digit; comparing the end refuses "80x".
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0)
    return std::nullopt;
  return PeerAddress{canonical_text(*ip), port};
}

std::string socket_address_text(const PeerAddress& address) {
  const bool v6 = address.ip.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + address.ip + "]" : address.ip;
  return host + ":" + std::to_string(address.port);
}

}  // namespace tarnwick_core
