/*
 * Follows a model from its file to its outputs: read_pinned_model accepts a file only under its
 * pinned hash, load_onnx_plan turns bytes into a plan for one stated input, and load_models gives
 * the plans asked for. The plan cases then run the test models on solid colours, whose levels come
 * back as known angles and scores. The resize cases cover bringing a camera image to a square
 * model input. PinnedModelTest spoils only a copy in its own scratch folder; the other cases read
 * the shared test models and must leave them unchanged.
 */
#include "desktop/verifier/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "desktop/verifier/tests/test_model_pins.h"
#include "desktop/verifier/tests/verifier_support.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_verifier {
namespace {

using tarnwick_platform::testing_support::ScratchDir;
using ::testing::StartsWith;
using testing_support::solid_rgb;
using testing_support::test_models;
using testing_support::test_pins;

constexpr const char* kPoseFile = "movenet_singlepose_lightning.onnx";

// A models folder holding a copy of the test pose model that a case may spoil.
class PinnedModelTest : public ::testing::Test {
 protected:
  // The body runs after folder_ has been constructed, although that member is declared below, so
  // the scratch folder exists when the file is copied into it.
  PinnedModelTest() { std::filesystem::copy_file(test_models() / kPoseFile, folder_ / kPoseFile); }
  ScratchDir folder_;
};

// Every refusal has its own message, so a case proves which check stopped the file and not only
// that something did.
TEST_F(PinnedModelTest, RefusesEveryFileThatIsNotThePinnedOne) {
  std::string pin = TWK_TEST_POSE_MODEL_SHA256;
  std::string upper = pin;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    const char* name;
    std::string digest;
    // Left empty when the file stays intact and the digest alone is at fault; the loop tests for
    // that, since calling an empty std::function throws.
    std::function<void(const std::filesystem::path&)> spoil;
    const char* error;
  };
  auto remove = [](const std::filesystem::path& file) { std::filesystem::remove(file); };
  // Changes the content but not the length, so only a digest over the bytes can tell the
  // difference.
  auto flip_a_byte = [](const std::filesystem::path& file) {
    std::fstream model(file, std::ios::in | std::ios::out | std::ios::binary);
    model.seekg(10);
    // Flipping the lowest bit gives a different byte whatever the model holds there; writing a
    // fixed value could leave the file as it was.
    char byte = static_cast<char>(model.get() ^ 1);
    // get() has moved the position on to 11, and a file stream needs a seek between reading and
    // writing, so this both returns to byte 10 and makes the write valid.
    model.seekp(10);
    model.put(byte);
  };
  // A SHA-256 in hex has 64 digits, so 63 of them count as no pin at all. The upper-case pin names
  // the right digest of an intact file and is still refused, because the comparison is exact: pins
  // must be written in lower case.
  const Case cases[] = {
      {"unset", "", {}, "model movenet_singlepose_lightning.onnx has no pinned hash (spike E)"},
      // Checked before the file is even opened.
      {"unset, file missing", std::string(63, 'a'), remove,
       "model movenet_singlepose_lightning.onnx has no pinned hash (spike E)"},
      {"tampered", pin, flip_a_byte, "tampered model: movenet_singlepose_lightning.onnx"},
      {"upper-case pin", upper, {}, "tampered model: movenet_singlepose_lightning.onnx"},
      {"missing", pin, remove, "missing model movenet_singlepose_lightning.onnx"},
      {"a folder in its place", pin,
       [](const std::filesystem::path& file) {
         // The file has to go first: a directory cannot be created under a name that a file still
         // holds.
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       "missing model movenet_singlepose_lightning.onnx"},
  };
  for (const Case& c : cases) {
    // The case before may have left a changed file, a directory or nothing here. remove_all copes
    // with all three, and copy_file would throw if the name were still taken.
    std::filesystem::remove_all(folder_ / kPoseFile);
    std::filesystem::copy_file(test_models() / kPoseFile, folder_ / kPoseFile);
    if (c.spoil) {
      c.spoil(folder_ / kPoseFile);
    }
    auto bytes = read_pinned_model(folder_.path(), {kPoseFile, c.digest});
    ASSERT_FALSE(bytes) << c.name;
    EXPECT_EQ(bytes.error(), c.error) << c.name;
  }
}

// The counterpart of the refusals: an intact file under its exact pin comes back whole, compared
// byte for byte with a separate read of the same file.
TEST_F(PinnedModelTest, GivesThePinnedFilesBytes) {
  auto bytes = read_pinned_model(folder_.path(), {kPoseFile, TWK_TEST_POSE_MODEL_SHA256});
  ASSERT_TRUE(bytes) << bytes.error();
  auto file = tarnwick_platform::testing_support::file_text(folder_ / kPoseFile);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), file);
}

