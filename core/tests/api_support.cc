/*
 * Runs a real core on one temporary database and passes requests through handle_request, so that
 * tests can compare whole reply texts.
 */
#include "core/tests/api_support.h"

namespace tarnwick_core::testing {

ApiTest::ApiTest() {
  core_ = reopen();
}

std::shared_ptr<Core> ApiTest::reopen() {
  // Drops the fixture's own reference first, so that the old core can close before its file is
  // opened again. core_ stays null until the caller assigns the result, as the constructor does.
  core_.reset();
  auto core = open_core(dir_.file("core.db"), secrets_);
  if (!core) {
    ADD_FAILURE() << core.error().message();
    return nullptr;
  }
  return *core;
}

std::string ApiTest::call(std::string_view request, int64_t now_ms) {
  return handle_request(core_, now_ms, 0, AgentStatus{}, request);
}

void ApiTest::create_profile(int64_t now_ms, std::string_view config) {
  ASSERT_EQ(
      call(R"({"cmd":"create_profile","label":"PC","config":)" + std::string(config) + "}", now_ms),
      kOk);
}

std::string denied_reply(std::string_view reason, int minutes) {
  return R"({"type":"error","code":"denied.)" + std::string(reason) + R"(","message":"denied: )" +
         std::string(reason) + R"(","cooldown_minutes":)" + std::to_string(minutes) + "}";
}

}  // namespace tarnwick_core::testing
