#include "desktop/verifier/capture.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <iterator>

namespace tarnwick_verifier {
namespace {

std::uint8_t clamp_byte(std::int32_t value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// BT.601 limited range, in integers.
void yuv_to_rgb(std::int32_t y, std::int32_t u, std::int32_t v, std::uint8_t* rgb) {
  std::int32_t c = y - 16;
  std::int32_t d = u - 128;
  std::int32_t e = v - 128;
  rgb[0] = clamp_byte((298 * c + 409 * e + 128) >> 8);
  rgb[1] = clamp_byte((298 * c - 100 * d - 208 * e + 128) >> 8);
  rgb[2] = clamp_byte((298 * c + 516 * d + 128) >> 8);
}

std::uint64_t pixel_count(const CaptureFormat& format) {
  return std::uint64_t{format.width} * format.height;
}

tl::unexpected<std::string> wrong_size() {
  return tl::unexpected(std::string("the frame does not have the negotiated size"));
}

tl::expected<RgbFrame, std::string> decode_yuyv(std::span<const std::uint8_t> bytes,
                                                const CaptureFormat& format) {
  if (bytes.size() % 4 != 0 || bytes.size() != pixel_count(format) * 2) {
    return wrong_size();
  }
  RgbFrame frame(format.width, format.height);
  std::uint8_t* out = frame.pixels().data();
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    yuv_to_rgb(bytes[i], bytes[i + 1], bytes[i + 3], out);
    yuv_to_rgb(bytes[i + 2], bytes[i + 1], bytes[i + 3], out + 3);
    out += 6;
  }
  return frame;
}

tl::expected<RgbFrame, std::string> decode_nv12(std::span<const std::uint8_t> bytes,
                                                const CaptureFormat& format) {
  std::uint64_t chroma_width = (std::uint64_t{format.width} + 1) / 2;
  std::uint64_t chroma_height = (std::uint64_t{format.height} + 1) / 2;
  std::uint64_t luma_size = pixel_count(format);
  if (bytes.size() != luma_size + chroma_width * chroma_height * 2) {
    return wrong_size();
  }
  RgbFrame frame(format.width, format.height);
  std::uint8_t* out = frame.pixels().data();
  const std::uint8_t* chroma = bytes.data() + luma_size;
  for (std::uint64_t y = 0; y < format.height; ++y) {
    const std::uint8_t* chroma_row = chroma + (y / 2) * chroma_width * 2;
    for (std::uint64_t x = 0; x < format.width; ++x) {
      const std::uint8_t* uv = chroma_row + (x / 2) * 2;
      yuv_to_rgb(bytes[y * format.width + x], uv[0], uv[1], out);
      out += 3;
    }
  }
  return frame;
}

tl::expected<RgbFrame, std::string> decode_rgb(std::span<const std::uint8_t> bytes,
                                               const CaptureFormat& format, bool swap) {
  if (bytes.size() != pixel_count(format) * 3) {
    return wrong_size();
  }
  RgbFrame frame(format.width, format.height);
  std::uint8_t* out = frame.pixels().data();
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    out[i] = bytes[swap ? i + 2 : i];
    out[i + 1] = bytes[i + 1];
    out[i + 2] = bytes[swap ? i : i + 2];
  }
  return frame;
}

// libjpeg's error manager, made silent: a fatal error jumps back to the
// decoder instead of printing and exiting, and warnings are dropped.
struct SilentErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jump_back(j_common_ptr info) {
  std::longjmp(reinterpret_cast<SilentErrors*>(info->err)->jump, 1);
}

void say_nothing(j_common_ptr) {}
void say_nothing_at(j_common_ptr, int) {}

struct JpegImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Fills `image` or gives an error text. Everything that a jump back must see
// lives behind references, outside this frame; nothing here needs unwinding.
const char* decompress(jpeg_decompress_struct& info, std::span<const std::uint8_t> bytes,
                       const CaptureFormat& format, JpegImage& image) {
  if (setjmp(reinterpret_cast<SilentErrors*>(info.err)->jump)) {
    return "the frame is not a readable JPEG image";
  }
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    return "the frame holds no JPEG image";
  }
  // Checked before any decompression: a header that claims more pixels than
  // the camera sends would only make us allocate for them.
  if (info.image_width == 0 || info.image_height == 0 || info.image_width > format.width ||
      info.image_height > format.height) {
    return "the JPEG image is larger than the negotiated size";
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (info.output_components != 3) {
    return "the JPEG image does not decode to RGB";
  }
  image.width = info.output_width;
  image.height = info.output_height;
  image.pixels.resize(std::size_t{image.width} * image.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image.pixels.data() + std::size_t{info.output_scanline} * image.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  return nullptr;
}

tl::expected<RgbFrame, std::string> decode_mjpeg(std::span<const std::uint8_t> bytes,
                                                 const CaptureFormat& format) {
  if (bytes.empty()) {
    return tl::unexpected(std::string("the frame holds no JPEG image"));
  }
  SilentErrors errors{};
  jpeg_decompress_struct info{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jump_back;
  errors.manager.output_message = say_nothing;
  errors.manager.emit_message = say_nothing_at;
  jpeg_create_decompress(&info);
  JpegImage image;
  const char* failure = decompress(info, bytes, format, image);
  jpeg_destroy_decompress(&info);
  if (failure) {
    std::fill(image.pixels.begin(), image.pixels.end(), 0);
    return tl::unexpected(std::string(failure));
  }
  RgbFrame frame(image.width, image.height);
  std::copy(image.pixels.begin(), image.pixels.end(), frame.pixels().begin());
  std::fill(image.pixels.begin(), image.pixels.end(), 0);
  return frame;
}

}  // namespace

std::optional<CaptureFormat> choose_format(std::span<const CaptureFormat> formats) {
  if (formats.empty()) {
    return std::nullopt;
  }
  std::vector<CaptureFormat> by_rate(formats.begin(), formats.end());
  std::stable_sort(by_rate.begin(), by_rate.end(),
                   [](const auto& a, const auto& b) { return a.fps < b.fps; });
  std::uint32_t highest = by_rate.back().fps;
  std::vector<CaptureFormat> usable;
  std::copy_if(by_rate.begin(), by_rate.end(), std::back_inserter(usable), [&](const auto& f) {
    return f.fps == highest && f.pixel_format != PixelFormat::kGray;
  });
  if (usable.empty()) {
    return std::nullopt;
  }
  std::stable_sort(usable.begin(), usable.end(), [](const auto& a, const auto& b) {
    return a.width != b.width ? a.width < b.width : a.height < b.height;
  });
  return usable.back();
}

RgbFrame::RgbFrame(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), pixels_(std::size_t{width} * height * 3) {}

RgbFrame::RgbFrame(RgbFrame&& other) noexcept
    : width_(other.width_), height_(other.height_), pixels_(std::move(other.pixels_)) {
  other.pixels_.clear();
}

RgbFrame::~RgbFrame() {
  wipe();
}

void RgbFrame::wipe() {
  if (!pixels_.empty()) {
    ::explicit_bzero(pixels_.data(), pixels_.size());
  }
}

tl::expected<RgbFrame, std::string> decode_frame(std::span<const std::uint8_t> bytes,
                                                 const CaptureFormat& format) {
  switch (format.pixel_format) {
    case PixelFormat::kMjpeg:
      return decode_mjpeg(bytes, format);
    case PixelFormat::kYuyv:
      return decode_yuyv(bytes, format);
    case PixelFormat::kNv12:
      return decode_nv12(bytes, format);
    case PixelFormat::kRgb:
      return decode_rgb(bytes, format, false);
    case PixelFormat::kBgr:
      return decode_rgb(bytes, format, true);
    case PixelFormat::kGray:
      break;
  }
  return tl::unexpected(std::string("the pixel format cannot be decoded"));
}

Camera::Camera(std::unique_ptr<tarnwick_platform::CameraDevice> device, CaptureFormat format)
    : device_(std::move(device)), format_(format) {}

tl::expected<RgbFrame, std::string> Camera::read_rgb() {
  auto bytes = device_->read_frame(kFrameWait);
  if (!bytes) {
    return tl::unexpected(bytes.error());
  }
  auto frame = decode_frame(*bytes, format_);
  // The raw frame is a picture of the user too.
  if (!bytes->empty()) {
    ::explicit_bzero(bytes->data(), bytes->size());
  }
  return frame;
}

tl::expected<void, std::string> Camera::stop() {
  return device_->stop();
}

tl::expected<Camera, std::string> open_camera(const FindCamera& find) {
  auto no_camera = [] { return tl::unexpected(std::string("no camera")); };
  auto device = find();
  if (!device) {
    return no_camera();
  }
  auto formats = (*device)->formats();
  if (!formats) {
    return no_camera();
  }
  auto chosen = choose_format(*formats);
  if (!chosen || !(*device)->set_format(*chosen)) {
    return no_camera();
  }
  if (!(*device)->start()) {
    (void)(*device)->stop();
    return tl::unexpected(std::string("could not open the camera"));
  }
  return Camera(std::move(*device), *chosen);
}

}  // namespace tarnwick_verifier
