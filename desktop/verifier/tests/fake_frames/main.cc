// tarnwick-verifier built for tests: the same run, but its camera plays the
// recorded MJPEG frames (640 x 480) found in the folder "recorded" of its
// models folder, in file-name order, and its loops run on virtual time, so a
// 900-second verification ends as soon as the frames are used up. Its pins
// are the digests of the test models. It is never installed.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "desktop/verifier/entry.h"
#include "desktop/verifier/program.h"
#include "desktop/verifier/tests/test_model_pins.h"
#include "platform/camera_double.h"

namespace {

using tarnwick_platform::CaptureFormat;
using tarnwick_platform::PixelFormat;

std::vector<std::optional<std::vector<std::uint8_t>>> recorded_frames(
    const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::optional<std::vector<std::uint8_t>>> frames;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    frames.emplace_back(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  }
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick_verifier;
  int output = keep_output_for_the_line();
  VirtualLoopClock clock;
  VerifierSetup setup;
  setup.models_folder = own_models_folder();
  setup.pins = pinned_models(TWK_TEST_POSE_MODEL_SHA256, TWK_TEST_DETECTOR_MODEL_SHA256);
  setup.find_camera =
      [&setup]() -> tl::expected<std::unique_ptr<tarnwick_platform::CameraDevice>, std::string> {
    return std::make_unique<tarnwick_platform::FakeCamera>(
        std::vector<CaptureFormat>{{640, 480, 30, PixelFormat::kMjpeg}},
        recorded_frames(setup.models_folder / "recorded"));
  };
  setup.clock = &clock;
  // Never reached from a test's sandbox; outside it a test gives its own.
  setup.selftest.address = "127.0.0.1";
  setup.selftest.port = 9;
  return finish(output, run_verifier(arguments(argc, argv), setup));
}
