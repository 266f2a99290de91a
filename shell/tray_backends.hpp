// The tray icon's two ways onto the desktop, for tests that pick one and drive what it built:
// a StatusNotifierItem through the indicator library, or an XEmbed status icon.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/shell.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GObject GObject;

namespace dira::shell {

enum class TrayBackend { Indicator, StatusIcon };

// `make_tray` takes the indicator when its library loads, else the status icon.
std::expected<std::shared_ptr<Tray>, std::string> make_tray_with(TrayBackend backend,
                                                                 TrayConfig config, App app);

struct TrayParts {
  TrayBackend backend = TrayBackend::Indicator;
  GObject* native = nullptr;                         // the AppIndicator or the GtkStatusIcon
  GtkWidget* menu = nullptr;                         // the GtkMenu shown now
  std::optional<std::filesystem::path> icon_folder;  // the indicator's icon theme folder
  std::string tooltip;
  std::optional<std::string> title;
};
// `tray` must come from `make_tray` or `make_tray_with`.
TrayParts tray_parts(Tray& tray);

}  // namespace dira::shell
