#ifndef TARNWICK_QUIC_FRAME_H_
#define TARNWICK_QUIC_FRAME_H_

#include <array>
#include <cstddef>
#include <span>

#include "quic/endpoint.h"

namespace tarnwick_quic {

// Messages between peers travel as frames: a 4-byte big-endian body length
// followed by the body. Bodies longer than this are refused on both sides.
inline constexpr std::size_t kMaxFrameBody = 1'048'576;

// The body length that a frame's 4-byte header gives.
inline std::uint32_t frame_body_length(const std::array<std::uint8_t, 4>& header) {
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
         (std::uint32_t{header[2]} << 8) | header[3];
}

// Writes one frame as a single buffer of body.size() + 4 bytes. A body over
// the limit fails with "message too large" and nothing is written.
asio::awaitable<Result<void>> write_frame(Stream& stream, std::span<const std::uint8_t> body);

// Reads one frame's body. A length over the limit fails with "message too
// large", marked malformed, before anything is allocated or read; a stream
// that ends inside the frame fails with "early eof".
asio::awaitable<Result<Bytes>> read_frame(Stream& stream);

}  // namespace tarnwick_quic

#endif  // TARNWICK_QUIC_FRAME_H_
