// The upstream DNS servers the local resolver forwards to, as kept in the
// data folder's `upstream.txt`: one IP address per line.
//
// Reading is strict: a line counts only when, trimmed of white space (and
// of the carriage return of a CRLF file), it is a whole IPv4 address in
// dotted-quad form or a whole IPv6 address as inet_pton reads it ("127.1",
// "192.0.2.1:53", "fe80::1%12", host names and comments are skipped). An
// address that reaches this machine's own resolver is skipped too, so the
// resolver never forwards to itself: 127.0.0.0/8, ::1, 0.0.0.0, :: and the
// IPv4-mapped forms of those.
#ifndef TARNWICK_NETFILTER_UPSTREAM_H_
#define TARNWICK_NETFILTER_UPSTREAM_H_

#include <asio/ip/udp.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick_netfilter {

// The usable addresses of `text` in order, repeats kept, each with port 53.
// Takes the file's contents and the output of a system query alike.
std::vector<asio::ip::udp::endpoint> parse_upstream_servers(std::string_view text);

// The file's text for `servers`: each address in its standard form (IPv6
// compressed lower case), one per line, no line feed after the last.
std::string upstream_file_text(const std::vector<asio::ip::udp::endpoint>& servers);

}  // namespace tarnwick_netfilter

#endif  // TARNWICK_NETFILTER_UPSTREAM_H_
