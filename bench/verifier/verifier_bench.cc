// The verifier's cost per frame on one core: a run of each test model (the
// same inputs and outputs as the real models, far fewer operations, so these
// are the engine's fixed cost per run), the MJPEG decode of a 640 x 480
// camera frame (the floor of the pipeline), and the whole pose pipeline:
// decode, resize to 192 x 192, run. Goal: the pose pipeline under 30 ms per
// frame; the real pose model adds its own operations to the run.
#include <benchmark/benchmark.h>

#include "desktop/verifier/capture.h"
#include "desktop/verifier/models.h"
#include "desktop/verifier/tests/verifier_support.h"

namespace tarnwick_verifier {
namespace {

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;

// A camera-like picture: smooth gradients with fine texture, so the JPEG
// carries detail as a real frame does.
std::vector<std::uint8_t> camera_frame() {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(kWidth * kHeight * 3);
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      noise = noise * 1103515245 + 12345;
      auto grain = static_cast<std::uint8_t>((noise >> 16) & 31);
      pixels.push_back(static_cast<std::uint8_t>(x * 200 / kWidth + grain));
      pixels.push_back(static_cast<std::uint8_t>(y * 200 / kHeight + grain));
      pixels.push_back(static_cast<std::uint8_t>((x + y) * 100 / (kWidth + kHeight) + grain));
    }
  }
  return testing_support::encode_jpeg(pixels, kWidth, kHeight);
}

const ModelSet& models() {
  static ModelSet set = [] {
    auto loaded =
        load_models(testing_support::test_models(), testing_support::test_pins(), true, true);
    return loaded ? std::move(*loaded) : ModelSet{};
  }();
  return set;
}

void run_model(benchmark::State& state, const std::optional<Plan>& plan, std::uint32_t size) {
  if (!plan) {
    state.SkipWithError("the test models did not load");
    return;
  }
  std::vector<std::uint8_t> input(std::size_t{size} * size * 3, 128);
  for (auto _ : state) {
    benchmark::DoNotOptimize(plan->run(input));
  }
}

void BM_PoseModelRun(benchmark::State& state) {
  run_model(state, models().pose, kPoseInputSize);
}
BENCHMARK(BM_PoseModelRun)->Unit(benchmark::kMicrosecond);

void BM_DetectorModelRun(benchmark::State& state) {
  run_model(state, models().detector, kDetectorInputSize);
}
BENCHMARK(BM_DetectorModelRun)->Unit(benchmark::kMicrosecond);

void BM_DecodeMjpeg640x480(benchmark::State& state) {
  auto jpeg = camera_frame();
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode_frame(jpeg, {kWidth, kHeight, 30, PixelFormat::kMjpeg}));
  }
}
BENCHMARK(BM_DecodeMjpeg640x480)->Unit(benchmark::kMillisecond);

void BM_PosePipeline640x480(benchmark::State& state) {
  const auto& pose = models().pose;
  if (!pose) {
    state.SkipWithError("the test models did not load");
    return;
  }
  auto jpeg = camera_frame();
  for (auto _ : state) {
    auto frame = decode_frame(jpeg, {kWidth, kHeight, 30, PixelFormat::kMjpeg});
    auto input =
        resize_nearest_rgb(frame->pixels(), frame->width(), frame->height(), kPoseInputSize);
    auto outputs = pose->run(input->pixels());
    benchmark::DoNotOptimize(output_as_f32(*outputs, 0));
  }
  state.counters["goal_ms"] = 30;
}
BENCHMARK(BM_PosePipeline640x480)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick_verifier

BENCHMARK_MAIN();
