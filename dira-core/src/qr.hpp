// The pairing page's address as a QR code, in the SVG form the window shows.
#pragma once

#include <string>
#include <string_view>

namespace dira::core {

// A QR code (level M, smallest version, best mask) of `text`'s bytes: 8 by 8 units per module, no
// quiet zone. Empty when the text is too long for any QR version at level M.
std::string qr_svg(std::string_view text);

}  // namespace dira::core
