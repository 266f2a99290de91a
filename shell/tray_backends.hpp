// The tray icon's two ways onto the desktop, for tests that pick one and drive what it built: a
// StatusNotifierItem of our own on the session bus, or an XEmbed status icon.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "shell/shell.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GObject GObject;

namespace dira::shell {

enum class TrayBackend { StatusNotifierItem, StatusIcon };

// Whether a StatusNotifierWatcher owns its name on the session bus now. `make_tray` takes the
// StatusNotifierItem then, else the status icon.
bool status_notifier_watcher_present();

std::expected<std::shared_ptr<Tray>, std::string> make_tray_with(TrayBackend backend,
                                                                 TrayConfig config, App app);

struct TrayParts {
  TrayBackend backend = TrayBackend::StatusNotifierItem;
  // StatusNotifierItem: the item's bus name, its object path and its menu's object path.
  std::string bus_name;
  std::string object_path;
  std::string menu_path;
  // Status icon: the GtkStatusIcon and the GtkMenu it pops up.
  GObject* native = nullptr;
  GtkWidget* menu = nullptr;
  std::string tooltip;
  std::optional<std::string> title;
};
// `tray` must come from `make_tray` or `make_tray_with`.
TrayParts tray_parts(Tray& tray);

}  // namespace dira::shell
