/*
 * Follows reading presence from detector output to verdict: scan_detections looks for a person and
 * a book, ReadingTracker turns spaced sightings of both into minutes, and reading_outcome compares
 * those with the target. Three samples with both make one minute. ReadingLoopTest runs the loop on
 * the test detector with coloured scenes, using virtual time and the number of camera reads to
 * show where it pauses and when it ends.
 */
#include "desktop/verifier/reading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop/verifier/tests/verifier_support.h"

namespace tarnwick_verifier {
namespace {

using namespace std::chrono_literals;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ScanDetectionsTest, PersonAndBookAtAnyEntriesWithScoreAtLeastPointFour) {
  struct Case {
    const char* name;
    std::vector<float> classes;
    std::vector<float> scores;
    bool person;
    bool book;
  };
  // Class 1 is a person and 84 a book; 3 stands for anything else. Person and book may sit at
  // different entries. In the last case 84 has no score beside it, so the book does not count.
  const Case cases[] = {
      {"score exactly 0.4", {1}, {0.4f}, true, false},
      {"score 0.39", {1}, {0.39f}, false, false},
      {"score not a number", {84}, {kNaN}, false, false},
      {"apart", {3, 3, 3, 1, 3, 3, 3, 84}, {.9f, .9f, .9f, .5f, .9f, .9f, .9f, .6f}, true, true},
      {"class 84.7 is a book", {84.7f}, {0.9f}, false, true},
      {"class 1.99 is a person", {1.99f}, {0.9f}, true, false},
      {"class not a number is 0", {kNaN}, {0.9f}, false, false},
      {"book alone", {84}, {0.9f}, false, true},
      {"only the shorter length", {3, 1, 84}, {0.9f, 0.9f}, true, false},
  };
  for (const Case& c : cases) {
    Presence presence = scan_detections(c.classes, c.scores);
    EXPECT_EQ(presence.person, c.person) << c.name;
    EXPECT_EQ(presence.book, c.book) << c.name;
  }
  std::vector<float> classes(100, 3.0f);
  classes[50] = 84;
  // The book is at entry 50 but there are scores for 10 entries only, so the scan must stop before
  // reaching it.
  EXPECT_FALSE(scan_detections(classes, std::vector<float>(10, 0.9f)).book);
}

TEST(ClassNumberTest, TruncatesAndSaturates) {
  EXPECT_EQ(class_number(84.7f), 84);
  EXPECT_EQ(class_number(-1.5f), -1);
  EXPECT_EQ(class_number(kNaN), 0);
  // 1e30 is far beyond the 64-bit range, where a plain cast from float is undefined, so the result
  // is held at the nearest limit.
  EXPECT_EQ(class_number(1e30f), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(class_number(-1e30f), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(class_number(std::numeric_limits<float>::infinity()),
            std::numeric_limits<std::int64_t>::max());
}

TEST(ReadingTrackerTest, SamplesAtLeast18SecondsApart) {
  ReadingTracker tracker;
  Presence both{true, true};
  EXPECT_EQ(tracker.observe(0, both), 0);
  EXPECT_EQ(tracker.observe(17'999, both), 0);  // ignored: too soon
  // Spacing runs from the sample at 0, not from the ignored look at 17'999.
  EXPECT_EQ(tracker.observe(18'000, both), 0);
  // The third sample with both completes the first minute.
  EXPECT_EQ(tracker.observe(36'000, both), 1);
  // An empty look is a sample too: it moves the spacing on.
  EXPECT_EQ(tracker.observe(54'000, {true, false}), 1);
  EXPECT_EQ(tracker.observe(71'999, both), 1);
  // 18 seconds after the empty look this is a sample again, but one more sighting is not yet a
  // second minute.
  EXPECT_EQ(tracker.observe(72'000, both), 1);
  EXPECT_EQ(tracker.minutes(), 1);
}

void feed(ReadingTracker& tracker, std::uint32_t samples) {
  for (std::uint32_t i = 0; i < samples; ++i) {
    // 20 seconds is more than the required 18, so every call is taken as a sample and three of
    // them make a minute.
    tracker.observe(std::int64_t{i} * 20'000, {true, true});
  }
}

TEST(ReadingOutcomeTest, ApprovesEightyFivePercentRoundedUp) {
  struct Case {
    std::uint32_t minutes;
    std::uint16_t target;
    bool approved;
    std::uint8_t score;
  };
  // 85 percent of 30 is 25.5, so 26 minutes are needed, and 510 of 600 is exactly enough. Scores
  // round down: 26 of 30 is 86.67 and gives 86. A target of 0 is approved with score 0, where
  // pose_outcome gives 100.
  const Case cases[] = {
      {26, 30, true, 86}, {25, 30, false, 83},  {29, 30, true, 96},    {1, 1, true, 100},
      {0, 1, false, 0},   {510, 600, true, 85}, {509, 600, false, 84}, {0, 0, true, 0},
  };
  for (const Case& c : cases) {
    ReadingTracker tracker;
    feed(tracker, c.minutes * 3);
    VerifyOutcome outcome = reading_outcome(tracker, c.target, "g1");
    EXPECT_EQ(outcome.minutes, c.minutes);
    EXPECT_EQ(outcome.approved, c.approved) << c.minutes << "/" << c.target;
    EXPECT_EQ(outcome.score, c.score) << c.minutes << "/" << c.target;
    EXPECT_EQ(outcome.method, VerifierMethod::kReadingPresence);
  }
}

// Loads the detector alone. Both forms of run play their frames through a new tracker and return
// its whole minutes.
class ReadingLoopTest : public ::testing::Test {
 protected:
  ReadingLoopTest() {
    auto models =
        load_models(testing_support::test_models(), testing_support::test_pins(), false, true);
    EXPECT_TRUE(models) << models.error();
    models_ = std::move(*models);
  }

  std::uint16_t run(std::vector<std::optional<std::vector<std::uint8_t>>> frames,
                    std::uint16_t target) {
    return run(testing_support::mjpeg_camera(std::move(frames)), target);
  }

  std::uint16_t run(std::unique_ptr<tarnwick_platform::FakeCamera> device, std::uint16_t target) {
    // Taken while the device is still here; it is moved into the camera next, and the counts are
    // read after that camera is gone.
    calls_ = device->calls();
    Camera camera = testing_support::open_fake(std::move(device));
    ReadingTracker tracker;
    run_reading_verification(*models_.detector, models_.detector_size, camera, clock_, target,
                             tracker);
    return tracker.minutes();
  }

  // Red sets the person's score and green the book's, as level / 255: 230 gives about 0.90, 200
  // about 0.78 and 20 about 0.08, which is below the 0.4 needed.
  static std::vector<std::uint8_t> scene(std::uint8_t person, std::uint8_t book) {
    return testing_support::encode_jpeg(testing_support::solid_rgb(640, 480, person, book, 0), 640,
                                        480);
  }

  ModelSet models_;
  VirtualLoopClock clock_;
  std::shared_ptr<const tarnwick_platform::FakeCamera::Calls> calls_;
};

TEST_F(ReadingLoopTest, StopsWithoutPauseOnceTheTargetIsSeen) {
  auto reading = scene(230, 200);
  EXPECT_EQ(run({reading, std::nullopt, scene(230, 20), reading, reading, reading}, 1), 1);
  // The failed read and the empty look cost a pause each; the third sample,
  // at the fifth read, stops the loop before its pause.
  EXPECT_EQ(calls_->reads, 5);
  // Four pauses of 20 seconds come before the fifth read.
  EXPECT_EQ(clock_.elapsed(), 80s);
}

TEST_F(ReadingLoopTest, SkipsFramesWithoutPixels) {
  // A camera whose one format has no columns: its frames decode to nothing.
  std::vector<std::optional<std::vector<std::uint8_t>>> frames(20, std::vector<std::uint8_t>{});
  EXPECT_EQ(run(std::make_unique<tarnwick_platform::FakeCamera>(
                    std::vector<CaptureFormat>{{0, 480, 30, PixelFormat::kYuyv}}, frames),
                1),
            0);
  // A target of 1 minute plus 5 gives 360 seconds, or 18 looks 20 seconds apart.
  EXPECT_EQ(clock_.elapsed(), 360s);
  EXPECT_EQ(calls_->reads, 18);
}

TEST_F(ReadingLoopTest, EndsAtTargetPlusFiveMinutes) {
  // Two sightings are one short of a minute, so the result is 0 and the loop runs out its (2 + 5)
  // * 60 seconds.
  EXPECT_EQ(run({scene(230, 200), scene(230, 200)}, 2), 0);
  EXPECT_EQ(clock_.elapsed(), 420s);
}

}  // namespace
}  // namespace tarnwick_verifier
