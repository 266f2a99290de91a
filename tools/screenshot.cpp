// dira-screenshot: writes the whole screen of $DISPLAY as a PNG file, for the demo without a
// display of its own (it runs under Xvfb, where nobody can look).
//
//   dira-screenshot <out.png>

#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: dira-screenshot <out.png>\n", stderr);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("dira-screenshot: no display\n", stderr);
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (shot == nullptr) {
    std::fputs("dira-screenshot: could not read the screen\n", stderr);
    return 1;
  }
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr);
  g_object_unref(shot);
  if (!saved) {
    std::fprintf(stderr, "dira-screenshot: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}
