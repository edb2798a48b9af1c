// Camera frames are outside input: whatever bytes a device delivers must
// decode or fail cleanly, in every pixel format and row stride. The first
// byte picks the format (its remainder by 6) and the stride the device
// reports (its quotient times 16; 0 for packed rows), the next two the width
// and height (up to 255 x 255, so an MJPEG header claiming more is refused
// before decoding); the rest is the frame.
#include <cstddef>
#include <cstdint>

#include "desktop/verifier/capture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick_verifier;
  if (size < 3) {
    return 0;
  }
  constexpr PixelFormat kFormats[] = {PixelFormat::kMjpeg, PixelFormat::kYuyv, PixelFormat::kNv12,
                                      PixelFormat::kGray,  PixelFormat::kRgb,  PixelFormat::kBgr};
  CaptureFormat format{data[1], data[2], 30, kFormats[data[0] % 6]};
  FrameLayout layout{std::uint32_t{data[0]} / 6 * 16, 0};
  auto frame = decode_frame({data + 3, size - 3}, format, layout);
  if (frame && frame->pixels().size() != std::size_t{frame->width()} * frame->height() * 3) {
    __builtin_trap();
  }
  return 0;
}
