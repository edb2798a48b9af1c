// The app's verification bridge running the real verifier in its sandbox:
// the build with recorded frames for whole verifications, and the shipped
// program for its network self-test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/app/verify.h"
#include "desktop/verifier/tests/verifier_support.h"
#include "platform/sandbox.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_verifier {
namespace {

using namespace std::chrono_literals;
using tarnwick_app::Completion;
using tarnwick_platform::testing_support::ScratchDir;

// An install folder as the app sees it: the recorded-frames verifier under
// the shipped name, its engine library, and the models folder with the test
// models and the recorded frames.
class AppBridgeTest : public ::testing::Test {
 protected:
  // Each test gets its own copies, so one may alter a model without touching the source file.
  AppBridgeTest() {
    namespace fs = std::filesystem;
    fs::copy_file(TWK_FAKE_FRAMES_VERIFIER, install_ / "tarnwick-verifier");
    fs::copy_file(TWK_VERIFIER_RUNTIME, install_ / "libonnxruntime.so.1");
    // Creates both models and recorded, so it has to come before the copies into models.
    fs::create_directories(install_ / "models" / "recorded");
    for (const char* model : {"movenet_singlepose_lightning.onnx", "ssd_mobilenet_v1_coco.onnx"}) {
      fs::copy_file(testing_support::test_models() / model, install_ / "models" / model);
    }
    setup_.verifier = (install_ / "tarnwick-verifier").string();
    setup_.models = (install_ / "models").string();
    setup_.libraries = {(install_ / "libonnxruntime.so.1").string()};
  }

  // Records `count` squats (straight, bent, straight over 700 ms of frames).
  void record_squats(int count) {
    // Numbering runs on across the squats, so each frame has its own file: 20 squats of 7 frames
    // make frame-00000.jpg to frame-00139.jpg. It restarts at 0 with each call, so a second call
    // in one test would overwrite the first one's frames.
    int frame = 0;
    for (int i = 0; i < count; ++i) {
      for (float degrees : {170.0f, 80.0f, 80.0f, 80.0f, 170.0f, 170.0f, 170.0f}) {
        char name[32];
        std::snprintf(name, sizeof(name), "frame-%05d.jpg", frame++);
        auto jpeg = testing_support::knee_frame(degrees);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the next frame is made.
        std::ofstream(install_ / "models" / "recorded" / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()),
                   static_cast<std::streamsize>(jpeg.size()));
      }
    }
  }

  // Gives the verdict, or the error text when the verification could not be carried out. The
  // callback stores each completion and returns an empty success, as an app that accepted it
  // would.
  tl::expected<bool, std::string> verify_squats() {
    return tarnwick_app::run_verification(setup_, slot_, "squats", "pose_reps", 0,
                                          [this](const Completion& completion) {
                                            reported_.push_back(completion);
                                            return tl::expected<void, std::string>();
                                          });
  }

  ScratchDir install_;
  tarnwick_app::VerifierSetup setup_;
  tarnwick_app::VerifierSlot slot_;
  std::vector<Completion> reported_;
};

TEST_F(AppBridgeTest, TwentyRecordedSquatsCompleteThePoseGoal) {
  record_squats(20);
  auto result = verify_squats();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
  // The match also demands that exactly one completion was reported.
  EXPECT_THAT(reported_, ::testing::ElementsAre(Completion{"squats", "pose_reps", 100, 0}));
}

TEST_F(AppBridgeTest, TooFewSquatsAreRefused) {
  record_squats(13);
  auto result = verify_squats();
  // A refusal is a verdict and not an error, so the result must hold a value before that value is
  // checked to be false.
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_TRUE(reported_.empty());
}

TEST_F(AppBridgeTest, AModelThatIsNotThePinnedOneFailsTheVerification) {
  // One appended byte is enough to change the file's hash, and the verifier's own message must
  // come back behind the verify.failed: prefix.
  std::ofstream(install_ / "models" / "movenet_singlepose_lightning.onnx", std::ios::app) << "x";
  EXPECT_EQ(verify_squats(),
            tl::unexpected(
                std::string("verify.failed:tampered model: movenet_singlepose_lightning.onnx")));
}

// Runs the built program where it lies, with the models folder and engine library beside it,
// instead of the fixture's copies.
TEST(VerifierSandboxTest, TheShippedProgramFindsNoNetworkInsideTheAppsSandbox) {
  tarnwick_app::VerifierSetup setup;
  setup.verifier = TWK_VERIFIER_PROGRAM;
  std::filesystem::path folder = std::filesystem::path(TWK_VERIFIER_PROGRAM).parent_path();
  setup.models = (folder / "models").string();
  setup.libraries = {(folder / "libonnxruntime.so.1").string()};
  auto output = tarnwick_platform::run_sandboxed_for_line(
      tarnwick_app::verifier_sandbox(setup, {"--selftest-net"}), 30s, [](auto) {});
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->line, "NET_BLOCKED\n");
  EXPECT_EQ(output->exit_code, 0);
}

}  // namespace
}  // namespace tarnwick_verifier
