// The messages two devices exchange, and their JSON text.
//
// Every exchange between peers is a sequence of Msg values, each one JSON
// object tagged by "t". The writer's text is compact with the tag first and
// the fields in a fixed order; the reader accepts keys in any order, skips
// keys it does not know and refuses missing or repeated ones. The reader
// judges form only: which version, profile, signature or token is acceptable
// is for the exchanges to decide.
//
// Everything here is a plain function of its arguments, safe from any
// thread.
#ifndef TARNWICK_PROTO_MSG_H_
#define TARNWICK_PROTO_MSG_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "proto/text_list.h"

namespace tarnwick_proto {

// A body longer than this is refused by the writer and the reader alike.
inline constexpr std::size_t kMaxMsgBody = 1'048'576;
// Values nested deeper than this are refused.
inline constexpr int kMaxNesting = 128;

// A device's trusted time, signed with its device key over time_message().
struct SignedTime {
  int64_t unix_ms = 0;
  std::string sig;  // 64 bytes as 128 lowercase hex digits
  bool operator==(const SignedTime&) const = default;
};

// "tarnwick/time/v2", one zero byte, then `unix_ms` as 8 big-endian bytes
// (two's complement).
std::vector<std::uint8_t> time_message(int64_t unix_ms);

struct Msg {
  // Opens every exchange: protocol version, profile id, the highest
  // sequence number held per author, and the signed time.
  struct Hello {
    uint8_t v = 0;
    std::string profile;
    std::map<std::string, uint64_t> have;
    SignedTime time;
    bool operator==(const Hello&) const = default;
  };
  // Event blobs, each the base64 text of one encrypted event.
  struct Events {
    TextList blobs;
    bool operator==(const Events&) const = default;
  };
  // The sender has nothing more to send.
  struct Done {
    bool operator==(const Done&) const = default;
  };
  // A joining device's request during pairing.
  struct Join {
    std::string token;
    std::string blob;
    bool operator==(const Join&) const = default;
  };

  std::variant<Hello, Events, Done, Join> value;
  bool operator==(const Msg&) const = default;
};

// The message's compact JSON text. Fails only for text that is not UTF-8.
tl::expected<std::string, std::string> write_msg_json(const Msg& msg);

// Reads one message from a body: one JSON object, optional white space
// around it. The failure is the JSON layer's description.
tl::expected<Msg, std::string> read_msg(std::span<const std::uint8_t> body);

}  // namespace tarnwick_proto

#endif  // TARNWICK_PROTO_MSG_H_
