/*
 * Plays back a prepared list of frames, which next_ walks once, and tallies the calls in a record
 * shared with the test.
 */
#include "platform/camera_double.h"

namespace tarnwick_platform {

FakeCamera::FakeCamera(std::vector<CaptureFormat> formats,
                       std::vector<std::optional<std::vector<std::uint8_t>>> frames)
    : formats_(std::move(formats)), frames_(std::move(frames)) {}

tl::expected<std::vector<CaptureFormat>, std::string> FakeCamera::formats() {
  return formats_;
}

// A refused format leaves format_set untouched; an accepted one gets the layout the test reported,
// whatever its size.
tl::expected<FrameLayout, std::string> FakeCamera::set_format(const CaptureFormat& format) {
  if (fail_set_format_) {
    return tl::unexpected(std::string("the device refused the format"));
  }
  calls_->format_set = format;
  return layout_;
}

tl::expected<void, std::string> FakeCamera::start() {
  if (fail_start_) {
    return tl::unexpected(std::string("the device cannot stream"));
  }
  ++calls_->starts;
  return {};
}

tl::expected<std::vector<std::uint8_t>, std::string> FakeCamera::read_frame(
    std::chrono::milliseconds) {
  // Counted before the checks, so failed reads count too.
  ++calls_->reads;
  if (next_ >= frames_.size()) {
    return tl::unexpected(std::string("no more recorded frames"));
  }
  // An empty entry is used up as well: after {A, nothing, B}, the third read gives B.
  const auto& frame = frames_[next_++];
  if (!frame) {
    return tl::unexpected(std::string("timed out waiting for a frame"));
  }
  return *frame;
}

tl::expected<void, std::string> FakeCamera::stop() {
  ++calls_->stops;
  return {};
}

}  // namespace tarnwick_platform
