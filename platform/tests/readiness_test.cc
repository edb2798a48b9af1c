#include "platform/readiness.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

namespace tarnwick_platform {
namespace {

using std::chrono::milliseconds;

// A UDP socket on 127.0.0.1 with a port the system chose, and a way to send
// it a datagram.
struct LoopbackSocket {
  UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};

  LoopbackSocket() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no loopback socket";
  }

  void send_datagram() const {
    UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::sendto(sender.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
};

std::unique_ptr<ReadinessPoller> poller() {
  auto created = ReadinessPoller::create();
  EXPECT_TRUE(created) << created.error().message();
  return created ? std::move(*created) : nullptr;
}

std::vector<std::uint64_t> wait_once(ReadinessPoller& poller, std::optional<milliseconds> timeout) {
  std::vector<std::uint64_t> ready;
  EXPECT_FALSE(poller.wait(timeout, ready));
  return ready;
}

TEST(ReadinessPoller, ReportsAReadableDescriptorUnderItsKeyUntilItIsRead) {
  LoopbackSocket socket;
  auto watching = poller();
  ASSERT_FALSE(watching->watch(socket.fd.get(), 77));
  EXPECT_TRUE(wait_once(*watching, milliseconds(0)).empty());

  socket.send_datagram();
  EXPECT_EQ(wait_once(*watching, std::nullopt), std::vector<std::uint64_t>{77});
  // Level-triggered: still there, so still reported.
  EXPECT_EQ(wait_once(*watching, milliseconds(0)), std::vector<std::uint64_t>{77});
  char byte;
  ASSERT_EQ(::recv(socket.fd.get(), &byte, 1, 0), 1);
  EXPECT_TRUE(wait_once(*watching, milliseconds(0)).empty());

  watching->forget(socket.fd.get());
  socket.send_datagram();
  EXPECT_TRUE(wait_once(*watching, milliseconds(50)).empty());
}

TEST(ReadinessPoller, AnInterruptionEndsAWaitWithoutLimitAndEveryLaterOne) {
  auto watching = poller();
  auto waited = std::async(std::launch::async, [&] { return wait_once(*watching, std::nullopt); });
  EXPECT_FALSE(watching->interrupted());
  watching->interrupt();
  EXPECT_TRUE(waited.get().empty());
  EXPECT_TRUE(watching->interrupted());
  EXPECT_TRUE(wait_once(*watching, std::nullopt).empty());
}

// The datagram must reach the poller that waits: a poller that shares the
// socket but is busy elsewhere may not take the wake-up for itself.
TEST(ReadinessPoller, ASharedSocketWakesTheWaitingPollerWhenAnotherIsBusy) {
  LoopbackSocket socket;
  auto busy = poller();
  auto waiting = poller();
  ASSERT_FALSE(busy->watch_shared(socket.fd.get(), 1));
  ASSERT_FALSE(waiting->watch_shared(socket.fd.get(), 2));

  auto woken = std::async(std::launch::async, [&] { return wait_once(*waiting, std::nullopt); });
  // However late the thread gets to its wait, the datagram stays readable.
  socket.send_datagram();
  EXPECT_EQ(woken.get(), std::vector<std::uint64_t>{2});
  // Readable still, so the busy one sees it too once it looks.
  EXPECT_EQ(wait_once(*busy, milliseconds(0)), std::vector<std::uint64_t>{1});
}

}  // namespace
}  // namespace tarnwick_platform
