/*
 * Runs framed exchanges over real loopback connections and checks what each side gets, then takes
 * endpoints and runtimes away while work is pending. The stream tests supply one coroutine per
 * side: run() starts the acceptor's on the server's runtime and blocks the test thread on the
 * dialer's. The dialer closes the connection as soon as its task returns and the acceptor waits
 * for that close, so a dialer task that ends with a write first waits for the acknowledgement. The
 * teardown tests use promises to make sure the work is under way before the test lets go of a
 * handle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "quic/frame.h"
#include "quic/tests/loopback.h"

namespace tarnwick_quic {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::kAlpn;
using testing::loopback_options;
using testing::Peer;
using testing::start;

using StreamTask = std::function<asio::awaitable<Result<Bytes>>(Stream)>;

// Since 31 is odd, the bytes run through all 256 values before repeating, so a lost or shifted
// byte shows up in a comparison. For example, index 8 gives 255 and index 9 gives 286, which is
// stored as 30.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  return bytes;
}

// Runs the task on the first stream of the first connection. The task's result is kept aside until
// the dialer has closed, and the time limit in run() bounds that wait.
asio::awaitable<Result<Bytes>> serve_first_stream(std::shared_ptr<Endpoint> endpoint,
                                                  StreamTask task) {
  auto conn = co_await endpoint->accept();
  if (!conn)
    co_return tl::unexpected(conn.error());
  auto stream = co_await conn->accept_stream();
  if (!stream)
    co_return tl::unexpected(stream.error());
  auto result = co_await task(*stream);
  // Holding conn until the dialer closes keeps the acceptor from letting go of the connection
  // while its last bytes may still be on their way.
  co_await conn->closed();
  co_return result;
}

asio::awaitable<Result<Bytes>> dial_and_run(std::shared_ptr<Endpoint> endpoint, EndpointId peer,
                                            asio::ip::udp::endpoint address, StreamTask task) {
  auto dialed = co_await testing::dial_stream(*endpoint, peer, address);
  if (!dialed)
    co_return tl::unexpected(dialed.error());
  auto& conn = dialed->conn;
  auto& stream = dialed->stream;
  auto result = co_await task(stream);
  // Closes whether the task succeeded or failed, because the acceptor is waiting for this in
  // serve_first_stream.
  conn.close(0, "");
  co_return result;
}

// A dialer and an acceptor on loopback, each running one task on the one
// stream of a connection.
class StreamPair : public ::testing::Test {
 protected:
  // Runs both tasks to completion; returns {dialer result, acceptor result}.
  std::pair<Result<Bytes>, Result<Bytes>> run(StreamTask dialer, StreamTask acceptor) {
    // The acceptor must be started first: the next statement blocks this thread until the dialer
    // is done, and a dialer waiting for an answer would find nobody serving. The limits turn a
    // hang on either side into an error.
    auto served =
        start(*server.runtime,
              with_timeout(serve_first_stream(server.endpoint, std::move(acceptor)), 20s));
    auto dialed = peer_block_on(
        *client.runtime, with_timeout(dial_and_run(client.endpoint, server.endpoint->id(),
                                                   server.addresses().front(), std::move(dialer)),
                                      20s));
    return {std::move(dialed), served.get()};
  }

  Peer server{loopback_options()};
  Peer client{loopback_options({})};
};

// Gives read_frame the shape of a StreamTask and keeps a stream handle in the coroutine while the
// read is pending.
asio::awaitable<Result<Bytes>> read_one_frame(Stream stream) {
  co_return co_await read_frame(stream);
}

// Returns the body it received, so a test can check the way to the acceptor apart from the way
// back.
asio::awaitable<Result<Bytes>> echo_one_frame(Stream stream) {
  auto body = co_await read_frame(stream);
  if (!body)
    co_return body;
  auto written = co_await write_frame(stream, *body);
  if (!written)
    co_return tl::unexpected(written.error());
  co_await stream.finish();
  co_await stream.acknowledged();
  co_return body;
}

// The coroutine reads body from the closure, not from its own frame, so the StreamTask must
// outlive it. serve_first_stream and dial_and_run see to that by holding the task as a parameter
// while they await it.
StreamTask send_then_read(Bytes body) {
  return [body](Stream stream) -> asio::awaitable<Result<Bytes>> {
    auto written = co_await write_frame(stream, body);
    if (!written)
      co_return tl::unexpected(written.error());
    co_return co_await read_frame(stream);
  };
}

// Writes raw bytes (not a frame) and ends the send direction.
StreamTask send_raw(Bytes raw) {
  return [raw](Stream stream) -> asio::awaitable<Result<Bytes>> {
    auto written = co_await stream.write(raw);
    if (!written)
      co_return tl::unexpected(written.error());
    // Without the end of the stream, the reader of a short frame would wait for more bytes instead
    // of reporting an early end.
    auto finished = co_await stream.finish();
    if (!finished)
      co_return tl::unexpected(finished.error());
    // The caller closes the connection right after this task returns, which could cut off bytes
    // that have not arrived yet.
    co_await stream.acknowledged();
    co_return Bytes{};
  };
}

TEST_F(StreamPair, LargestFrameRoundTrips) {
  auto body = pattern(kMaxFrameBody);
  auto [dialer, acceptor] = run(send_then_read(body), echo_one_frame);
  ASSERT_TRUE(dialer) << dialer.error().text;
  ASSERT_TRUE(acceptor) << acceptor.error().text;
  EXPECT_EQ(*acceptor, body);
  EXPECT_EQ(*dialer, body);
}

TEST_F(StreamPair, OversizedFrameIsRefusedAndNothingIsWritten) {
  auto dialer_task = [](Stream stream) -> asio::awaitable<Result<Bytes>> {
    // One byte over the limit. The small frame that follows on the same stream is the proof that
    // nothing was written: a stray length or body byte would come first and spoil what the
    // acceptor reads.
    auto too_large = co_await write_frame(stream, pattern(kMaxFrameBody + 1));
    if (too_large)
      co_return fail("oversized frame was written");
    const Bytes small{'o', 'k'};
    auto ok = co_await write_frame(stream, small);
    if (!ok)
      co_return tl::unexpected(ok.error());
    co_await stream.finish();
    co_await stream.acknowledged();
    // A task can only hand back bytes, so the error text travels as the successful result and is
    // turned into a string again by the test.
    co_return Bytes(too_large.error().text.begin(), too_large.error().text.end());
  };
  auto [dialer, acceptor] = run(dialer_task, read_one_frame);
  ASSERT_TRUE(dialer) << dialer.error().text;
  EXPECT_EQ(std::string(dialer->begin(), dialer->end()), "message too large");
  ASSERT_TRUE(acceptor) << acceptor.error().text;
  EXPECT_EQ(*acceptor, (Bytes{'o', 'k'}));
}

// Raw bytes put on the stream before it ends, and what read_frame must make of them.
struct RawCase {
  std::string name;
  Bytes raw;
  std::string error;  // empty: a frame with an empty body
};

void PrintTo(const RawCase& c, std::ostream* os) {
  *os << c.name;
}

// StreamPair already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class RawFrames : public StreamPair, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawFrames, ReaderJudgesLengthAndEnd) {
  auto [dialer, acceptor] = run(send_raw(GetParam().raw), read_one_frame);
  ASSERT_TRUE(dialer) << dialer.error().text;
  if (GetParam().error.empty()) {
    ASSERT_TRUE(acceptor) << acceptor.error().text;
    EXPECT_TRUE(acceptor->empty());
  } else {
    ASSERT_FALSE(acceptor);
    EXPECT_EQ(acceptor.error().text, GetParam().error);
  }
}

// The length is four bytes, most significant first. 00 00 00 03 promises three body bytes and only
// two follow, so the stream ends inside the body, while 00 00 00 00 is a complete frame by itself.
INSTANTIATE_TEST_SUITE_P(
    Table, RawFrames,
    ::testing::Values(
        // 1,048,577 announced: refused before any body byte is read.
        RawCase{"LengthOverLimit", {0x00, 0x10, 0x00, 0x01, 'x'}, "message too large"},
        RawCase{"EndInsideLength", {0x00, 0x00}, "early eof"},
        RawCase{"EndInsideBody", {0x00, 0x00, 0x00, 0x03, 'a', 'b'}, "early eof"},
        RawCase{"EmptyBody", {0x00, 0x00, 0x00, 0x00}, ""}),
    [](const auto& info) { return info.param.name; });

// Both sides write several frames beyond the flow-control windows while
// reading the other side's: neither may wait for the other to read first.
asio::awaitable<Result<Bytes>> write_and_read_at_once(Stream stream) {
  constexpr int kFrames = 12;
  // The writer and the reader each take the stream as a parameter, so each coroutine has a handle
  // in its own frame and depends on no capture.
  auto writer = [](Stream s) -> asio::awaitable<Result<void>> {
    for (int i = 0; i < kFrames; ++i) {
      auto ok = co_await write_frame(s, pattern(kMaxFrameBody));
      if (!ok)
        co_return ok;
    }
    co_return co_await s.finish();
  };
  auto reader = [](Stream s) -> asio::awaitable<Result<Bytes>> {
    std::size_t total = 0;
    for (int i = 0; i < kFrames; ++i) {
      auto body = co_await read_frame(s);
      if (!body)
        co_return body;
      // Each frame is compared in full, so the total returned at the end counts only intact
      // bodies.
      if (*body != pattern(kMaxFrameBody))
        co_return fail("corrupt frame");
      total += body->size();
    }
    auto text = std::to_string(total);
    co_return Bytes(text.begin(), text.end());
  };
  // Both coroutines run side by side and the operator waits for both. A failed Result is an
  // ordinary return value here, so it does not cancel the other one; an exception would.
  auto [wrote, read] = co_await (writer(stream) && reader(stream));
  if (!wrote)
    co_return tl::unexpected(wrote.error());
  co_await stream.acknowledged();
  co_return read;
}

TEST_F(StreamPair, BothDirectionsWriteAtOnce) {
  auto [dialer, acceptor] = run(write_and_read_at_once, write_and_read_at_once);
  ASSERT_TRUE(dialer) << dialer.error().text;
  ASSERT_TRUE(acceptor) << acceptor.error().text;
  // Each side reports the number of body bytes it read as decimal text, so both must have received
  // all twelve frames.
  auto expected = std::to_string(12 * kMaxFrameBody);
  EXPECT_EQ(std::string(dialer->begin(), dialer->end()), expected);
  EXPECT_EQ(std::string(acceptor->begin(), acceptor->end()), expected);
}

TEST_F(StreamPair, SilentPeerGivesTimeout) {
  auto waiting_dialer = [](Stream stream) -> asio::awaitable<Result<Bytes>> {
    const Bytes hello{'h', 'i'};
    auto ok = co_await write_frame(stream, hello);
    if (!ok)
      co_return tl::unexpected(ok.error());
    // The acceptor reads the greeting and then only waits for the close, so no answer comes. This
    // 300 ms limit expires long before the 20 s one in run(), and the close that follows lets the
    // acceptor finish.
    co_return co_await with_timeout(read_frame(stream), 300ms);
  };
  auto [dialer, acceptor] = run(waiting_dialer, read_one_frame);
  ASSERT_FALSE(dialer);
  EXPECT_EQ(dialer.error().text, "timeout");
  ASSERT_TRUE(acceptor) << acceptor.error().text;
}

// The acceptor answers and then waits for the dialer to close.
asio::awaitable<Result<std::string>> answer_and_wait_for_close(std::shared_ptr<Endpoint> endpoint,
                                                               std::chrono::milliseconds limit) {
  auto conn = co_await endpoint->accept();
  if (!conn)
    co_return tl::unexpected(conn.error());
  auto stream = co_await conn->accept_stream();
  if (!stream)
    co_return tl::unexpected(stream.error());
  auto body = co_await read_frame(*stream);
  if (!body)
    co_return tl::unexpected(body.error());
  co_await write_frame(*stream, *body);
  co_await stream->finish();
  // Wraps closed() in a Result so that with_timeout can take it, with a connection handle of its
  // own for the length of the wait.
  auto wait = [](Connection c) -> asio::awaitable<Result<std::string>> {
    co_return co_await c.closed();
  };
  // The limit covers only the wait for the close; the accept and the exchange before it are not
  // timed.
  co_return co_await with_timeout(wait(*conn), limit);
}

asio::awaitable<Result<Bytes>> ask(std::shared_ptr<Endpoint> endpoint, EndpointId peer,
                                   asio::ip::udp::endpoint address, bool close) {
  auto dialed = co_await testing::dial_stream(*endpoint, peer, address);
  if (!dialed)
    co_return tl::unexpected(dialed.error());
  auto& conn = dialed->conn;
  auto& stream = dialed->stream;
  const Bytes question{'q'};
  co_await write_frame(stream, question);
  auto answer = co_await read_frame(stream);
  // The two ways to end drive the two tests below. Without a close the handles stay in this frame
  // for another second, well past the 300 ms the acceptor is given, so the acceptor's own limit
  // ends its wait.
  if (close) {
    conn.close(0, "");
  } else {
    // Keep the connection open past the acceptor's wait.
    asio::steady_timer hold(co_await asio::this_coro::executor, 1s);
    co_await hold.async_wait(asio::use_awaitable);
  }
  co_return answer;
}

TEST_F(StreamPair, AcceptorSeesTheDialersClose) {
  auto waited = start(*server.runtime, answer_and_wait_for_close(server.endpoint, 5s));
  auto answer = peer_block_on(*client.runtime, ask(client.endpoint, server.endpoint->id(),
                                                   server.addresses().front(), true));
  ASSERT_TRUE(answer) << answer.error().text;
  auto closed = waited.get();
  ASSERT_TRUE(closed) << closed.error().text;
  // The code is the 0 that ask() passes to close.
  EXPECT_EQ(*closed, "closed by peer (code 0)");
}

TEST_F(StreamPair, AcceptorCloseWaitIsBounded) {
  auto waited = start(*server.runtime, answer_and_wait_for_close(server.endpoint, 300ms));
  auto answer = peer_block_on(*client.runtime, ask(client.endpoint, server.endpoint->id(),
                                                   server.addresses().front(), false));
  ASSERT_TRUE(answer) << answer.error().text;
  auto closed = waited.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "timeout");
}

// Reads the dialer's first frame, tells the test, then waits for more.
asio::awaitable<void> read_then_stall(std::shared_ptr<Endpoint> endpoint,
                                      std::promise<void>* reached) {
  auto conn = co_await endpoint->accept();
  if (!conn)
    co_return;
  auto stream = co_await conn->accept_stream();
  if (!stream)
    co_return;
  co_await read_frame(*stream);
  // From here on the test may drop an endpoint: the dialer has connected and its frame has
  // arrived. The next read keeps the connection and stream handles in this coroutine.
  reached->set_value();
  co_await read_frame(*stream);
}

// Sends a frame and waits for an answer. The endpoint is borrowed, so the
// test holds its only handle.
asio::awaitable<Result<Bytes>> ask_through(Endpoint* endpoint, EndpointId peer,
                                           asio::ip::udp::endpoint address) {
  // This is the last use of the borrowed pointer. It is over before the frame is sent, so the test
  // can drop the endpoint once the acceptor has read that frame.
  auto dialed = co_await testing::dial_stream(*endpoint, peer, address);
  if (!dialed)
    co_return tl::unexpected(dialed.error());
  auto& stream = dialed->stream;
  const Bytes hello{'h', 'i'};
  co_await write_frame(stream, hello);
  co_return co_await read_frame(stream);
}

// The dialer waits for an answer that never comes while the test drops one
// of the two endpoints.
class DropMidExchange : public StreamPair {
 protected:
  // Returns once the acceptor has read the dialer's frame. A promise gives out its future only
  // once, so a test can call this a single time.
  std::future<Result<Bytes>> start_waiting_dialer() {
    server.runtime->spawn(read_then_stall(server.endpoint, &reached));
    // If dropping an endpoint failed to wake the dialer, this limit would end the wait with an
    // error text other than the one the tests expect.
    auto dialed = start(*client.runtime,
                        with_timeout(ask_through(client.endpoint.get(), server.endpoint->id(),
                                                 server.addresses().front()),
                                     10s));
    reached.get_future().wait();
    return dialed;
  }
  std::promise<void> reached;
};

TEST_F(DropMidExchange, DroppingTheAcceptorEndsTheDialersWait) {
  auto dialed = start_waiting_dialer();
  // The stalled task has its own handle to the endpoint, so this reset alone does not release the
  // last one; the runtime is dropped as well to take the task with it.
  server.endpoint.reset();
  server.runtime.reset();
  auto result = dialed.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "closed by peer (code 0)");
}

TEST_F(DropMidExchange, DroppingTheDialersEndpointFailsItsOwnWait) {
  auto dialed = start_waiting_dialer();
  // The test holds the only handle it gave out on this side. The client's runtime stays up, so the
  // waiting coroutine can still resume and deliver its error through the future.
  client.endpoint.reset();
  auto result = dialed.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "endpoint closed");
}

// A run time cannot join the thread it is dropped on: dropping its last
// handle there is a broken rule, which ends the process at once instead of
// leaving threads that run on while it ends.
TEST(RuntimeDeathTest, DroppedOnOneOfItsOwnThreadsEndsTheProcess) {
  // The threadsafe style runs the test binary afresh for the dying process, instead of going on
  // from a fork of one that may already have had threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* where;
    bool in_blocking_step;
  } cases[] = {{"a worker", false}, {"the blocking pool", true}};
  for (const auto& c : cases) {
    auto drop_from_inside = [&c] {
      auto runtime = Runtime::start().value();
      std::promise<void> owner_let_go;
      std::promise<void> dropped;
      // The task's handle becomes the last once the owner has let go.
      auto task = [](std::shared_ptr<Runtime> last, bool in_blocking_step,
                     std::shared_future<void> owner_gone,
                     std::promise<void>* done) -> asio::awaitable<void> {
        // Waiting for the owner first makes the reset below the one that destroys the runtime, on
        // whichever thread this runs.
        auto drop = [&] {
          owner_gone.wait();
          last.reset();
          return 0;
        };
        if (in_blocking_step)
          co_await run_blocking(drop);
        else
          drop();
        done->set_value();
      };
      // The task gets a copy of the handle, so the runtime survives the owner's reset that
      // follows.
      runtime->spawn(
          task(runtime, c.in_blocking_step, owner_let_go.get_future().share(), &dropped));
      runtime.reset();
      owner_let_go.set_value();
      // Should the process survive the drop, the task sets this promise and the lambda returns, so
      // EXPECT_DEATH reports a failure instead of hanging.
      dropped.get_future().wait();
    };
    EXPECT_DEATH(drop_from_inside(), "stopped from one of its own threads") << c.where;
  }
}

// Stopping or dropping a run time from an owner's thread while a task's
// step runs on the blocking pool waits for that step, and the task never
// goes on after it: the threads are joined and the task is destroyed with
// the run time.
TEST(Runtime, EndedWhileAStepRunsWaitsForItAndRunsNothingAfter) {
  const struct {
    const char* how;
    bool stop_first;
  } cases[] = {{"stop, then drop", true}, {"drop", false}};
  for (const auto& c : cases) {
    auto runtime = Runtime::start().value();
    // Taken while the handle is still held: the step looks at the context while the owner thread
    // resets runtime, so it must not go through that variable. The context lasts because ending
    // the runtime waits for the step.
    asio::io_context& context = runtime->context();
    std::promise<void> step_started;
    std::atomic<bool> step_saw_the_end{false};
    std::atomic<bool> resumed{false};
    auto alive = std::make_shared<int>(0);
    // The captures live in the lambda object, which stays in scope until after the join. The
    // parameter held lives in the coroutine's frame and so shows when that frame is destroyed.
    auto task = [&](std::shared_ptr<int> held) -> asio::awaitable<void> {
      co_await run_blocking([&] {
        step_started.set_value();
        // The step lasts until the owner has begun to end the run time.
        const auto limit = std::chrono::steady_clock::now() + 60s;
        // The 60 s bound keeps a runtime that never stops from hanging the test; step_saw_the_end
        // then stays false and the check fails.
        while (!context.stopped() && std::chrono::steady_clock::now() < limit)
          std::this_thread::yield();
        step_saw_the_end = context.stopped();
        return 0;
      });
      // Reached only if the task resumes after its step, which must not happen.
      resumed = true;
      held.reset();
    };
    runtime->spawn(task(alive));
    const std::weak_ptr<int> task_state = alive;
    // The task now has the only strong handle, so the weak one expires exactly when the task lets
    // go of it. As resumed must stay false, that means the frame was destroyed.
    alive.reset();
    // Ending the runtime before the step has begun would test something else, so the owner starts
    // only now.
    step_started.get_future().wait();
    std::thread owner([&] {
      if (c.stop_first)
        runtime->stop();
      runtime.reset();
    });
    // After the join the runtime is gone and the step has ended, so the checks below read final
    // values.
    owner.join();
    EXPECT_TRUE(step_saw_the_end) << c.how;
    EXPECT_FALSE(resumed) << c.how;
    EXPECT_TRUE(task_state.expired()) << c.how << ": the task was not destroyed";
  }
}

}  // namespace
}  // namespace tarnwick_quic
