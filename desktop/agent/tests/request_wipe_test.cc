// Typed secrets leave nothing behind in freed memory: every heap block that
// the request path gives back to the allocator is searched for the secret's
// bytes as it is freed. This program replaces the global allocation
// functions, so it holds no other tests.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string_view>
#include <thread>

#include "core/api/profile.h"
#include "desktop/agent/agent_status.h"
#include "desktop/agent/core_service.h"
#include "desktop/agent/secret_store.h"
#include "platform/clock.h"
#include "platform/local_socket.h"
#include "platform/tests/scratch_dir.h"

namespace {

// Long enough to live on the heap in a std::string; every 8-byte piece of it
// is looked for, so a partial copy left by a growing buffer counts too.
constexpr std::string_view kSecret = "Tq7#mZ2pL9vXc4Rb8NwK1yHs6DfJ3gUe5AoWiQ0t";
constexpr size_t kPiece = 8;

std::atomic<bool> g_watching{false};
std::atomic<int> g_leaks{0};

void inspect(void* block) {
  if (block == nullptr || !g_watching.load(std::memory_order_relaxed)) {
    return;
  }
  const size_t size = malloc_usable_size(block);
  for (size_t at = 0; at + kPiece <= kSecret.size(); ++at) {
    if (memmem(block, size, kSecret.data() + at, kPiece) != nullptr) {
      g_leaks.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

}  // namespace

void* operator new(size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) {
    return block;
  }
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept {
  inspect(block);
  std::free(block);
}
void operator delete[](void* block) noexcept {
  operator delete(block);
}
void operator delete(void* block, size_t) noexcept {
  operator delete(block);
}
void operator delete[](void* block, size_t) noexcept {
  operator delete(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  operator delete(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  operator delete(block);
}

namespace tarnwick_agent {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;

class RequestWipeTest : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "secrets");
    auto secrets =
        std::make_shared<SealedSecretStore>(std::make_shared<tarnwick_platform::SealedSecretFiles>(
            dir_ / "secrets", dir_ / "etc" / "host.key"));
    auto opened = open_core_service(dir_ / "core.db", secrets);
    ASSERT_TRUE(opened) << opened.error();
    service_ = std::static_pointer_cast<CoreService>(*opened);
    ASSERT_TRUE(tarnwick_core::create_profile(service_->core(), kNow, "PC", {},
                                              tarnwick_core::Role::kOwner));
    clock_->set_wall_ms(kNow + 60'000);
  }

  // The reply to `line` as the IPC server's handler gives it, with every
  // block freed meanwhile searched for the secret.
  std::string request(const std::string& line) {
    g_leaks = 0;
    g_watching = true;
    std::string reply = ipc_request_task(*service_, *clock_, *status_, line);
    g_watching = false;
    return reply;
  }

  tarnwick_platform::testing_support::ScratchDir dir_;
  std::shared_ptr<CoreService> service_;
  std::shared_ptr<tarnwick_platform::FakeClock> clock_ =
      std::make_shared<tarnwick_platform::FakeClock>();
  std::shared_ptr<SharedAgentStatus> status_ = std::make_shared<SharedAgentStatus>();
};

TEST_F(RequestWipeTest, TheSearchFindsACopyFreedUnwiped) {
  g_leaks = 0;
  g_watching = true;
  {
    std::string copy(kSecret.substr(3, 20));
    asm volatile("" : : "g"(copy.data()) : "memory");
  }
  g_watching = false;
  EXPECT_EQ(g_leaks.load(), 1);
}

TEST_F(RequestWipeTest, NoFreedBlockHoldsATypedSecret) {
  const std::string secret(kSecret);
  struct Case {
    const char* name;
    std::string line;
    std::string reply;
  };
  const std::string ok = R"({"type":"ok"})";
  const Case cases[] = {
      {"set_secret", R"({"cmd":"set_secret","factor":"password","secret":")" + secret + R"("})",
       ok},
      {"tag last", R"({"factor":"password","secret":")" + secret + R"(","cmd":"check_secret"})",
       ok},
      {"array form", R"(["authorize_local","password",")" + secret + R"("])", ok},
      {"refused after the secret was read",
       R"({"cmd":"authorize_local","secret":")" + secret + R"(","factor":"none"})",
       R"({"type":"error","code":"error.bad_request","message":"invalid request","cooldown_minutes":0})"},
      {"escaped",
       R"({"cmd":"check_secret","factor":"password","secret":"\u0054)" + secret.substr(1) + R"("})",
       ok},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request(c.line), c.reply) << c.name;
    EXPECT_EQ(g_leaks.load(), 0) << c.name << ": freed blocks held the secret";
  }
}

// The same through the agent's request socket: its read buffer, its line
// framing and the line each request is answered from are wiped too.
TEST_F(RequestWipeTest, NothingOfTheSecretIsLeftByTheSocketServer) {
  const auto socket = dir_ / "run" / "agent.sock";
  auto server = tarnwick_platform::LocalLineServer::listen(
      socket, [](int) { return true; }, request_handler(service_, clock_, status_));
  ASSERT_TRUE(server) << server.error();
  std::thread serving([&] { (void)(*server)->serve(); });
  const std::string line =
      R"({"cmd":"check_secret","factor":"password","secret":")" + std::string(kSecret) + "\"}\n";
  char reply[256] = {};
  size_t got = 0;

  g_leaks = 0;
  g_watching = true;
  {
    auto client = tarnwick_platform::connect_local(socket);
    ASSERT_TRUE(client) << client.error();
    ASSERT_EQ(send(client->get(), line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    while (got == 0 || reply[got - 1] != '\n') {
      const ssize_t n = recv(client->get(), reply + got, sizeof reply - 1 - got, 0);
      if (n <= 0)
        break;
      got += static_cast<size_t>(n);
    }
  }
  (*server)->stop();
  serving.join();
  server->reset();
  g_watching = false;

  EXPECT_EQ(std::string(reply, got), "{\"type\":\"ok\"}\n");
  EXPECT_EQ(g_leaks.load(), 0) << "freed blocks held the secret";
}

}  // namespace
}  // namespace tarnwick_agent
