// The desktop services behind the shell's interfaces: how each is made. The builder (app.cpp)
// makes them in the order they were registered.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/shell.hpp"

namespace dira::shell {

// Single instance over the session bus: bus name "{identifier}.SingleInstance", object path "/"
// plus the name with '.' → '/' and '-' → '_', interface "org.SingleInstance.DBus", method
// "ExecuteCallback(as argv, s cwd)".
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
};
struct FirstInstance {
  std::unique_ptr<SingleInstance> holder;  // owns the bus name for the life of the process
};
struct Forwarded {};  // this launch handed its arguments over and must end with code 0
// `callback` runs on the bus connection's thread for every later launch. A bus that cannot be
// reached logs a warning and gives a first instance without a holder.
std::expected<std::variant<FirstInstance, Forwarded>, std::string> start_single_instance(
    const std::string& identifier, const std::vector<std::string>& argv,
    std::function<void(std::vector<std::string> argv, std::string cwd)> callback);

// org.freedesktop.Notifications on the session bus.
std::shared_ptr<Notifications> make_notifications(std::string app_name);

// The autostart desktop entry "{package name}.desktop" in the folder "autostart" of the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config).
std::shared_ptr<Autostart> make_autostart(PackageInfo package, AutostartOptions options,
                                          std::optional<std::filesystem::path> appimage);

// URL-scheme links: the handler desktop entry and `xdg-mime`; the start links from `argv`; later
// ones through `handle_argv`, each published with `emit("deep-link://new-url", [url])`.
std::shared_ptr<DeepLinks> make_deep_links(std::vector<std::string> schemes, PackageInfo package,
                                           std::optional<std::filesystem::path> appimage,
                                           std::vector<std::string> argv,
                                           std::function<void(const Json& urls)> publish);

// The tray icon: a StatusNotifierItem of our own when a StatusNotifierWatcher is on the session
// bus, else an XEmbed status icon. Main thread only.
std::expected<std::shared_ptr<Tray>, std::string> make_tray(TrayConfig config, App app);

// The update service.
std::expected<std::shared_ptr<Updater>, std::string> make_updater(
    UpdaterConfig config, std::string current_version, BundleType bundle,
    std::optional<std::filesystem::path> appimage);

// The package kind recorded in this executable by the packaging step.
BundleType read_bundle_type();
// "deb", "rpm", "appimage" or "unknown", as the feed's platform keys and placeholders name it.
std::string_view bundle_type_name(BundleType bundle);

}  // namespace dira::shell
