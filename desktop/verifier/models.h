#pragma once

// The verifier's two ONNX models: each file is read whole, its SHA-256 is
// compared with the digest pinned into the program, and only those verified
// bytes are handed to ONNX Runtime, which turns them into a plan for one
// fixed input (type and shape) run once per frame on the calling thread.
//
//   auto models = load_models(folder, pins, /*pose=*/true, /*detector=*/false);
//   auto input = next_model_input(camera, kPoseInputSize);
//   auto outputs = models->pose->run(input->pixels());
//   auto keypoints = output_as_f32(*outputs, 0);
//
// The engine's own messages are never printed: they reach the caller only as
// the text of a failure.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "desktop/verifier/capture.h"

namespace tarnwick_verifier {

// A model file and the digest pinned for it: 64 lower-case hex characters;
// any other length means that no digest has been set.
struct PinnedModel {
  std::string file_name;
  std::string digest;
};

// The pinned table: the pose model and the object detector.
struct PinnedModels {
  PinnedModel pose;
  PinnedModel detector;
};

// The table with the two delivered file names and the given digests.
PinnedModels pinned_models(std::string pose_digest, std::string detector_digest);

// "<folder of the executable>/models", or the empty path (file names then
// resolve against the working folder) when the executable has no parent.
std::filesystem::path models_folder_beside(const std::filesystem::path& executable);

// The file's bytes once its SHA-256 matches the pin; otherwise the message
// "model <name> has no pinned hash (spike E)" (checked before the file is
// opened), "missing model <name>" or "tampered model: <name>".
tl::expected<std::vector<std::uint8_t>, std::string> read_pinned_model(
    const std::filesystem::path& folder, const PinnedModel& model);

enum class ElementType { kInt32, kUint8 };

// The input a plan is made for: element type and shape (batch, rows,
// columns, channels R G B).
struct InputFact {
  ElementType type = ElementType::kUint8;
  std::array<std::int64_t, 4> shape{};
};

// One output of a run: its values when they are 32-bit floats.
struct Output {
  bool is_f32 = false;
  std::vector<float> values;
};

// A runnable model. Movable, not copyable; runs on the calling thread.
class Plan {
 public:
  struct Session;
  explicit Plan(std::unique_ptr<Session> session);
  Plan(Plan&&) noexcept;
  Plan& operator=(Plan&&) noexcept;
  ~Plan();

  const InputFact& input() const;
  // Runs the model on N x N x 3 RGB bytes (N from the input's shape), each
  // byte widened to the input's element type. Fails with the engine's text.
  tl::expected<std::vector<Output>, std::string> run(std::span<const std::uint8_t> rgb) const;

 private:
  std::unique_ptr<Session> session_;
};

// Makes a plan from model bytes whose first input accepts `fact`: the
// model's declared element type must match and each declared dimension must
// be free or equal; free dimensions are fixed before optimisation. Fails with
// "modelo no compatible: " and the reason.
tl::expected<Plan, std::string> load_onnx_plan(std::span<const std::uint8_t> bytes,
                                               const InputFact& fact);

inline constexpr std::uint32_t kPoseInputSize = 192;
inline constexpr std::uint32_t kDetectorInputSize = 300;

struct ModelSet {
  std::optional<Plan> pose;
  std::optional<Plan> detector;
  std::uint32_t detector_size = kDetectorInputSize;
};

// Reads, checks and plans the models asked for (pose first); the first
// failure's message is the result.
tl::expected<ModelSet, std::string> load_models(const std::filesystem::path& folder,
                                                const PinnedModels& pins, bool want_pose,
                                                bool want_detector);

// The values of output `index` when it exists and holds 32-bit floats.
std::optional<std::span<const float>> output_as_f32(const std::vector<Output>& outputs,
                                                    std::size_t index);

// The nearest-neighbour sample of a W x H RGB image stretched to N x N:
// output pixel (x, y) is source pixel (min(x*W/N, W-1), min(y*H/N, H-1)).
// None when the image has no pixels or `rgb` holds fewer than W x H x 3
// bytes. The sample is a picture of the user too, so it wipes itself.
std::optional<RgbFrame> resize_nearest_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t size);

// The camera's next frame brought to `size` x `size` for a model; the
// decoded frame is wiped as soon as it is sampled. None when the frame
// cannot be read or decoded or has no pixels: the loops skip it.
std::optional<RgbFrame> next_model_input(Camera& camera, std::uint32_t size);

}  // namespace tarnwick_verifier
