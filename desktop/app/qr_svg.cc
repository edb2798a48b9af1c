/*
 * Encodes a text as a QR code and draws it as one SVG path on a white square. The size limit is
 * checked first, then the encoder's matrix is turned into pixel coordinates. The library's objects
 * are held in owning pointers, so the early returns free them too.
 */
#include "desktop/app/qr_svg.h"

#include <fmt/core.h>
#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace tarnwick_app {
namespace {

constexpr int kQuietModules = 4;
constexpr int kMinSidePixels = 256;

struct QrCodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
struct QrInputFree {
  void operator()(QRinput* input) const { QRinput_free(input); }
};
using QrCodePtr = std::unique_ptr<QRcode, QrCodeFree>;

// The encoder picks the segment modes itself for ordinary text; the empty
// text and text holding a NUL byte go in one byte-mode segment.
QrCodePtr encode(std::string_view text) {
  if (!text.empty() && text.find('\0') == std::string_view::npos) {
    // The view need not end in a NUL, which the C function relies on to find the end.
    std::string terminated(text);
    return QrCodePtr(QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  }
  std::unique_ptr<QRinput, QrInputFree> input(QRinput_new2(0, QR_ECLEVEL_M));
  if (!input) {
    return nullptr;
  }
  if (!text.empty() && QRinput_append(input.get(), QR_MODE_8, static_cast<int>(text.size()),
                                      reinterpret_cast<const unsigned char*>(text.data())) != 0) {
    return nullptr;
  }
  return QrCodePtr(QRcode_encodeInput(input.get()));
}

std::string draw(const QRcode& code) {
  const int n = code.width;
  const int c = n + 2 * kQuietModules;
  // Rounds up to whole pixels per module so that the side reaches the minimum: 21 modules plus the
  // margins make 29, u is 284 / 29 = 9, and the side is 261.
  const int u = std::max(1, (c + kMinSidePixels - 1) / c);
  const int side = u * c;
  std::string svg = fmt::format(
      "<?xml version=\"1.0\" standalone=\"yes\"?>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>"
      "<path fill=\"#000\" d=\"",
      side);
  for (int row = 0; row < n; ++row) {
    for (int column = 0; column < n; ++column) {
      // Only the lowest bit tells dark from light; the others carry further information about the
      // module.
      if (code.data[row * n + column] & 1) {
        const int x = (column + kQuietModules) * u;
        const int y = (row + kQuietModules) * u;
        // Each dark module is a closed square. With u = 9 the top left one is M36 36h9v9H36V36.
        fmt::format_to(std::back_inserter(svg), "M{0} {1}h{2}v{2}H{0}V{1}", x, y, u);
      }
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace

tl::expected<std::string, std::string> qr_svg(std::string_view text) {
  if (text.size() > kMaxQrTextBytes) {
    return tl::unexpected(std::string("error.too_large"));
  }
  // Cleared so that an error left by an earlier call is not reported as the encoder's. If it is
  // still 0 after a failure, EINVAL stands in.
  errno = 0;
  QrCodePtr code = encode(text);
  if (!code) {
    return tl::unexpected("cannot encode the QR code: " +
                          std::system_category().message(errno ? errno : EINVAL));
  }
  return draw(*code);
}

}  // namespace tarnwick_app
