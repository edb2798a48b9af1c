/*
 * Builds the inputs shared by the verifier tests: solid images, their JPEG form, and fake cameras
 * that play them. A colour level carries the meaning, since the test models read angles and scores
 * from it; knee_frame encodes an angle this way. mjpeg_camera wraps the frames in a device, which
 * open_fake then opens through open_camera.
 */
#include "desktop/verifier/tests/verifier_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "desktop/verifier/tests/test_model_pins.h"

namespace tarnwick_verifier::testing_support {

std::vector<std::uint8_t> solid_rgb(std::uint32_t width, std::uint32_t height, std::uint8_t r,
                                    std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    pixels.insert(pixels.end(), {r, g, b});
  }
  return pixels;
}

std::vector<std::uint8_t> encode_jpeg(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                      std::uint32_t height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error handler must be in place before jpeg_create_compress, which already reports its
  // errors through it.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the memory itself and leaves it to the caller to free.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, so that is set before, and the quality after,
  // or it would be overwritten.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<std::uint8_t*>(rgb.data()) + std::size_t{info.next_scanline} * width * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // Buffer and size are final only after jpeg_finish_compress, so the copy waits for it.
  std::vector<std::uint8_t> jpeg(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  // jpeg_destroy_compress does not release the output buffer.
  std::free(buffer);
  return jpeg;
}

std::vector<std::uint8_t> knee_frame(float degrees) {
  // Maps 0 to 180 degrees onto a byte: 120 gives 170. Rounding costs a little, as 80 becomes level
  // 113, or about 79.8 degrees.
  auto level = static_cast<std::uint8_t>(std::lround(degrees / 180.0f * 255.0f));
  return encode_jpeg(solid_rgb(640, 480, level, level, level), 640, 480);
}

std::filesystem::path test_models() {
  return TWK_TEST_MODELS_DIR;
}

PinnedModels test_pins() {
  return pinned_models(TWK_TEST_POSE_MODEL_SHA256, TWK_TEST_DETECTOR_MODEL_SHA256);
}

std::unique_ptr<tarnwick_platform::FakeCamera> mjpeg_camera(
    std::vector<std::optional<std::vector<std::uint8_t>>> frames) {
  return std::make_unique<tarnwick_platform::FakeCamera>(
      std::vector<CaptureFormat>{{640, 480, 30, PixelFormat::kMjpeg}}, std::move(frames));
}

Camera open_fake(std::unique_ptr<tarnwick_platform::FakeCamera> camera) {
  auto opened = open_camera(
      [&]() -> tl::expected<std::unique_ptr<tarnwick_platform::CameraDevice>, std::string> {
        // Gives the camera away, so this finder can supply it only once.
        return std::move(camera);
      });
  if (!opened) {
    std::abort();
  }
  return std::move(*opened);
}

}  // namespace tarnwick_verifier::testing_support
