#pragma once

// Shared pieces of the verifier's tests: pictures encoded by libjpeg's own
// compressor, the test models folder, and a camera that plays frames.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/verifier/capture.h"
#include "desktop/verifier/models.h"
#include "platform/camera_double.h"

namespace tarnwick_verifier::testing_support {

// W x H RGB pixels all of one colour.
std::vector<std::uint8_t> solid_rgb(std::uint32_t width, std::uint32_t height, std::uint8_t r,
                                    std::uint8_t g, std::uint8_t b);

// The pixels as a baseline JPEG written by libjpeg, quality 95.
std::vector<std::uint8_t> encode_jpeg(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                      std::uint32_t height);

// A 640 x 480 grey MJPEG frame whose brightness makes the test pose model
// see a knee angle of `degrees`.
std::vector<std::uint8_t> knee_frame(float degrees);

// The folder of the test models, made at build time.
std::filesystem::path test_models();

// The test models' pins.
PinnedModels test_pins();

// A camera offering 640 x 480 MJPEG at 30 frames per second with `frames`.
std::unique_ptr<tarnwick_platform::FakeCamera> mjpeg_camera(
    std::vector<std::optional<std::vector<std::uint8_t>>> frames);

// The camera opened through open_camera.
Camera open_fake(std::unique_ptr<tarnwick_platform::FakeCamera> camera);

}  // namespace tarnwick_verifier::testing_support
