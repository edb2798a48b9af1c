/*
 * Opens the core service on an encrypted database with sealed key files in a scratch folder and
 * exercises it without a profile. The tests cover the time source, the status reply, the refusal
 * to sync, the start of the peer endpoint and a reopening with the host key gone. Opening comes
 * first in each of them, and the later calls go to the concrete CoreService behind the returned
 * pointer.
 */
#include "desktop/agent/core_service.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include "core/api/profile.h"
#include "desktop/agent/secret_store.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;

class CoreServiceTest : public testing::Test {
 protected:
  // May be called repeatedly in one test: create_directories accepts an existing folder, and each
  // new store works on the same files.
  std::shared_ptr<tarnwick_core::SecretStore> secrets() {
    fs::create_directories(dir_ / "secrets");
    return std::make_shared<SealedSecretStore>(
        std::make_shared<tarnwick_platform::SealedSecretFiles>(dir_ / "secrets",
                                                               dir_ / "etc" / "host.key"));
  }

  tarnwick_platform::testing_support::ScratchDir dir_;
};

TEST_F(CoreServiceTest, OpensTheEncryptedStoreWithSealedKeys) {
  auto opened = open_core_service(dir_ / "core.db", secrets());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_FALSE(fs::is_empty(dir_ / "secrets"));
  EXPECT_TRUE(fs::exists(dir_ / "core.db"));

  auto& service = static_cast<CoreService&>(**opened);
  ASSERT_TRUE(service.set_time_source());
  EXPECT_EQ(service.core().lock()->store.meta_get("time_source").value(), "1");
  EXPECT_EQ(service.trusted_now_ms(1797480342123, 5000), 1797480342123);

  // A device without a profile has no one to sync with.
  EXPECT_FALSE(service.has_members());
  auto round = service.sync_round(1797480342123, 5000);
  ASSERT_FALSE(round.has_value());
  EXPECT_EQ(round.error(), "protocol: no profile");

  tarnwick_core::AgentStatus agent;
  agent.grace_until_ms = 1797480400000;
  // The whole text is compared, so key order counts, and unset values must appear as null instead
  // of being left out.
  EXPECT_EQ(service.handle_request(1797480342123, 60, agent, "{\"cmd\":\"status\"}"),
            "{\"type\":\"status\",\"agent\":{\"core\":null,\"blocked_app\":null,"
            "\"blocked_at_ms\":null,\"grace_until_ms\":1797480400000,\"synced_at_ms\":null}}");
}

TEST_F(CoreServiceTest, ThePeerEndpointListensOnTheQuicTransport) {
  auto opened = open_core_service(dir_ / "core.db", secrets());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto& service = static_cast<CoreService&>(**opened);

  // A port another program holds cannot be had: the error says so.
  asio::io_context io;
  // Port 0 makes the system pick a free port, which this socket then holds until the test ends.
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  auto busy = service.peer_net_start(taken.local_endpoint().port());
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().rfind("network: cannot bind", 0), 0u) << busy.error();

  // A failed start must not spoil the service: a second start on the same object succeeds, here on
  // a port the system picks.
  ASSERT_TRUE(service.peer_net_start(0).has_value());
  EXPECT_TRUE(tarnwick_core::listening_port(service.core()).has_value());
}

TEST_F(CoreServiceTest, ADatabaseKeyFromAnotherMachineDoesNotOpen) {
  ASSERT_TRUE(open_core_service(dir_ / "core.db", secrets()).has_value());
  // The secrets from the first opening were sealed with this host key. Without it the reopening
  // must fail with a keystore error instead of starting over with new keys.
  fs::remove(dir_ / "etc" / "host.key");
  auto reopened = open_core_service(dir_ / "core.db", secrets());
  ASSERT_FALSE(reopened.has_value());
  EXPECT_EQ(reopened.error().rfind("system keystore: sealed secret: ", 0), 0u) << reopened.error();
}

}  // namespace
}  // namespace tarnwick_agent
