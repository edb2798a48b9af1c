/*
 * Checks the camera path from the choice of a format through decoding to opening and reading. For
 * the raw formats the expected pixels are written out, while padded frames and JPEGs without
 * tables are compared with the decoding of a plain counterpart. The camera tests drive a
 * FakeCamera, whose shared call record is fetched before the device is moved away, so that it can
 * still be read afterwards.
 */
#include "desktop/verifier/capture.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop/verifier/tests/verifier_support.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_verifier {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_support::encode_jpeg;
using testing_support::solid_rgb;

constexpr PixelFormat kMjpeg = PixelFormat::kMjpeg;
constexpr PixelFormat kYuyv = PixelFormat::kYuyv;
constexpr PixelFormat kGray = PixelFormat::kGray;

// A format lists width, height, rate and pixel layout. The highest rate is settled over the whole
// list, grey included, before grey is ruled out: with grey at 60 and MJPEG at 15 nothing is
// chosen, and the choice does not fall back to 15. When grey merely shares the highest rate, a
// smaller usable format at that rate wins.
TEST(ChooseFormatTest, HighestRateThenLargestSizeThenLastListed) {
  struct Case {
    const char* name;
    std::vector<CaptureFormat> formats;
    std::optional<CaptureFormat> chosen;
  };
  const Case cases[] = {
      {"the rate wins over the size",
       {{1920, 1080, 15, kMjpeg}, {1280, 720, 30, kMjpeg}, {640, 480, 30, kMjpeg}},
       CaptureFormat{1280, 720, 30, kMjpeg}},
      {"then the height",
       {{1280, 960, 30, kYuyv}, {1280, 720, 30, kYuyv}},
       CaptureFormat{1280, 960, 30, kYuyv}},
      {"width before height",
       {{1280, 1024, 30, kYuyv}, {1920, 720, 30, kYuyv}},
       CaptureFormat{1920, 720, 30, kYuyv}},
      {"of equals the one listed last",
       {{640, 480, 30, kMjpeg}, {640, 480, 30, kYuyv}},
       CaptureFormat{640, 480, 30, kYuyv}},
      {"of equals the one listed last, other order",
       {{640, 480, 30, kYuyv}, {640, 480, 30, kMjpeg}},
       CaptureFormat{640, 480, 30, kMjpeg}},
      {"the highest rate only in grey",
       {{1280, 720, 15, kMjpeg}, {640, 480, 60, kGray}},
       std::nullopt},
      {"grey is never chosen",
       {{1920, 1080, 30, kGray}, {320, 240, 30, PixelFormat::kBgr}},
       CaptureFormat{320, 240, 30, PixelFormat::kBgr}},
      {"nothing listed", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_format(c.formats), c.chosen) << c.name;
  }
}

// Decodes a frame that is expected to be good and gives its pixels as a plain vector, after
// checking that there are three bytes for each pixel.
std::vector<std::uint8_t> decoded(std::vector<std::uint8_t> bytes, CaptureFormat format,
                                  FrameLayout layout = {}) {
  auto frame = decode_frame(bytes, format, layout);
  EXPECT_TRUE(frame) << frame.error();
  // EXPECT_TRUE does not stop the test, so a failed decode returns here before the missing frame
  // is used; the empty vector then fails the caller's comparison as well.
  if (!frame) {
    return {};
  }
  EXPECT_EQ(frame->pixels().size(), std::size_t{frame->width()} * frame->height() * 3);
  return std::vector<std::uint8_t>(frame->pixels().begin(), frame->pixels().end());
}

// Four bytes hold Y, U, Y, V, so two pixels share one colour. Y 16 maps to 0 and Y 235 to 255, and
// a chroma of 128 adds no colour. In the clamping case Y 126 with V 240 puts red near 307, which
// becomes 255, and Y 41 with the same V puts green near -62, which becomes 0.
TEST(DecodeFrameTest, YuyvUsesLimitedRangeBt601) {
  // Black and white share a chroma pair; then pure red (Y 81, U 90, V 240).
  EXPECT_THAT(decoded({16, 128, 235, 128, 81, 90, 81, 240}, {4, 1, 30, kYuyv}),
              ElementsAre(0, 0, 0, 255, 255, 255, 255, 0, 0, 255, 0, 0));
  // Sums above 255 and below 0 are clamped.
  EXPECT_THAT(decoded({126, 128, 41, 240}, {2, 1, 30, kYuyv}),
              ElementsAre(255, 37, 128, 208, 0, 29));
}

