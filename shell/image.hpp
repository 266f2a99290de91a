// Images in the form GTK takes them, for the shell's sources that hand an icon to GTK (the
// windows' default icon, the tray).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/shell.hpp"

namespace dira::shell::detail {

// A new pixbuf with the image's pixels, owned by the caller; null when the image is not a whole
// RGBA picture of its size.
GdkPixbuf* new_pixbuf(const Image& image);

}  // namespace dira::shell::detail
