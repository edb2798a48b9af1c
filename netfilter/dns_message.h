// DNS messages on the wire: the 12-byte header, the question section and the
// answer, authority and additional sections, read from and written to bytes.
//
// Reading treats every datagram as hostile. Names are decompressed with
// pointers that may only go backwards (each one before where the previous
// jump landed, so no chain can loop), labels of at most 63 bytes, names of
// at most 255 bytes on the wire, and the section counts of the header must
// fit in the data before anything is allocated for them. The EDNS OPT
// record is taken out of the additional section and kept apart, so the
// sections hold ordinary records only.
//
// Record data is kept as the raw bytes of the message it was read from; a
// record whose data holds a compressed name (a CNAME, an NS) is therefore
// only meaningful in that message. Code that changes an upstream answer
// patches a copy of its bytes (see the record's `ttl_offset`) instead of
// writing the message anew.
#ifndef TARNWICK_NETFILTER_DNS_MESSAGE_H_
#define TARNWICK_NETFILTER_DNS_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tarnwick_netfilter {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxNameWire = 255;

inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeOPT = 41;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeFormErr = 1;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;

// A domain name as its uncompressed wire form: length-prefixed labels ending
// with the zero-length root label. Letters keep the case they came in.
class DnsName {
 public:
  DnsName() : wire_{0} {}  // the root

  // A dotted name ("www.example.org", trailing dot optional, "." the root);
  // fails on an empty label, a label over 63 bytes or a name over 255 bytes.
  static std::optional<DnsName> from_dotted(std::string_view text);
  // Takes wire bytes that the reader has already checked.
  static DnsName from_checked_wire(Bytes wire) { return DnsName(std::move(wire)); }

  const Bytes& wire() const { return wire_; }
  // Presentation form with the root dot: "WWW.Example.ORG.", "." for the
  // root; "." and "\" inside a label escaped with "\", other bytes outside
  // printable ASCII as "\DDD".
  std::string to_text() const;

  bool operator==(const DnsName&) const = default;

 private:
  explicit DnsName(Bytes wire) : wire_(std::move(wire)) {}
  Bytes wire_;
};

// The header's flags word, bit by bit as on the wire.
struct DnsHeader {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;

  static constexpr std::uint16_t kQr = 0x8000;
  static constexpr std::uint16_t kAa = 0x0400;
  static constexpr std::uint16_t kTc = 0x0200;
  static constexpr std::uint16_t kRd = 0x0100;
  static constexpr std::uint16_t kRa = 0x0080;
  static constexpr std::uint16_t kAd = 0x0020;
  static constexpr std::uint16_t kCd = 0x0010;

  bool has(std::uint16_t bit) const { return (flags & bit) != 0; }
  void set(std::uint16_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); }
  std::uint8_t opcode() const { return (flags >> 11) & 0x0f; }
  void set_opcode(std::uint8_t code) { flags = (flags & ~0x7800) | ((code & 0x0f) << 11); }
  std::uint8_t rcode() const { return flags & 0x0f; }
  void set_rcode(std::uint8_t code) { flags = (flags & ~0x000f) | (code & 0x0f); }

  bool operator==(const DnsHeader&) const = default;
};

struct DnsQuestion {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t qclass = 0;

  bool operator==(const DnsQuestion&) const = default;
};

struct DnsRecord {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;
  std::uint32_t ttl = 0;
  Bytes data;
  // Where the TTL's four bytes sit in the message it was read from; 0 for a
  // record that was not read.
  std::size_t ttl_offset = 0;

  // Equal in content, wherever they were read from.
  bool operator==(const DnsRecord& other) const {
    return name == other.name && type == other.type && rclass == other.rclass && ttl == other.ttl &&
           data == other.data;
  }
};

struct DnsMessage {
  DnsHeader header;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authority;
  std::vector<DnsRecord> additional;  // without the OPT record
  std::optional<DnsRecord> opt;       // EDNS, written last in the additional section

  bool operator==(const DnsMessage&) const = default;
};

// Why bytes are not a DNS message, or a message cannot be written.
struct DnsError {
  std::string text;
};

tl::expected<DnsMessage, DnsError> read_message(ByteView bytes);
// Names are written uncompressed and record data as stored; fails when a
// section or the message would not fit the wire's 16-bit limits.
tl::expected<Bytes, DnsError> write_message(const DnsMessage& message);

}  // namespace tarnwick_netfilter

#endif  // TARNWICK_NETFILTER_DNS_MESSAGE_H_