TEST(DecodeFrameTest, Nv12SharesEachChromaPairAcrossTwoByTwoPixels) {
  // 4 x 2: Y plane, then one row of interleaved U V for two 2 x 2 blocks.
  std::vector<std::uint8_t> frame = {16,  235, 81, 81,  //
                                     235, 16,  81, 81,  //
                                     128, 128, 90, 240};
  // The left block has neutral chroma, so its lumas 16 and 235 give a checker of black and white.
  // The right block's pair 90, 240 turns all four of its pixels red, on both rows.
  EXPECT_THAT(decoded(frame, {4, 2, 30, PixelFormat::kNv12}),
              ElementsAre(0, 0, 0, 255, 255, 255, 255, 0, 0, 255, 0, 0,  //
                          255, 255, 255, 0, 0, 0, 255, 0, 0, 255, 0, 0));
}

// All six values differ, so a swapped channel or pixel cannot go unnoticed.
TEST(DecodeFrameTest, RgbIsCopiedAndBgrReordered) {
  EXPECT_THAT(decoded({1, 2, 3, 4, 5, 6}, {2, 1, 30, PixelFormat::kRgb}),
              ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_THAT(decoded({1, 2, 3, 4, 5, 6}, {2, 1, 30, PixelFormat::kBgr}),
              ElementsAre(3, 2, 1, 6, 5, 4));
}

TEST(DecodeFrameTest, FramesOfTheWrongSizeFail) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    CaptureFormat format;
  };
  // Two YUYV pixels take exactly 4 bytes, so 6 and 8 are both too many. Two RGB pixels take 6, and
  // 4 x 2 in NV12 takes 8 luma and 4 chroma bytes, so 5 and 11 are each one short. An empty MJPEG
  // frame fails as well.
  const Case cases[] = {
      {std::vector<std::uint8_t>(6), {2, 1, 30, kYuyv}},
      {std::vector<std::uint8_t>(8), {2, 1, 30, kYuyv}},
      {std::vector<std::uint8_t>(5), {2, 1, 30, PixelFormat::kRgb}},
      {std::vector<std::uint8_t>(11), {4, 2, 30, PixelFormat::kNv12}},
      {std::vector<std::uint8_t>(6), {2, 1, 30, kGray}},
      {{}, {2, 1, 30, kMjpeg}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decode_frame(c.bytes, c.format)) << c.bytes.size();
  }
}

// Rows of `row_bytes` taken from packed bytes, each followed by padding up
// to `stride` bytes; the last row's padding is left out when asked, as some
// drivers deliver.
std::vector<std::uint8_t> with_padded_rows(const std::vector<std::uint8_t>& packed,
                                           std::size_t row_bytes, std::size_t stride,
                                           bool pad_last_row = true) {
  std::vector<std::uint8_t> out;
  // The packed size must be a multiple of row_bytes, or the last pass would read past the end, and
  // stride must not be below row_bytes, or the padding length would wrap.
  for (std::size_t at = 0; at < packed.size(); at += row_bytes) {
    out.insert(out.end(), packed.begin() + at, packed.begin() + at + row_bytes);
    // The filler is not zero, so padding mistaken for pixels changes the picture instead of
    // passing as black.
    out.insert(out.end(), stride - row_bytes, 0xA5);
  }
  if (!pad_last_row) {
    out.resize(out.size() - (stride - row_bytes));
  }
  return out;
}

// Bytes of every value, so that a misplaced row or pixel shows.
std::vector<std::uint8_t> varied_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    // As 37 is odd, the values repeat only after 256 bytes: byte 0 is 11, byte 1 is 48, and byte 7
    // is 270, which wraps to 14.
    bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  return bytes;
}

