#pragma once

// The verifier's camera: picks the capture format by a fixed rule (the
// highest frame rate, then the largest size, among the formats it can
// decode), streams raw frames and decodes each one to 8-bit RGB.
//
// A decoded frame wipes its pixels when it is released, so no picture of the
// user outlives its one use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "platform/camera.h"

namespace tarnwick_verifier {

using tarnwick_platform::CaptureFormat;
using tarnwick_platform::FrameLayout;
using tarnwick_platform::PixelFormat;

// The format to set among the device's native ones: only formats at the
// highest rate of the whole list count; of those that decode (not GRAY), the
// largest width, then height; of equals, the one listed last. None when no
// such format exists.
std::optional<CaptureFormat> choose_format(std::span<const CaptureFormat> formats);

// Width x height x 3 bytes, row by row, R G B. The pixels are overwritten
// with zeros when the frame is wiped or destroyed.
class RgbFrame {
 public:
  RgbFrame(std::uint32_t width, std::uint32_t height);
  RgbFrame(RgbFrame&& other) noexcept;
  RgbFrame& operator=(RgbFrame&&) = delete;
  RgbFrame(const RgbFrame&) = delete;
  RgbFrame& operator=(const RgbFrame&) = delete;
  ~RgbFrame();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::span<std::uint8_t> pixels() { return pixels_; }
  std::span<const std::uint8_t> pixels() const { return pixels_; }
  void wipe();

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> pixels_;
};

// Decodes one raw frame of the negotiated format. MJPEG goes through
// libjpeg (silently: no message is printed); a JPEG that declares a larger
// size than the negotiated one is refused before it is decompressed. YUYV and
// NV12 use BT.601 limited range; RGB is copied, BGR reordered. The raw
// formats are read row by row at the layout's stride, skipping the padding
// the driver leaves after each row (YUYV needs an even width). A frame too
// short for its rows, or longer than the layout allows, fails.
tl::expected<RgbFrame, std::string> decode_frame(std::span<const std::uint8_t> bytes,
                                                 const CaptureFormat& format,
                                                 const FrameLayout& layout = {});

// How long one frame read may wait: a stalled camera then gives an
// unreadable frame instead of hanging the verification.
inline constexpr std::chrono::milliseconds kFrameWait{2000};

// An open, streaming camera.
class Camera {
 public:
  Camera(std::unique_ptr<tarnwick_platform::CameraDevice> device, CaptureFormat format,
         FrameLayout layout);

  const CaptureFormat& format() const { return format_; }
  // The next frame decoded, or why there is none.
  tl::expected<RgbFrame, std::string> read_rgb();
  // Stops the stream; the failure is only reported.
  tl::expected<void, std::string> stop();

 private:
  std::unique_ptr<tarnwick_platform::CameraDevice> device_;
  CaptureFormat format_;
  FrameLayout layout_;
};

using FindCamera =
    std::function<tl::expected<std::unique_ptr<tarnwick_platform::CameraDevice>, std::string>()>;

// Finds the device, sets the chosen format and starts the stream. Fails with
// "no camera" (no device, no format list, no choosable format, the format
// refused) or "could not open the camera" (the stream does not start; the
// device is stopped and released first).
tl::expected<Camera, std::string> open_camera(const FindCamera& find);

}  // namespace tarnwick_verifier
