#include "icons.hpp"

#include <cstddef>

// Written at build time from 32x32.png by embed.cmake.
extern const std::uint8_t dira_icon_32x32_png[];
extern const std::size_t dira_icon_32x32_png_size;

namespace dira::app {

std::span<const std::uint8_t> app_icon_png() {
  return {dira_icon_32x32_png, dira_icon_32x32_png_size};
}

std::span<const std::uint8_t> tray_icon_png() {
  return app_icon_png();
}

shell::Image window_icon() {
  auto decoded = shell::decode_png(app_icon_png());
  return decoded ? std::move(*decoded) : shell::Image{};
}

}  // namespace dira::app