TEST(DecodeFrameTest, PaddedRowsDecodeToThePixelsOfPackedOnes) {
  // 6 x 4 pixels; every raw format's rows padded to 32 bytes. NV12's chroma
  // rows (3 U V pairs, 6 bytes) have the same stride as its luma rows.
  struct Case {
    PixelFormat pixel_format;
    std::size_t packed_size;
    // The bytes of one row before padding; the sizes in the table must be whole multiples of it.
    std::size_t row_bytes;
  };
  // NV12 counts its chroma rows as further rows of 6 bytes: 24 luma and 12 chroma bytes make six
  // rows, so 192 bytes once padded. The other formats have four rows and take 128.
  const Case cases[] = {
      {kYuyv, 6 * 4 * 2, 6 * 2},
      {PixelFormat::kNv12, 6 * 4 + 6 * 2, 6},
      {PixelFormat::kRgb, 6 * 4 * 3, 6 * 3},
      {PixelFormat::kBgr, 6 * 4 * 3, 6 * 3},
  };
  constexpr std::uint32_t kStride = 32;
  for (const Case& c : cases) {
    const CaptureFormat format{6, 4, 30, c.pixel_format};
    auto packed = varied_bytes(c.packed_size);
    auto padded = with_padded_rows(packed, c.row_bytes, kStride);
    const FrameLayout layout{kStride, static_cast<std::uint32_t>(padded.size())};
    // The packed frame, decoded with the default layout, is the reference that each padded variant
    // has to match.
    auto pixels = decoded(packed, format);
    ASSERT_EQ(pixels.size(), 6u * 4 * 3);
    EXPECT_EQ(decoded(padded, format, layout), pixels) << padded.size();
    // This frame is shorter than the image size in the layout and must still decode, because the
    // last row's pixels are all there.
    EXPECT_EQ(decoded(with_padded_rows(packed, c.row_bytes, kStride, false), format, layout),
              pixels)
        << "the last row without its padding";
    // A driver may give a larger image size than the rows take.
    EXPECT_EQ(decoded(padded, format, {kStride, layout.image_size + 64}), pixels);

    auto cut = padded;
    // Drops the last row's padding and one byte of its pixels. For YUYV the pixels end at 3 x 32 +
    // 12 = 108 bytes, so 107 are left.
    cut.resize(padded.size() - (kStride - c.row_bytes) - 1);
    EXPECT_FALSE(decode_frame(cut, format, layout)) << "the last row cut short";
    auto longer = padded;
    longer.push_back(0);
    EXPECT_FALSE(decode_frame(longer, format, layout)) << "longer than the image size";
    // For YUYV this is a stride of 11 bytes for rows that need 12.
    EXPECT_FALSE(decode_frame(padded, format, {static_cast<std::uint32_t>(c.row_bytes - 1), 0}))
        << "a stride shorter than a row";
  }
}

// Twelve bytes are just what 3 x 2 pixels take at two bytes each, so the size agrees and the odd
// width is left as the reason to refuse.
TEST(DecodeFrameTest, YuyvNeedsAnEvenWidth) {
  EXPECT_FALSE(decode_frame(std::vector<std::uint8_t>(12), {3, 2, 30, kYuyv}));
}

// A 32 x 16 picture of two halves, red and blue.
std::vector<std::uint8_t> two_halves() {
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 32; ++x) {
      // The colours meet at column 16, on the edge of an 8-pixel JPEG block, and the test samples
      // columns 4 and 28, well away from it. Loss in the encoding therefore stays small at those
      // points.
      pixels.insert(pixels.end(), {static_cast<std::uint8_t>(x < 16 ? 200 : 0), 30,
                                   static_cast<std::uint8_t>(x < 16 ? 0 : 200)});
    }
  }
  return pixels;
}

// The JPEG without its Huffman table segments (DHT, 0xFFC4), as many
// cameras send MJPEG frames.
std::vector<std::uint8_t> without_huffman_tables(const std::vector<std::uint8_t>& jpeg) {
  // The first two bytes are the start-of-image marker, which has no length field, so they are
  // copied before the walk over the segments begins.
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    std::uint8_t marker = jpeg[at + 1];
    // The length is big-endian and counts its own two bytes but not the two of the marker, so a
    // whole segment takes 2 + length bytes.
    std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    // Start of scan: compressed data follows this segment without a length of its own, so the walk
    // ends here and the rest is copied as it is.
    if (marker == 0xDA) {
      break;
    }
    if (marker != 0xC4) {
      out.insert(out.end(), jpeg.begin() + at, jpeg.begin() + at + 2 + length);
    }
    at += 2 + length;
  }
  out.insert(out.end(), jpeg.begin() + at, jpeg.end());
  return out;
}

