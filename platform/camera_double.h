#pragma once

// A camera that offers the formats a test gives and serves its recorded
// frames in order, in the layout a test gives (packed rows unless told
// otherwise); an empty entry stands for a read that fails (a stalled
// device), and past the last frame every read fails. It remembers what the
// code under test asked of it.

#include <optional>

#include "platform/camera.h"

namespace tarnwick_platform {

class FakeCamera final : public CameraDevice {
 public:
  struct Calls {
    std::optional<CaptureFormat> format_set;
    int starts = 0;
    int stops = 0;
    int reads = 0;
  };

  FakeCamera(std::vector<CaptureFormat> formats,
             std::vector<std::optional<std::vector<std::uint8_t>>> frames);

  tl::expected<std::vector<CaptureFormat>, std::string> formats() override;
  tl::expected<FrameLayout, std::string> set_format(const CaptureFormat& format) override;
  tl::expected<void, std::string> start() override;
  tl::expected<std::vector<std::uint8_t>, std::string> read_frame(
      std::chrono::milliseconds timeout) override;
  tl::expected<void, std::string> stop() override;

  void report_layout(FrameLayout layout) { layout_ = layout; }
  void fail_set_format() { fail_set_format_ = true; }
  void fail_start() { fail_start_ = true; }
  // What was asked of this camera; shared so it outlives the camera.
  std::shared_ptr<const Calls> calls() const { return calls_; }

 private:
  std::vector<CaptureFormat> formats_;
  std::vector<std::optional<std::vector<std::uint8_t>>> frames_;
  std::size_t next_ = 0;
  FrameLayout layout_;
  bool fail_set_format_ = false;
  bool fail_start_ = false;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

}  // namespace tarnwick_platform
