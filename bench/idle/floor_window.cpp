// The idle benchmark's floor: a bare WebKitGTK window of the program's size showing one static
// page, with nothing else running in the process.
//
//   idle_floor_window <page address> <window title>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <page address> <window title>\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_window_set_title(GTK_WINDOW(window), argv[2]);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  // The program's window: 440 by 640 and not resizable, so the view sets the size.
  gtk_widget_set_size_request(view, 440, 640);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
