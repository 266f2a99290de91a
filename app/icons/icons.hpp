// The application's icons, compiled into the program: the house logo as PNG bytes and decoded.
#pragma once

#include <cstdint>
#include <span>

#include "shell/shell.hpp"

namespace dira::app {

// The 32 by 32 RGBA PNG of the application icon, as stored.
std::span<const std::uint8_t> app_icon_png();
// The tray's picture: the same image.
std::span<const std::uint8_t> tray_icon_png();
// The default window icon, decoded; empty if the stored image cannot be decoded.
shell::Image window_icon();

}  // namespace dira::app
