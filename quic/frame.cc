/*
 * Turns message bodies into length-prefixed frames on a stream and back, keeping no state between
 * calls, so a failed read can leave the stream in the middle of a frame.
 */
#include "quic/frame.h"

#include <algorithm>
#include <array>

namespace tarnwick_quic {

asio::awaitable<Result<void>> write_frame(Stream& stream, std::span<const std::uint8_t> body) {
  if (body.size() > kMaxFrameBody)
    co_return fail("message too large");
  // Fits 32 bits thanks to the check above; a 258-byte body gets the header 0, 0, 1, 2.
  auto size = static_cast<std::uint32_t>(body.size());
  Bytes frame(body.size() + 4);
  frame[0] = static_cast<std::uint8_t>(size >> 24);
  frame[1] = static_cast<std::uint8_t>(size >> 16);
  frame[2] = static_cast<std::uint8_t>(size >> 8);
  frame[3] = static_cast<std::uint8_t>(size);
  // The caller's bytes must stay alive until this copy, since the coroutine starts only when
  // awaited.
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  co_return co_await stream.write(std::move(frame));
}

asio::awaitable<Result<Bytes>> read_frame(Stream& stream) {
  std::array<std::uint8_t, 4> header;
  auto got = co_await stream.read_exact(header);
  if (!got)
    co_return tl::unexpected(got.error());
  const std::uint32_t size = frame_body_length(header);
  // Without this check a peer's header could demand a buffer of almost 4 GiB.
  if (size > kMaxFrameBody)
    co_return tl::unexpected(Error{"message too large", true});
  Bytes body(size);
  got = co_await stream.read_exact(body);
  if (!got)
    co_return tl::unexpected(got.error());
  co_return body;
}

}  // namespace tarnwick_quic
