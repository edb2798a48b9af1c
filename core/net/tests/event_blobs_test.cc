#include "core/net/event_blobs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>

#include "core/log/device_activity.h"
#include "core/log/event_log.h"
#include "core/log/event_store.h"
#include "core/log/secret_store.h"
#include "core/net/tests/net_fixture.h"
#include "core/state/replay.h"
#include "core/tests/test_support.h"

namespace tarnwick_core::testing {
namespace {

using ::testing::ElementsAre;

// A signed event whose JSON text is exactly `length` bytes long.
SignedEvent event_of_length(const TestDevice& device, size_t length) {
  auto with_key = [&](size_t key_length) {
    // At time 0 the shortest event text is short enough for every case.
    return device.sign(1, std::nullopt, 0,
                       EventKind{EventKind::DiscoveryKey{std::string(key_length, 'a')}});
  };
  std::string text;
  write_signed_event_json(with_key(0), text);
  EXPECT_LE(text.size(), length);
  return with_key(length - text.size());
}

SecretBytes open_plaintext(const age::Identity& identity, const std::string& blob) {
  auto file = crypto::base64_decode(blob, true);
  EXPECT_TRUE(file);
  auto plaintext = age::decrypt(identity, file.value_or(crypto::Bytes{}));
  EXPECT_TRUE(plaintext);
  return plaintext.value_or(SecretBytes{});
}

TEST(EventBlobs, EachEventIsPaddedToTheSmallestClassThatHoldsIt) {
  const TestDevice device(1);
  const auto identity = age::Identity::generate();
  const struct {
    size_t text;
    size_t plaintext;
  } cases[] = {{300, 1'024},    {1'020, 1'024},   {1'021, 4'096},   {4'092, 4'096},
               {4'093, 16'384}, {16'380, 16'384}, {16'381, 65'536}, {65'532, 65'536}};
  for (const auto& c : cases) {
    auto blobs = encode_event_blobs({event_of_length(device, c.text)}, identity.recipient());
    ASSERT_TRUE(blobs) << c.text << ": " << blobs.error().message();
    const SecretBytes plaintext = open_plaintext(identity, blobs->front());
    EXPECT_EQ(plaintext.size(), c.plaintext) << c.text;
    const uint32_t prefix = plaintext[0] | plaintext[1] << 8 | plaintext[2] << 16 |
                            static_cast<uint32_t>(plaintext[3]) << 24;
    EXPECT_EQ(prefix, c.text);
    EXPECT_TRUE(std::all_of(plaintext.begin() + 4 + static_cast<long>(c.text), plaintext.end(),
                            [](uint8_t b) { return b == 0; }));
  }
  const SecretBytes three_hundred = open_plaintext(
      identity, encode_event_blobs({event_of_length(device, 300)}, identity.recipient())->front());
  EXPECT_THAT(std::vector<uint8_t>(three_hundred.begin(), three_hundred.begin() + 4),
              ElementsAre(0x2C, 0x01, 0x00, 0x00));
}

TEST(EventBlobs, AnEventTooLargeFailsTheWholeList) {
  const TestDevice device(1);
  const auto identity = age::Identity::generate();
  auto blobs = encode_event_blobs({event_of_length(device, 400), event_of_length(device, 65'533)},
                                  identity.recipient());
  ASSERT_FALSE(blobs);
  EXPECT_EQ(blobs.error(), CoreError::protocol("event too large"));
}

TEST(EventBlobs, TheSameEventTwiceGivesTwoBlobsOfOneLength) {
  const TestDevice device(1);
  const auto identity = age::Identity::generate();
  const SignedEvent event = event_of_length(device, 500);
  auto blobs = encode_event_blobs({event, event}, identity.recipient());
  ASSERT_TRUE(blobs);
  EXPECT_NE((*blobs)[0], (*blobs)[1]);
  EXPECT_EQ((*blobs)[0].size(), (*blobs)[1].size());
}

// A receiving device in the profile of TestDevice(1) (the owner), with
// TestDevice(2) a member; blobs are sealed as a peer would seal them.
class Ingest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = receiver.core->lock();
    state->log.genesis_author = owner.id();
  }

  crypto::Bytes seal(const SignedEvent& event, const age::Recipient& to) {
    auto blobs = encode_event_blobs({event}, to);
    EXPECT_TRUE(blobs);
    return crypto::base64_decode(blobs->front(), true).value();
  }
  crypto::Bytes seal(const SignedEvent& event) { return seal(event, recipient()); }
  age::Recipient recipient() { return receiver.core->lock()->keys.age_identity().recipient(); }

  size_t ingest(const std::vector<crypto::Bytes>& blobs) {
    auto state = receiver.core->lock();
    auto stored = ingest_events(*state, blobs);
    EXPECT_TRUE(stored) << stored.error().message();
    return stored.value_or(0);
  }

  EventKind members(Role receiver_role) {
    return members_changed({owner.member(Role::kOwner), receiver.member(receiver_role),
                            second.member(Role::kTrustedContact)});
  }

  NetDevice receiver;
  TestDevice owner{1};
  TestDevice second{2};
  TestDevice stranger{3};
};

TEST_F(Ingest, BlobsNewestFirstAreAppliedInEventOrderAndBadOnesDropped) {
  const SignedEvent admit = owner.sign_next(kNetStart, members(Role::kOwner));
  const SignedEvent later = owner.sign_next(kNetStart + 10, heartbeat());
  crypto::Bytes bad_prefix;
  {
    // A plaintext whose length prefix runs past its end.
    SecretBytes plaintext(1'024, 0);
    plaintext[0] = 0xff;
    plaintext[1] = 0x0f;
    bad_prefix = age::encrypt(recipient(), plaintext).value();
  }
  const auto elsewhere = age::Identity::generate();
  const std::vector<crypto::Bytes> blobs{
      seal(later), bad_prefix,
      seal(owner.sign_next(kNetStart + 30, heartbeat()), elsewhere.recipient()),
      crypto::Bytes(kMaxBlobBytes + 1, 0), seal(admit)};
  EXPECT_EQ(ingest(blobs), 2u);
  EXPECT_EQ(receiver.stored_count(), 2u);
  EXPECT_EQ(receiver.notice_texts().size(), 0u) << "the batch that admits brings no notice";
}

TEST_F(Ingest, EventsWaitingForALaterAdmissionAreStoredInALaterPass) {
  const SignedEvent admit_owner = owner.sign_next(
      kNetStart, members_changed({owner.member(Role::kOwner), receiver.member(Role::kOwner)}));
  // The second device writes before the owner's later event admits it.
  const SignedEvent early = second.sign_next(kNetStart + 5, heartbeat());
  const SignedEvent admit_second = owner.sign_next(kNetStart + 10, members(Role::kOwner));
  // Never a member: dropped, and its later event with it.
  const SignedEvent foreign = stranger.sign_next(kNetStart + 1, heartbeat());
  const SignedEvent foreign_later = stranger.sign_next(kNetStart + 2, heartbeat());
  EXPECT_EQ(ingest({seal(early), seal(foreign_later), seal(admit_second), seal(foreign),
                    seal(admit_owner)}),
            3u);
  EXPECT_EQ(receiver.stored_count(), 3u);
  EXPECT_EQ(ingest({seal(early), seal(admit_second)}), 0u) << "already held";
}

TEST_F(Ingest, ForgedAndForkedEventsAreDroppedAndGapsAreRecorded) {
  const SignedEvent admit = owner.sign_next(kNetStart, members(Role::kOwner));
  const SignedEvent first = owner.sign_next(kNetStart + 10, heartbeat());
  ASSERT_EQ(ingest({seal(admit), seal(first)}), 2u);
  const auto held = receiver.stored_texts();

  SignedEvent forged = owner.sign(3, event_id(first.body), kNetStart + 20, heartbeat());
  forged.body.at_ms += 1;
  const SignedEvent fork = owner.sign(2, event_id(admit.body), kNetStart + 11, heartbeat());
  const SignedEvent stranger_claims_owner = stranger.sign_body(
      EventBody{owner.id(), 3, event_id(first.body), kNetStart + 30, heartbeat()});
  EXPECT_EQ(ingest({seal(forged), seal(fork), seal(stranger_claims_owner)}), 0u);
  EXPECT_EQ(receiver.stored_texts(), held);

  // A later event after missing ones is kept, and the gap noted.
  EXPECT_EQ(ingest({seal(owner.sign(5, std::nullopt, kNetStart + 40, heartbeat()))}), 1u);
  EXPECT_EQ(receiver.core->lock()->log.seq_gaps.size(), 1u);
}

// A receiver of its own and the blobs of one author's batch, newest first:
// the author's admission and kBatch heartbeats, of which the one at
// `forged_at`, if any, no longer matches its signature.
struct LargeBatch {
  static constexpr size_t kBatch = 600;

  explicit LargeBatch(std::optional<size_t> forged_at) {
    receiver.core->lock()->log.genesis_author = author.id();
    std::vector<SignedEvent> events{author.sign_next(
        kNetStart, members_changed({author.member(Role::kOwner), receiver.member(Role::kOwner)}))};
    for (size_t i = 1; i <= kBatch; ++i)
      events.push_back(author.sign_next(kNetStart + 10 * static_cast<int64_t>(i), heartbeat()));
    if (forged_at)
      events[1 + *forged_at].body.at_ms += 1;
    auto texts = encode_event_blobs(events, receiver.core->lock()->keys.age_identity().recipient());
    EXPECT_TRUE(texts);
    for (auto text = texts->rbegin(); text != texts->rend(); ++text)
      blobs.push_back(crypto::base64_decode(*text, true).value());
  }

  NetDevice receiver;
  TestDevice author{1};
  std::vector<crypto::Bytes> blobs;
};

// Checks of a large batch run on every core while its events are applied;
// each event's check must stay with that event wherever it runs.
TEST_F(Ingest, AForgedEventInALargeBatchHoldsBackExactlyItsAuthorsLaterEvents) {
  for (const size_t forged_at : {size_t{0}, LargeBatch::kBatch / 2 + 7, LargeBatch::kBatch - 1}) {
    LargeBatch batch(forged_at);
    auto state = batch.receiver.core->lock();
    auto stored = ingest_events(*state, batch.blobs);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, 1 + forged_at) << forged_at;
    EXPECT_EQ(state->log.accepted.size(), 1 + forged_at) << forged_at;
  }
}

// Where the user may start no further thread, the receiving thread opens,
// checks and stores a large batch by itself.
TEST(IngestWithoutThreads, ALargeBatchIsOpenedCheckedAndStoredOnTheCallingThread) {
  LargeBatch batch(std::nullopt);
  const std::string outcome = text_of_child([&]() -> std::string {
    // Root may always start threads; the limit holds for any other user,
    // who can still write through the store's open files.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
      return "cannot leave root";
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0)
      return "cannot limit threads";
    auto state = batch.receiver.core->lock();
    auto stored = ingest_events(*state, batch.blobs);
    if (!stored)
      return stored.error().message();
    return std::to_string(*stored) + " stored, " + std::to_string(state->log.accepted.size()) +
           " in the log";
  });
  EXPECT_EQ(outcome, "601 stored, 601 in the log");
}

TEST_F(Ingest, NoticesFollowTheEventAndThisDevicesRole) {
  ASSERT_EQ(ingest({seal(owner.sign_next(kNetStart, members(Role::kOwner)))}), 1u);
  const SignedEvent decision = second.sign_next(
      kNetStart + 10, EventKind{EventKind::Decision{"r1", true, std::nullopt, std::nullopt}});
  const SignedEvent tamper =
      owner.sign_next(kNetStart + 20, EventKind{EventKind::Tamper{TamperKind::kClockChanged}});
  ASSERT_EQ(ingest({seal(decision), seal(tamper)}), 2u);
  // On an owner's device a contact's decision is an answer; a tamper is a
  // guardian's concern only.
  const std::string id = event_id(decision.body);
  EXPECT_THAT(receiver.notice_texts(),
              ElementsAre(R"({"id":")" + id +
                          R"(","kind":{"notice":"request_answered","approved":true},"at_ms":)" +
                          std::to_string(kNetStart + 10) + "}"));
  ASSERT_EQ(ingest({seal(decision)}), 0u);
  EXPECT_EQ(receiver.notice_texts().size(), 1u);
}

