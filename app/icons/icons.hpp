// The application's icons, compiled into the program: the house logo as PNG bytes and decoded.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "shell/shell.hpp"

namespace dira::app {

// The 32 by 32 RGBA PNG of the application icon, as stored.
std::span<const std::uint8_t> app_icon_png();
// The tray's picture: the same image.
std::span<const std::uint8_t> tray_icon_png();
// The default window icon at every size the program ships (32, 128 and 256 pixels), decoded,
// smallest first; a size whose stored image cannot be decoded is left out.
std::vector<shell::Image> window_icons();

}  // namespace dira::app