TEST(LoadModelsTest, TheDefaultBuildHasNoPinsForEitherModel) {
  auto pins = pinned_models("", "");
  // The two flags ask for the pose model and the detector in that order. Asking for one at a time
  // shows that the error names the model that was wanted.
  auto pose = load_models(test_models(), pins, true, false);
  ASSERT_FALSE(pose);
  EXPECT_EQ(pose.error(), "model movenet_singlepose_lightning.onnx has no pinned hash (spike E)");
  auto detector = load_models(test_models(), pins, false, true);
  ASSERT_FALSE(detector);
  EXPECT_EQ(detector.error(), "model ssd_mobilenet_v1_coco.onnx has no pinned hash (spike E)");
}

TEST(LoadModelsTest, LoadsOnlyWhatIsAskedFor) {
  auto pose = load_models(test_models(), test_pins(), true, false);
  ASSERT_TRUE(pose) << pose.error();
  EXPECT_TRUE(pose->pose);
  EXPECT_FALSE(pose->detector);
  // The detector is not even read: a missing pin does not matter.
  auto pins = test_pins();
  pins.detector.digest.clear();
  EXPECT_TRUE(load_models(test_models(), pins, true, false));
}

TEST(LoadOnnxPlanTest, RefusesWhatIsNoModelOfThisInput) {
  // One image of 192 x 192 pixels with three channels, as 32-bit integers: the input that the pose
  // test model takes.
  const InputFact pose_input{ElementType::kInt32, {1, 192, 192, 3}};
  auto read = [](const char* name) {
    auto text = tarnwick_platform::testing_support::file_text(test_models() / name);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    InputFact fact;
  };
  // The last two cases use the intact pose model and alter only the stated input, once its element
  // type and once its size, so the refusal can come only from the mismatch.
  const Case cases[] = {
      {"not ONNX", {'n', 'o', 't', ' ', 'o', 'n', 'n', 'x'}, pose_input},
      {"empty", {}, pose_input},
      {"float input", read("float_input.onnx"), pose_input},
      {"uint8 given to an int32 model", read(kPoseFile), {ElementType::kUint8, {1, 192, 192, 3}}},
      {"another size", read(kPoseFile), {ElementType::kInt32, {1, 256, 256, 3}}},
  };
  for (const Case& c : cases) {
    auto plan = load_onnx_plan(c.bytes, c.fact);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_THAT(plan.error(), StartsWith("modelo no compatible: ")) << c.name;
    // The prefix alone is not enough; some reason has to follow it.
    EXPECT_GT(plan.error().size(), std::string("modelo no compatible: ").size()) << c.name;
  }
}

TEST(PlanTest, RunsThePoseModelOnWidenedPixels) {
  auto models = load_models(test_models(), test_pins(), true, false);
  ASSERT_TRUE(models) << models.error();
  // Grey 170 is a knee angle of 120 degrees for the test model.
  auto outputs = models->pose->run(solid_rgb(192, 192, 170, 170, 170));
  ASSERT_TRUE(outputs) << outputs.error();
  auto keypoints = output_as_f32(*outputs, 0);
  ASSERT_TRUE(keypoints);
  ASSERT_EQ(keypoints->size(), 51u);
  // The 51 values are 17 keypoints of y, x and score. Keypoint 15 is the left ankle, so its x is
  // value 3 * 15 + 1 = 46; for 120 degrees it should be about 0.5 + 0.3 * 0.866 = 0.76.
  float ankle_x = (*keypoints)[3 * 15 + 1];
  EXPECT_NEAR(ankle_x, 0.5f + 0.3f * std::sin(120.0f * 3.14159265f / 180.0f), 1e-4);
  // The pose model has a single output, so index 1 gives nothing instead of reading past the end.
  EXPECT_FALSE(output_as_f32(*outputs, 1));

  // One column too few: run checks the amount of pixels against the plan's input and fails.
  auto wrong_size = models->pose->run(solid_rgb(191, 192, 0, 0, 0));
  EXPECT_FALSE(wrong_size);
}

