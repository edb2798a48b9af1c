// One Msg per frame on a stream of the peer transport: the 4-byte
// big-endian body length (at most kMaxMsgBody), then the JSON text.
//
// write_msg uses only a stream's send direction and read_msg_frame only its
// receive direction, so two tasks may write and read one stream at once;
// each direction must be used by one call at a time. Failures are the
// transport's descriptions, plus "message too large", "early eof" and the
// JSON layer's description of a body that is no message.
#ifndef TARNWICK_PROTO_FRAME_H_
#define TARNWICK_PROTO_FRAME_H_

#include "proto/msg.h"
#include "quic/endpoint.h"

namespace tarnwick_proto {

// Writes `msg` as one frame; a text over the limit writes nothing. `msg`
// must stay alive until the call completes: pass a named value, since
// g++ 12 mishandles temporaries made inside a co_await expression.
asio::awaitable<tarnwick_quic::Result<void>> write_msg(tarnwick_quic::Stream& stream,
                                                       const Msg& msg);

// Reads the next frame and its message. The length is checked before the
// body is allocated or read. A length over the limit and a body that is no
// message fail marked malformed.
asio::awaitable<tarnwick_quic::Result<Msg>> read_msg_frame(tarnwick_quic::Stream& stream);

}  // namespace tarnwick_proto

#endif  // TARNWICK_PROTO_FRAME_H_