TEST(DecodeFrameTest, MjpegDecodesWithAndWithoutHuffmanTables) {
  auto jpeg = encode_jpeg(two_halves(), 32, 16);
  auto pixels = decoded(jpeg, {32, 16, 30, kMjpeg});
  ASSERT_EQ(pixels.size(), 32u * 16 * 3);
  // Row 8, column 4, red byte; the next check takes column 28 and its blue byte. The margin of 4
  // allows for JPEG loss.
  EXPECT_NEAR(pixels[(8 * 32 + 4) * 3], 200, 4);
  EXPECT_NEAR(pixels[(8 * 32 + 28) * 3 + 2], 200, 4);

  auto bare = without_huffman_tables(jpeg);
  // Shows that tables were really removed; otherwise the comparison below would only decode the
  // same bytes twice.
  ASSERT_LT(bare.size(), jpeg.size());
  EXPECT_EQ(decoded(bare, {32, 16, 30, kMjpeg}), pixels);
}

// The image is 32 x 16, so each refused size is too small by a single row or column.
TEST(DecodeFrameTest, AJpegLargerThanTheNegotiatedSizeIsRefused) {
  auto jpeg = encode_jpeg(two_halves(), 32, 16);
  EXPECT_FALSE(decode_frame(jpeg, {32, 15, 30, kMjpeg}));
  EXPECT_FALSE(decode_frame(jpeg, {31, 16, 30, kMjpeg}));
  // A smaller image decodes at its own size.
  auto frame = decode_frame(jpeg, {64, 48, 30, kMjpeg});
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->width(), 32u);
  EXPECT_EQ(frame->height(), 16u);
}