// What devices_seen_stats answers from the times it keeps, against a walk
// over every event of the log, at instants whose seven days begin before,
// among and after the events.
void expect_activity_as_walked(const EventLog& log) {
  for (const int64_t now : {kNetStart + 600, kNetStart + kFamilyWindowMs + 8,
                            kNetStart + kFamilyWindowMs + 700, kNetStart + 3 * kFamilyWindowMs}) {
    std::map<std::string, std::multiset<int64_t>, std::less<>> times_by_author;
    for (const auto& [id, event] : log.accepted)
      times_by_author[event.body.author].insert(event.body.at_ms);
    std::map<std::string, DeviceActivity, std::less<>> walked;
    for (const auto& [author, times] : times_by_author) {
      int64_t longest = 0;
      std::optional<int64_t> previous;
      for (const int64_t at : times) {
        if (at < now - kFamilyWindowMs || at > now)
          continue;
        if (previous)
          longest = std::max(longest, at - *previous);
        previous = at;
      }
      walked[author] = {*times.rbegin(), longest};
    }
    EXPECT_EQ(devices_seen_stats(log, now), walked) << "at " << now - kNetStart;
  }
}

// The times devices_seen_stats keeps follow the log through a batch that
// arrives out of time order, one the store refuses, and a fresh replay.
TEST_F(Ingest, DeviceActivityFollowsWhatTheStoreKept) {
  ASSERT_EQ(ingest({seal(owner.sign_next(kNetStart, members(Role::kOwner))),
                    seal(owner.sign_next(kNetStart + 10, heartbeat())),
                    seal(owner.sign_next(kNetStart + 1'000, heartbeat())),
                    seal(second.sign_next(kNetStart + 500, heartbeat()))}),
            4u);
  // Stamped before the author's last event, and stored all the same.
  ASSERT_EQ(ingest({seal(owner.sign_next(kNetStart + 5, heartbeat()))}), 1u);
  expect_activity_as_walked(receiver.core->lock()->log);

  const auto kept = devices_seen_stats(receiver.core->lock()->log, kNetStart + 600);
  {
    // The decision's notice is refused after all three events were
    // applied: the batch is taken out of the log again.
    const std::vector<crypto::Bytes> refused_batch{
        seal(owner.sign_next(kNetStart + 2, heartbeat())),
        seal(owner.sign_next(kNetStart + 3'000, heartbeat())),
        seal(second.sign_next(kNetStart + 4'000, EventKind{EventKind::Decision{
                                                     "r1", true, std::nullopt, std::nullopt}}))};
    auto state = receiver.core->lock();
    RefusedInserts refused(state->store, "notices");
    EXPECT_FALSE(ingest_events(*state, refused_batch));
    EXPECT_EQ(state->log.accepted.size(), 5u);
    EXPECT_EQ(devices_seen_stats(state->log, kNetStart + 600), kept);
    expect_activity_as_walked(state->log);
  }

  auto state = receiver.core->lock();
  auto replayed = replay_stored_events(state->store, owner.id());
  ASSERT_TRUE(replayed) << replayed.error().message();
  EXPECT_EQ(devices_seen_stats(*replayed, kNetStart + 600), kept);
  expect_activity_as_walked(*replayed);
}

// A store on a file system that fills up part-way through a large batch:
// whatever ingest could not store, the in-memory log must not hold either,
// or have_map would advertise events that no peer then sends again.
// Runs in a child process with a mount namespace of its own, where a small
// memory file system holds the store; the child reports what it saw.
std::string ingest_on_a_full_disk(const std::filesystem::path& folder) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "skip: no mount namespace (needs root)";
  if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=4m") != 0)
    return "skip: cannot mount a memory file system";
  auto opened = open_core(folder / "core.db", std::make_shared<MemorySecretStore>());
  if (!opened)
    return "open: " + opened.error().message();
  std::shared_ptr<Core> core = *opened;
  TestDevice owner(1);
  auto state = core->lock();
  state->log.genesis_author = owner.id();
  const Member me{state->keys.device_id(),
                  state->keys.age_recipient(),
                  "me",
                  Role::kOwner,
                  state->keys.node_id(),
                  false};
  std::vector<SignedEvent> events{
      owner.sign_next(kNetStart, members_changed({owner.member(Role::kOwner), me}))};
  for (int i = 1; i < 3'000; ++i)
    events.push_back(owner.sign_next(kNetStart + i, heartbeat()));
  auto sealed = encode_event_blobs(events, state->keys.age_identity().recipient());
  if (!sealed)
    return "seal: " + sealed.error().message();
  std::vector<crypto::Bytes> blobs;
  for (const std::string& text : *sealed)
    blobs.push_back(crypto::base64_decode(text, true).value());

  // Fill the file system, then give back room for a part of the batch.
  {
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string block(4'096, 'x');
    while (filler.write(block.data(), block.size()))
      ;
  }
  std::filesystem::resize_file(folder / "filler",
                               std::filesystem::file_size(folder / "filler") - 512 * 1'024);

  auto agree = [&] {
    std::set<std::string> in_log;
    for (const auto& [id, event] : state->log.accepted)
      in_log.insert(id);
    std::set<std::string> in_store;
    for (const SignedEvent& event : store_select_events(state->store, "SELECT json FROM events", {})
                                        .value_or(std::vector<SignedEvent>{}))
      in_store.insert(event_id(event.body));
    const auto heads = have_map(state->log);
    const uint64_t head = heads.empty() ? 0 : heads.begin()->second;
    return "log " + std::to_string(in_log.size()) + " store " + std::to_string(in_store.size()) +
           (in_log == in_store ? " same" : " differ") + " head " + std::to_string(head);
  };
  std::string report;
  auto failed = ingest_events(*state, blobs);
  report += failed ? "stored all" : "failed (" + agree() + ")";
  std::filesystem::remove(folder / "filler");
  auto again = ingest_events(*state, blobs);
  report += again ? ", then stored the rest (" + agree() + ")" : ", then failed again";
  return report;
}

TEST(IngestOnAFullDisk, TheLogHoldsExactlyWhatTheStoreKept) {
  TempDir folder;
  const std::string report = text_of_child([&] { return ingest_on_a_full_disk(folder.path()); });
  if (report.starts_with("skip: "))
    GTEST_SKIP() << report;
  // Whatever the store kept of the batch is in both, and the author's head
  // is the last one the store holds.
  const std::string kept =
      report.substr(0, report.find(' ', sizeof "failed (log")).substr(sizeof "failed (log");
  EXPECT_EQ(report, "failed (log " + kept + " store " + kept + " same head " + kept +
                        "), then stored the rest (log 3000 store 3000 same head 3000)");
}

}  // namespace
}  // namespace tarnwick_core::testing
