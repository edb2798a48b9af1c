/*
 * Supplies test fixtures: files, bytes, temporary folders, a store that refuses inserts, and
 * devices that sign events. A TestDevice derives its key from its number, and sign_next links its
 * events by sequence number and previous id. Fixtures that cannot be set up abort the test program
 * instead of reporting an error.
 */
#include "core/tests/test_support.h"

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>

#include "core/crypto/crypto.h"
#include "core/log/event_log.h"
#include "core/log/event_signature.h"

namespace tarnwick_core {

void PrintTo(const CoreError& error, std::ostream* out) {
  *out << error.debug();
}

}  // namespace tarnwick_core

namespace tarnwick_core::testing {

std::string read_test_data(std::string_view name) {
  std::ifstream in(std::filesystem::path(TWK_TEST_DATA_DIR) / name, std::ios::binary);
  if (!in)
    std::abort();
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<uint8_t> unhex(std::string_view hex) {
  auto bytes = crypto::hex_decode(hex);
  if (!bytes)
    std::abort();
  return *bytes;
}

// The table name goes into the SQL and the trigger name as it is, so it must be a plain
// identifier: "events" gives refuse_events. A second object for the same table and store aborts,
// because the trigger name is taken.
RefusedInserts::RefusedInserts(Store& store, std::string table)
    : store_(store), trigger_("refuse_" + table) {
  // A temporary trigger lives in this connection only and never reaches the file.
  const auto made =
      store_.execute("CREATE TEMP TRIGGER " + trigger_ + " BEFORE INSERT ON " + table +
                     " BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
  if (!made)
    std::abort();
}

RefusedInserts::~RefusedInserts() {
  (void)store_.execute("DROP TRIGGER temp." + trigger_);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "twk-test-XXXXXX").string();
  // mkdtemp creates the folder and overwrites the six X's in place, so it needs a writable string.
  if (mkdtemp(pattern.data()) == nullptr)
    std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

SecretKey32 seed_of(int number) {
  // SHA-256 gives exactly the 32 bytes a seed needs; device 1 hashes "test device 1".
  const auto digest = crypto::sha256(crypto::bytes_of("test device " + std::to_string(number)));
  return SecretKey32(std::span<const uint8_t, 32>(digest));
}

}  // namespace

TestDevice::TestDevice(int number)
    : signer_(seed_of(number)), id_(crypto::hex_encode(signer_.public_key())) {}

Member TestDevice::member(Role role) const {
  return Member{id_, "age1recipient", "device " + id_.substr(0, 4), role, "", false};
}

SignedEvent TestDevice::sign(uint64_t seq, std::optional<std::string> prev, int64_t at_ms,
                             EventKind kind) const {
  return sign_body(EventBody{id_, seq, std::move(prev), at_ms, std::move(kind)});
}

SignedEvent TestDevice::sign_body(EventBody body) const {
  SignedEvent event{std::move(body), {}};
  // The body has been moved into the event, so the message is built from there.
  event.sig = sign_message(signer_, event_signing_message(event.body));
  return event;
}

SignedEvent TestDevice::sign_next(int64_t at_ms, EventKind kind) {
  // The first event gets sequence number 1 and no previous id, the second gets 2 and the id of the
  // first. Events made with sign or sign_body do not move this chain.
  SignedEvent event = sign(++seq_, prev_, at_ms, std::move(kind));
  prev_ = event_id(event.body);
  return event;
}

EventKind members_changed(std::vector<Member> members) {
  return EventKind{EventKind::MembersChanged{std::move(members)}};
}

EventKind heartbeat() {
  return EventKind{EventKind::Heartbeat{}};
}

}  // namespace tarnwick_core::testing
