/*
 * Picks a capture format, opens the camera with it and turns each raw frame into packed RGB.
 * open_camera asks the device for its formats, lets choose_format pick one, sets it, starts the
 * stream and hands device, format and layout to a Camera. Camera::read_rgb then passes every raw
 * buffer with that same format and layout to decode_frame, which selects a decoder by pixel
 * format. The raw decoders check the buffer's size against a Plane before they read a pixel, while
 * MJPEG relies on libjpeg and on the size in the image's own header. Failures come back as texts,
 * and decoded pixels live in a move-only RgbFrame.
 */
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

// The conversion overshoots at both ends: luma 255 with neutral chroma gives (298 * 239 + 128) >>
// 8 = 278, which a plain cast would wrap to 22 instead of 255.
std::uint8_t clamp_byte(std::int32_t value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

// BT.601 limited range, in integers.
void yuv_to_rgb(std::int32_t y, std::int32_t u, std::int32_t v, std::uint8_t* rgb) {
  // The factors below are scaled by 256, so adding 128 and shifting by 8 rounds to the nearest
  // integer. For y=81, u=90, v=240 the differences are 65, -38 and 112, and the results 255, 0 and
  // -1 clamp to pure red.
  std::int32_t c = y - 16;
  std::int32_t d = u - 128;
  std::int32_t e = v - 128;
  rgb[0] = clamp_byte((298 * c + 409 * e + 128) >> 8);
  rgb[1] = clamp_byte((298 * c - 100 * d - 208 * e + 128) >> 8);
  rgb[2] = clamp_byte((298 * c + 516 * d + 128) >> 8);
}

tl::unexpected<std::string> wrong_size() {
  return tl::unexpected(std::string("the frame does not have the negotiated size"));
}

// Where the rows of one plane of a raw frame lie: `rows` rows, each
// `row_bytes` of pixels followed by the driver's padding up to `stride`.
struct Plane {
  // Everything is in bytes and 64 bits wide. With 4 rows of 6 pixel bytes at stride 8 and offset
  // 0, end_of_pixels() is 30 and end() is 32, so fits() takes a frame of 30 to 32 bytes, or longer
  // if the device's image_size is larger.
  std::uint64_t offset = 0;
  std::uint64_t rows = 0;
  std::uint64_t row_bytes = 0;
  std::uint64_t stride = 0;

  const std::uint8_t* row(std::span<const std::uint8_t> bytes, std::uint64_t y) const {
    return bytes.data() + offset + y * stride;
  }
  // Just past the last pixel byte: the last row needs no padding.
  std::uint64_t end_of_pixels() const {
    // The case of no rows is split off because rows is unsigned and rows - 1 would wrap.
    return rows == 0 ? offset : offset + (rows - 1) * stride + row_bytes;
  }
  // Just past the last row's padding, where a following plane starts.
  std::uint64_t end() const { return offset + rows * stride; }
};

// A plane at `offset` at the stride the device reported, or packed when it
// reported none; none when the reported stride cannot hold a row.
std::optional<Plane> plane_at(std::uint64_t offset, std::uint64_t rows, std::uint64_t row_bytes,
                              const FrameLayout& layout) {
  std::uint64_t stride = layout.bytes_per_line == 0 ? row_bytes : layout.bytes_per_line;
  if (stride < row_bytes) {
    return std::nullopt;
  }
  return Plane{offset, rows, row_bytes, stride};
}

// Whether a frame of `size` bytes holds every pixel up to the end of its
// last plane and is no longer than the device said a frame may be.
bool fits(std::uint64_t size, const Plane& last, const FrameLayout& layout) {
  return size >= last.end_of_pixels() &&
         size <= std::max<std::uint64_t>(last.end(), layout.image_size);
}

tl::expected<RgbFrame, std::string> decode_yuyv(std::span<const std::uint8_t> bytes,
                                                const CaptureFormat& format,
                                                const FrameLayout& layout) {
  // Two bytes per pixel: a packed row of 640 pixels takes 1280 bytes. The width is widened before
  // the multiplication so that the product cannot wrap in 32 bits.
  auto plane = plane_at(0, format.height, std::uint64_t{format.width} * 2, layout);
  // Every 4 bytes are two pixels, so a row holds an even number of them.
  if (format.width % 2 != 0 || !plane || !fits(bytes.size(), *plane, layout)) {
    return wrong_size();
  }
  RgbFrame frame(format.width, format.height);
  std::uint8_t* out = frame.pixels().data();
  for (std::uint64_t y = 0; y < plane->rows; ++y) {
    const std::uint8_t* row = plane->row(bytes, y);
    // Each group is Y0 U Y1 V: both pixels share one U and V and differ only in luma, so 4 bytes
    // in become 6 bytes out.
    for (std::uint64_t i = 0; i < plane->row_bytes; i += 4) {
      yuv_to_rgb(row[i], row[i + 1], row[i + 3], out);
      yuv_to_rgb(row[i + 2], row[i + 1], row[i + 3], out + 3);
      out += 6;
    }
  }
  return frame;
}

tl::expected<RgbFrame, std::string> decode_nv12(std::span<const std::uint8_t> bytes,
                                                const CaptureFormat& format,
                                                const FrameLayout& layout) {
  // Each chroma pair covers a 2x2 block, and odd sizes round up so that the last column and row
  // have one too: a 5x5 frame has 3 chroma rows of 3 pairs.
  std::uint64_t chroma_width = (std::uint64_t{format.width} + 1) / 2;
  std::uint64_t chroma_height = (std::uint64_t{format.height} + 1) / 2;
  auto luma = plane_at(0, format.height, format.width, layout);
  if (!luma) {
    return wrong_size();
  }
  // The chroma plane starts after the padding of the last luma row and uses the same reported
  // stride. At 640x480 with stride 640 it starts at byte 307200 and ends at 460800. Since it lies
  // behind the luma plane, checking its end covers both planes.
  auto chroma = plane_at(luma->end(), chroma_height, chroma_width * 2, layout);
  if (!chroma || !fits(bytes.size(), *chroma, layout)) {
    return wrong_size();
  }
  RgbFrame frame(format.width, format.height);
  std::uint8_t* out = frame.pixels().data();
  for (std::uint64_t y = 0; y < luma->rows; ++y) {
    const std::uint8_t* luma_row = luma->row(bytes, y);
    const std::uint8_t* chroma_row = chroma->row(bytes, y / 2);
    for (std::uint64_t x = 0; x < format.width; ++x) {
      // Rounds x down to its pair: columns 4 and 5 both read U at byte 4 and V at byte 5 of the
      // chroma row.
      const std::uint8_t* uv = chroma_row + (x / 2) * 2;
      yuv_to_rgb(luma_row[x], uv[0], uv[1], out);
      out += 3;
    }
  }
  return frame;
}

// Handles both byte orders: `swap` exchanges the first and third byte of each pixel, which turns
// BGR into RGB, and green stays in the middle.
tl::expected<RgbFrame, std::string> decode_rgb(std::span<const std::uint8_t> bytes,
                                               const CaptureFormat& format,
                                               const FrameLayout& layout, bool swap) {
  auto plane = plane_at(0, format.height, std::uint64_t{format.width} * 3, layout);
  if (!plane || !fits(bytes.size(), *plane, layout)) {
    return wrong_size();
  }
  RgbFrame frame(format.width, format.height);
  std::uint8_t* out = frame.pixels().data();
  for (std::uint64_t y = 0; y < plane->rows; ++y) {
    const std::uint8_t* row = plane->row(bytes, y);
    for (std::uint64_t i = 0; i < plane->row_bytes; i += 3) {
      out[0] = row[swap ? i + 2 : i];
      out[1] = row[i + 1];
      out[2] = row[swap ? i : i + 2];
      out += 3;
    }
  }
  return frame;
}

// libjpeg's error manager, made silent: a fatal error jumps back to the
// decoder instead of printing and exiting, and warnings are dropped.
struct SilentErrors {
  // Must stay the first member: libjpeg only knows the address of `manager`, and the cast back to
  // SilentErrors works because both share that address.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return. The jump lands at the setjmp in decompress, so
// its target is valid only while that call is still running.
void jump_back(j_common_ptr info) {
  std::longjmp(reinterpret_cast<SilentErrors*>(info->err)->jump, 1);
}

void say_nothing(j_common_ptr) {}
// Warnings pass through here and are not counted, so damage that libjpeg only warns about does not
// fail the frame.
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
  // setjmp gives 0 on the direct call and 1 when jump_back lands here, so a fatal libjpeg error in
  // any step below ends with this text. The image may be partly filled by then.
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
  // Set between reading the header, which fills in a default, and starting the decompression,
  // which fixes the output format.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  // The buffer and the row offsets below count on 3 bytes per pixel; more components would make
  // libjpeg write past a row's end.
  if (info.output_components != 3) {
    return "the JPEG image does not decode to RGB";
  }
  image.width = info.output_width;
  image.height = info.output_height;
  image.pixels.resize(std::size_t{image.width} * image.height * 3);
  // libjpeg advances output_scanline itself as rows are read. In a 640 pixel wide image, row 2 is
  // written at byte 2 * 640 * 3 = 3840.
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
  // jpeg_std_error fills the whole table, so the three replacements must come after it, and
  // info.err must be set before jpeg_create_decompress, which keeps that pointer.
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jump_back;
  errors.manager.output_message = say_nothing;
  errors.manager.emit_message = say_nothing_at;
  jpeg_create_decompress(&info);
  // Lives here rather than in decompress, so a jump back skips no destructor of its buffer.
  JpegImage image;
  const char* failure = decompress(info, bytes, format, image);
  jpeg_destroy_decompress(&info);
  if (failure) {
    std::fill(image.pixels.begin(), image.pixels.end(), 0);
    return tl::unexpected(std::string(failure));
  }
  // Takes the size from the image, which may be smaller than the negotiated one.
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
  // Taken before GRAY is filtered out: with YUYV at 30 fps and only GRAY at 60 fps, the highest
  // rate is 60, nothing usable remains and the result is none.
  std::uint32_t highest = by_rate.back().fps;
  std::vector<CaptureFormat> usable;
  std::copy_if(by_rate.begin(), by_rate.end(), std::back_inserter(usable), [&](const auto& f) {
    return f.fps == highest && f.pixel_format != PixelFormat::kGray;
  });
  if (usable.empty()) {
    return std::nullopt;
  }
  // The sort must be stable: two formats of the same size keep the device's order, so back() is
  // the one listed last.
  std::stable_sort(usable.begin(), usable.end(), [](const auto& a, const auto& b) {
    return a.width != b.width ? a.width < b.width : a.height < b.height;
  });
  return usable.back();
}

RgbFrame::RgbFrame(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height), pixels_(std::size_t{width} * height * 3) {}

// Takes over the buffer instead of copying it, so no second copy of the picture arises. The source
// keeps its width and height but has no pixels, which leaves its destructor nothing to wipe.
RgbFrame::RgbFrame(RgbFrame&& other) noexcept
    : width_(other.width_), height_(other.height_), pixels_(std::move(other.pixels_)) {
  other.pixels_.clear();
}

RgbFrame::~RgbFrame() {
  wipe();
}

// explicit_bzero is used because a compiler may drop an ordinary memset on memory that is about to
// be freed. The size stays as it was, so a wiped frame is a black picture, and wiping twice does
// no harm.
void RgbFrame::wipe() {
  if (!pixels_.empty()) {
    ::explicit_bzero(pixels_.data(), pixels_.size());
  }
}

tl::expected<RgbFrame, std::string> decode_frame(std::span<const std::uint8_t> bytes,
                                                 const CaptureFormat& format,
                                                 const FrameLayout& layout) {
  // Only the raw formats need the layout. GRAY leaves the switch and fails below.
  switch (format.pixel_format) {
    case PixelFormat::kMjpeg:
      return decode_mjpeg(bytes, format);
    case PixelFormat::kYuyv:
      return decode_yuyv(bytes, format, layout);
    case PixelFormat::kNv12:
      return decode_nv12(bytes, format, layout);
    case PixelFormat::kRgb:
      return decode_rgb(bytes, format, layout, false);
    case PixelFormat::kBgr:
      return decode_rgb(bytes, format, layout, true);
    case PixelFormat::kGray:
      break;
  }
  return tl::unexpected(std::string("the pixel format cannot be decoded"));
}

Camera::Camera(std::unique_ptr<tarnwick_platform::CameraDevice> device, CaptureFormat format,
               FrameLayout layout)
    : device_(std::move(device)), format_(format), layout_(layout) {}

tl::expected<RgbFrame, std::string> Camera::read_rgb() {
  auto bytes = device_->read_frame(kFrameWait);
  if (!bytes) {
    return tl::unexpected(bytes.error());
  }
  // Decoded before the raw bytes are zeroed; the result has pixels of its own, and the wipe
  // happens whether decoding worked or not.
  auto frame = decode_frame(*bytes, format_, layout_);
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
  if (!chosen) {
    return no_camera();
  }
  // The layout belongs to the format just set, so the Camera must keep the two together:
  // decode_frame finds the rows by this stride.
  auto layout = (*device)->set_format(*chosen);
  if (!layout) {
    return no_camera();
  }
  if (!(*device)->start()) {
    (void)(*device)->stop();
    return tl::unexpected(std::string("could not open the camera"));
  }
  return Camera(std::move(*device), *chosen, *layout);
}

}  // namespace tarnwick_verifier
