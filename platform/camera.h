#pragma once

// A video capture device: its native capture formats, setting one, a
// streamed sequence of raw frames in that format, and stopping the stream.
// Frames arrive as the device delivers them; nothing is converted here.
//
// The Linux implementation speaks V4L2 to the first video capture node; the
// double in camera_double.h serves frames a test chooses. One thread uses a
// device at a time; the device is released when its owner destroys it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace tarnwick_platform {

enum class PixelFormat { kMjpeg, kYuyv, kNv12, kGray, kRgb, kBgr };

struct CaptureFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  PixelFormat pixel_format = PixelFormat::kMjpeg;

  bool operator==(const CaptureFormat&) const = default;
};

// How the device lays out the frames of the format it was set to. Drivers
// may pad each row, so a row's bytes do not follow from the width:
// `bytes_per_line` is the distance from one row's start to the next (for
// NV12 the same for the chroma rows, which follow the luma rows) and
// `image_size` the most bytes one frame takes. 0 is a value the device did
// not give: rows are then taken as packed.
struct FrameLayout {
  std::uint32_t bytes_per_line = 0;
  std::uint32_t image_size = 0;

  bool operator==(const FrameLayout&) const = default;
};

class CameraDevice {
 public:
  virtual ~CameraDevice() = default;

  // The native formats in the device's own order. Formats of other pixel
  // layouts than PixelFormat names are left out.
  virtual tl::expected<std::vector<CaptureFormat>, std::string> formats() = 0;
  // Sets `format` exactly and gives the layout its frames will have; a
  // device that would adjust the format fails.
  virtual tl::expected<FrameLayout, std::string> set_format(const CaptureFormat& format) = 0;
  virtual tl::expected<void, std::string> start() = 0;
  // The bytes of the next frame, waiting at most `timeout` for it.
  virtual tl::expected<std::vector<std::uint8_t>, std::string> read_frame(
      std::chrono::milliseconds timeout) = 0;
  virtual tl::expected<void, std::string> stop() = 0;
};

// The machine's first video capture device (the lowest-numbered
// /dev/videoN that can capture video), opened; or why there is none.
tl::expected<std::unique_ptr<CameraDevice>, std::string> open_first_camera();

}  // namespace tarnwick_platform