TEST(PlanTest, RunsTheDetectorOnBytes) {
  auto models = load_models(test_models(), test_pins(), false, true);
  ASSERT_TRUE(models) << models.error();
  ASSERT_EQ(models->detector_size, 300u);
  // The test detector takes its person score from red and its book score from green: 255 / 255 =
  // 1.0 and 102 / 255 = 0.4, for classes 1 and 84.
  auto outputs = models->detector->run(solid_rgb(300, 300, 255, 102, 0));
  ASSERT_TRUE(outputs) << outputs.error();
  ASSERT_EQ(outputs->size(), 4u);
  auto classes = output_as_f32(*outputs, 1);
  auto scores = output_as_f32(*outputs, 2);
  ASSERT_TRUE(classes && scores);
  EXPECT_THAT(*classes, ::testing::ElementsAre(1.0f, 84.0f));
  EXPECT_THAT(*scores, ::testing::ElementsAre(::testing::FloatNear(1.0f, 0.01),
                                              ::testing::FloatNear(0.4f, 0.01)));
  // Four outputs have the indexes 0 to 3, so 4 is the first one out of range.
  EXPECT_FALSE(output_as_f32(*outputs, 4));
}

TEST(ResizeTest, SamplesTheNearestSourcePixel) {
  // Each source pixel holds its own coordinates: R = x / 3, G = y / 2, B = x % 3.
  constexpr std::uint32_t kWidth = 640, kHeight = 480;
  std::vector<std::uint8_t> source(kWidth * kHeight * 3);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      // x runs to 639 and does not fit a byte, so it is split: R reaches 213 and B holds the
      // remainder, and 3 * R + B gives x back exactly. G reaches 239 and tells y to within a pair
      // of rows.
      auto* pixel = &source[(y * kWidth + x) * 3];
      pixel[0] = static_cast<std::uint8_t>(x / 3);
      pixel[1] = static_cast<std::uint8_t>(y / 2);
      pixel[2] = static_cast<std::uint8_t>(x % 3);
    }
  }
  auto resized = resize_nearest_rgb(source, kWidth, kHeight, 192);
  ASSERT_TRUE(resized);
  ASSERT_EQ(resized->pixels().size(), 192u * 192 * 3);
  for (std::uint32_t y : {0u, 1u, 95u, 191u}) {
    for (std::uint32_t x : {0u, 1u, 2u, 100u, 191u}) {
      // The division rounds down from the pixel's left and top edge, not its centre: x = 1 samples
      // column 640 / 192 = 3, and x = 191 samples 636, still inside the source.
      std::uint32_t sx = x * 640 / 192, sy = y * 480 / 192;
      const auto* pixel = &resized->pixels()[(y * 192 + x) * 3];
      EXPECT_EQ(pixel[0], sx / 3) << x << "," << y;
      EXPECT_EQ(pixel[1], sy / 2) << x << "," << y;
      EXPECT_EQ(pixel[2], sx % 3) << x << "," << y;
    }
  }
  // Upscaling a 2 x 1 image repeats each pixel.
  auto tiny = resize_nearest_rgb(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}, 2, 1, 4);
  ASSERT_TRUE(tiny);
  EXPECT_THAT(tiny->pixels(),
              ::testing::ElementsAreArray(std::vector<std::uint8_t>{
                  1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6, 1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6,
                  1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6, 1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}));
}

TEST(ResizeTest, AnImageWithoutItsPixelsIsNotResized) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> rgb;
    std::uint32_t width;
    std::uint32_t height;
  };
  // A 2 x 1 image needs 6 bytes, so 5 are refused. In the last case 2^31 * 2 is 0 in 32 bits, and
  // a check done in that width would find 3 bytes plenty.
  const Case cases[] = {
      {"no columns", {}, 0, 480},
      {"no rows", {}, 640, 0},
      {"no bytes", {}, 2, 1},
      {"a byte short", {1, 2, 3, 4, 5}, 2, 1},
      // Widths whose product with the height would wrap around.
      {"a huge size", {1, 2, 3}, 0x80000000u, 2},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(resize_nearest_rgb(c.rgb, c.width, c.height, 192)) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick_verifier
