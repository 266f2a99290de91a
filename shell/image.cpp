// PNG images decoded with gdk-pixbuf into the shell's plain RGBA form, and that form back into
// pixbufs for GTK.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

#include "shell/image.hpp"
#include "shell/shell.hpp"

namespace dira::shell {

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (loader == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected(message);
  }
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) == TRUE;
  // Closing is needed in any case: it is also what reports a truncated image.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) == TRUE && ok;
  if (!ok) {
    std::string message = error != nullptr ? error->message : "not a PNG image";
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
    return std::unexpected(message);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  if (decoded == nullptr) {
    g_object_unref(loader);
    return std::unexpected(std::string("not a PNG image"));
  }
  // Images without an alpha channel get an opaque one, so every image has four bytes a pixel.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  if (rgba == nullptr) return std::unexpected(std::string("cannot convert the image to RGBA"));

  Image image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const auto row_bytes = static_cast<std::size_t>(image.width) * 4;
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  image.rgba.resize(row_bytes * static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.rgba.data() + row_bytes * static_cast<std::size_t>(y),
                pixels + static_cast<std::ptrdiff_t>(stride) * y, row_bytes);
  }
  g_object_unref(rgba);
  return image;
}

namespace detail {

GdkPixbuf* new_pixbuf(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace detail

}  // namespace dira::shell
