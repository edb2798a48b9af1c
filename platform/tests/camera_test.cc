/*
 * Checks that opening a camera reports a clear error on a machine without one, and that the
 * scripted camera double replays its frames and counts its calls.
 */
#include "platform/camera.h"

#include <glob.h>
#include <gtest/gtest.h>

#include "platform/camera_double.h"

namespace tarnwick_platform {
namespace {

using namespace std::chrono_literals;

TEST(CameraTest, WithoutAVideoDeviceThereIsNoCamera) {
  glob_t found{};
  // glob returns 0 only when something matched, so any other result is taken as no video device.
  bool has_nodes = ::glob("/dev/video[0-9]*", 0, nullptr, &found) == 0;
  ::globfree(&found);
  if (has_nodes) {
    GTEST_SKIP() << "this machine has video devices";
  }
  auto camera = open_first_camera();
  ASSERT_FALSE(camera);
  EXPECT_EQ(camera.error(), "no video capture device");
}

TEST(FakeCameraTest, PlaysItsFramesThenFailsEveryRead) {
  FakeCamera camera({{640, 480, 30, PixelFormat::kMjpeg}},
                    {std::vector<std::uint8_t>{1}, std::nullopt, std::vector<std::uint8_t>{2}});
  auto calls = camera.calls();
  ASSERT_TRUE(camera.set_format({640, 480, 30, PixelFormat::kMjpeg}));
  ASSERT_TRUE(camera.start());
  // The script is frame 1, a failed read, frame 2. The fourth read lies past its end and fails as
  // well, yet still counts, hence 4 reads.
  EXPECT_EQ(camera.read_frame(2s), std::vector<std::uint8_t>{1});
  EXPECT_FALSE(camera.read_frame(2s));
  EXPECT_EQ(camera.read_frame(2s), std::vector<std::uint8_t>{2});
  EXPECT_FALSE(camera.read_frame(2s));
  EXPECT_TRUE(camera.stop());
  EXPECT_EQ(calls->reads, 4);
  EXPECT_EQ(calls->stops, 1);
  EXPECT_EQ(calls->format_set, (CaptureFormat{640, 480, 30, PixelFormat::kMjpeg}));
}

}  // namespace
}  // namespace tarnwick_platform
