#include "dira-core/src/qr.hpp"

#include <fmt/format.h>
#include <qrencode.h>

#include <memory>

namespace dira::core {

std::string qr_svg(std::string_view text) {
  // The encoder wants a terminated string; a URL with a NUL byte in it cannot be encoded anyway.
  const std::string data(text);
  if (data.find('\0') != std::string::npos) return {};
  // Version 0 lets the encoder pick the smallest version that holds the data; it splits the data
  // into the modes that take the fewest bits and chooses the mask with the lowest penalty.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) return {};

  const int n = code->width;
  const int w = 8 * n;
  std::string svg = fmt::format(
      R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{0}" height="{0}" viewBox="0 0 {0} {0}" shape-rendering="crispEdges"><rect x="0" y="0" width="{0}" height="{0}" fill="#fff"/><path fill="#000" d=")",
      w);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      // The lowest bit of each module says whether it is dark.
      if (code->data[r * n + c] & 1)
        fmt::format_to(std::back_inserter(svg), "M{0} {1}h8v8H{0}V{1}", 8 * c, 8 * r);
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

}  // namespace dira::core
