/*
 * Ties the JSON layer to the stream's framing: a message becomes text and then one frame, a
 * frame's body becomes a message, and the first failure is returned.
 */
#include "proto/frame.h"

#include "quic/frame.h"

namespace tarnwick_proto {

static_assert(kMaxMsgBody == tarnwick_quic::kMaxFrameBody);

asio::awaitable<tarnwick_quic::Result<void>> write_msg(tarnwick_quic::Stream& stream,
                                                       const Msg& msg) {
  auto text = write_msg_json(msg);
  if (!text)
    co_return tarnwick_quic::fail(text.error());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  co_return co_await tarnwick_quic::write_frame(stream, {bytes, text->size()});
}

asio::awaitable<tarnwick_quic::Result<Msg>> read_msg_frame(tarnwick_quic::Stream& stream) {
  auto body = co_await tarnwick_quic::read_frame(stream);
  if (!body)
    co_return tl::unexpected(body.error());
  auto msg = read_msg(*body);
  // The frame arrived whole but its body is no message, so the error is marked malformed.
  if (!msg)
    co_return tl::unexpected(tarnwick_quic::Error{msg.error(), true});
  co_return std::move(*msg);
}

}  // namespace tarnwick_proto