// Runs `action` with standard error going to a file, and gives what it wrote.
template <typename Action>
std::string standard_error_of(Action action) {
  tarnwick_platform::testing_support::ScratchDir folder;
  int file = ::open((folder / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The swap is made on the descriptor, so messages printed by C libraries are caught too. This
  // copy of the original is what puts standard error back afterwards.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  action();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  return tarnwick_platform::testing_support::file_text(folder / "stderr");
}

TEST(DecodeFrameTest, BrokenJpegsFailSilently) {
  auto jpeg = encode_jpeg(two_halves(), 32, 16);
  auto cut = std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
  auto damaged = jpeg;
  // The last two bytes, the end-of-image marker, stay as they are, so the damage lies inside a
  // file that still ends properly.
  for (std::size_t i = jpeg.size() / 2; i < jpeg.size() - 2; ++i) {
    damaged[i] = 0xFF;
  }
  // A start marker followed at once by an end marker: a valid opening with no picture in it.
  std::vector<std::uint8_t> no_image = {0xFF, 0xD8, 0xFF, 0xD9};
  std::vector<std::uint8_t> not_jpeg = {'h', 'e', 'l', 'l', 'o'};
  std::string printed = standard_error_of([&] {
    // A cut or damaged scan may still decode with grey filling (libjpeg
    // warns and goes on); what matters is that nothing is printed.
    (void)decode_frame(cut, {32, 16, 30, kMjpeg});
    (void)decode_frame(damaged, {32, 16, 30, kMjpeg});
    EXPECT_FALSE(decode_frame(no_image, {32, 16, 30, kMjpeg}));
    EXPECT_FALSE(decode_frame(not_jpeg, {32, 16, 30, kMjpeg}));
  });
  EXPECT_EQ(printed, "");
}

// The pixels start out as non-zero values, so the zeroes can only come from the wipe.
TEST(RgbFrameTest, WipingZeroesEveryPixel) {
  auto frame =
      decode_frame(std::vector<std::uint8_t>{9, 8, 7, 6, 5, 4}, {2, 1, 30, PixelFormat::kRgb});
  ASSERT_TRUE(frame);
  frame->wipe();
  EXPECT_THAT(frame->pixels(), Each(0));
}

// The smaller format wins through its higher rate, and it must be the one set on the device as
// well as the one the camera reports.
TEST(OpenCameraTest, SetsTheChosenFormatAndStartsTheStream) {
  auto device = std::make_unique<tarnwick_platform::FakeCamera>(
      std::vector<CaptureFormat>{{1920, 1080, 15, kMjpeg}, {640, 480, 30, kYuyv}},
      std::vector<std::optional<std::vector<std::uint8_t>>>{});
  auto calls = device->calls();
  auto camera = testing_support::open_fake(std::move(device));
  EXPECT_EQ(camera.format(), (CaptureFormat{640, 480, 30, kYuyv}));
  EXPECT_EQ(calls->format_set, camera.format());
  EXPECT_EQ(calls->starts, 1);
}

TEST(OpenCameraTest, FailuresGiveTheirMessages) {
  using Device = tl::expected<std::unique_ptr<tarnwick_platform::CameraDevice>, std::string>;
  auto make = [](std::vector<CaptureFormat> formats, bool refuse_format, bool refuse_start) {
    auto device = std::make_unique<tarnwick_platform::FakeCamera>(
        std::move(formats), std::vector<std::optional<std::vector<std::uint8_t>>>{});
    if (refuse_format) {
      device->fail_set_format();
    }
    if (refuse_start) {
      device->fail_start();
    }
    return device;
  };
  const std::vector<CaptureFormat> good = {{640, 480, 30, kMjpeg}};
  // The finder's own text is not passed on; the caller sees the general message instead.
  EXPECT_EQ(open_camera([]() -> Device { return tl::unexpected(std::string("none")); }).error(),
            "no camera");
  EXPECT_EQ(open_camera([&]() -> Device {
              return make({{640, 480, 30, kGray}}, false, false);
            }).error(),
            "no camera");
  EXPECT_EQ(open_camera([&]() -> Device { return make(good, true, false); }).error(), "no camera");
  std::shared_ptr<const tarnwick_platform::FakeCamera::Calls> calls;
  // The record is taken out of the lambda because the device itself then belongs to open_camera.
  // It shows that a device whose start failed is still stopped, exactly once.
  EXPECT_EQ(open_camera([&]() -> Device {
              auto device = make(good, false, true);
              calls = device->calls();
              return device;
            }).error(),
            "could not open the camera");
  EXPECT_EQ(calls->stops, 1);
}

// Each read uses up one entry, whether it fails or not, so the third call gets the good frame. The
// fourth fails because the list is used up.
TEST(CameraTest, AFrameThatFailsIsSkippedAndTheNextOneUsed) {
  auto camera = testing_support::open_fake(std::make_unique<tarnwick_platform::FakeCamera>(
      std::vector<CaptureFormat>{{2, 1, 30, kYuyv}},
      std::vector<std::optional<std::vector<std::uint8_t>>>{
          std::vector<std::uint8_t>{16, 128, 235, 128, 16},  // not a multiple of 4
          std::nullopt,                                      // the read timed out
          std::vector<std::uint8_t>{16, 128, 235, 128}}));
  EXPECT_FALSE(camera.read_rgb());
  EXPECT_FALSE(camera.read_rgb());
  auto frame = camera.read_rgb();
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_THAT(frame->pixels(), ElementsAre(0, 0, 0, 255, 255, 255));
  EXPECT_FALSE(camera.read_rgb());
}

TEST(CameraTest, DecodesFramesInTheLayoutTheDeviceReports) {
  // 2 x 2 YUYV, black and white on each row, each row padded to 8 bytes.
  auto device = std::make_unique<tarnwick_platform::FakeCamera>(
      std::vector<CaptureFormat>{{2, 2, 30, kYuyv}},
      std::vector<std::optional<std::vector<std::uint8_t>>>{
          std::vector<std::uint8_t>{16, 128, 235, 128, 9, 9, 9, 9,  //
                                    235, 128, 16, 128, 9, 9, 9, 9}});
  // A stride of 8 and an image size of 16, reported before the device is handed over. Packed rows
  // would take 4 bytes, so without this layout the 16 bytes would be the wrong size; the 9s must
  // not show up as pixels.
  device->report_layout({8, 16});
  auto camera = testing_support::open_fake(std::move(device));
  auto frame = camera.read_rgb();
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_THAT(frame->pixels(), ElementsAre(0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0));
}

}  // namespace
}  // namespace tarnwick_verifier
