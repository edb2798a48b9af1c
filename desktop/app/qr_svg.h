// Draws a text's QR code as an SVG document, for the pairing offer the page
// shows.

#ifndef TARNWICK_APP_QR_SVG_H_
#define TARNWICK_APP_QR_SVG_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tarnwick_app {

// The longest text (in bytes) that gets a QR code.
inline constexpr std::size_t kMaxQrTextBytes = 2048;

// Encodes `text` at error-correction level M in the smallest version that
// holds it and returns the SVG document: a quiet zone of 4 modules, square
// modules of the smallest whole pixel size that makes the drawing at least
// 256 pixels wide, one white rectangle and one black path. Fails with
// "error.too_large" above kMaxQrTextBytes, or with the encoder's error text.
tl::expected<std::string, std::string> qr_svg(std::string_view text);

}  // namespace tarnwick_app

#endif  // TARNWICK_APP_QR_SVG_H_
