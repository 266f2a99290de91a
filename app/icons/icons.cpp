/*
 * Gives access to the icon bytes linked into the program and decodes them for the windows. The
 * spans point straight at static data, so callers may keep them and must not free them.
 */
#include "app/icons/icons.hpp"

#include <cstddef>

// Written at build time from the PNG files beside this one by embed.cmake.
extern const std::uint8_t dira_icon_32x32_png[];
// The size is a separate symbol because the array is declared without a bound, so sizeof cannot be
// used on it here.
extern const std::size_t dira_icon_32x32_png_size;
extern const std::uint8_t dira_icon_128x128_png[];
extern const std::size_t dira_icon_128x128_png_size;
extern const std::uint8_t dira_icon_256x256_png[];
extern const std::size_t dira_icon_256x256_png_size;

namespace dira::app {

std::span<const std::uint8_t> app_icon_png() {
  return {dira_icon_32x32_png, dira_icon_32x32_png_size};
}

std::span<const std::uint8_t> tray_icon_png() {
  return app_icon_png();
}

std::vector<shell::Image> window_icons() {
  const std::span<const std::uint8_t> stored[] = {
      app_icon_png(),
      {dira_icon_128x128_png, dira_icon_128x128_png_size},
      {dira_icon_256x256_png, dira_icon_256x256_png_size},
  };
  std::vector<shell::Image> icons;
  for (const auto png : stored) {
    // A skipped image shifts the later ones: if the 32 pixel icon fails, the first entry is the
    // 128 pixel one. Don't pick a size by index.
    if (auto decoded = shell::decode_png(png)) icons.push_back(std::move(*decoded));
  }
  return icons;
}

}  // namespace dira::app
