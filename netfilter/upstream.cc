#include "netfilter/upstream.h"

#include <arpa/inet.h>

#include <array>
#include <optional>

namespace tarnwick_netfilter {
namespace {

constexpr unsigned short kDnsPort = 53;

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos)
    return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// inet_pton, unlike inet_aton, takes only the full dotted quad and no zone
// index, so "127.1" and "fe80::1%12" are not addresses here.
std::optional<asio::ip::address> strict_address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string line(text);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, line.c_str(), bytes.data()) == 1) {
    asio::ip::address_v4::bytes_type v4{};
    std::copy_n(bytes.begin(), 4, v4.begin());
    return asio::ip::address_v4(v4);
  }
  if (inet_pton(AF_INET6, line.c_str(), bytes.data()) == 1)
    return asio::ip::address_v6(bytes);
  return std::nullopt;
}

// The local resolver listens on loopback, and 0.0.0.0 and :: reach this
// machine too; a mapped form is the same IPv4 address.
bool reaches_this_machine(const asio::ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
      return reaches_this_machine(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    return v6.is_loopback() || v6.is_unspecified();
  }
  auto v4 = address.to_v4();
  return v4.to_bytes()[0] == 127 || v4.is_unspecified();
}

}  // namespace

std::vector<asio::ip::udp::endpoint> parse_upstream_servers(std::string_view text) {
  std::vector<asio::ip::udp::endpoint> servers;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto address = strict_address(line);
    if (address && !reaches_this_machine(*address))
      servers.emplace_back(*address, kDnsPort);
  }
  return servers;
}

std::string upstream_file_text(const std::vector<asio::ip::udp::endpoint>& servers) {
  std::string text;
  for (const auto& server : servers) {
    if (!text.empty())
      text += '\n';
    text += server.address().to_string();
  }
  return text;
}

}  // namespace tarnwick_netfilter
