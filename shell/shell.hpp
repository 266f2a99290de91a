// The desktop shell: the GTK main loop, the window with its web view serving the embedded page,
// the command bridge, events to the page, the tray, and the desktop services (single instance,
// URL-scheme links, notifications, launch at login, signed updates). No product logic here: the
// application (app/) decides what every command, menu item and event does.
#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "platform/async/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/permissions.hpp"

namespace dira::shell {

using Json = nlohmann::ordered_json;

// Runs `fn` on the main thread (at once when called there, else soon, in the order posted).
// False when the main loop has ended.
bool post_to_main(std::function<void()> fn);
bool on_main_thread();

// Carries the messages of GLib, GTK and WebKit into the process-wide logger, at their levels and
// under the targets "glib" and "glib::{domain}", where the logger's directives filter them like
// the program's own. Once per process, before they log anything that should not be lost.
std::expected<void, std::string> route_glib_logs();

// ---- Configuration (compiled into the program by app/config) ----------------------------------

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool maximizable = true;
  bool visible = true;
  bool center = false;
};

struct PackageInfo {
  std::string name;     // "Tillerform Dira"
  std::string version;  // "0.1.2"
  std::string description;
  std::string package_name;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string public_key;  // base64 of the minisign public-key text
  // Lets an endpoint use plain http. The program's own feed is https and never sets it; tests
  // serve a feed over loopback http.
  bool insecure_transport = false;
  // The feed answers within `feed_timeout`, whole. A package download fails once nothing has
  // arrived for `download_stall_limit`, and a package larger than `max_package_bytes`, which no
  // release comes near, is refused before it is read into memory.
  Duration feed_timeout = std::chrono::seconds(30);
  Duration download_stall_limit = std::chrono::minutes(2);
  std::size_t max_package_bytes = std::size_t{512} << 20;
};

struct Config {
  std::string product_name;
  std::string identifier;  // reverse-domain application identifier
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::vector<std::string> deep_link_schemes;
  UpdaterConfig updater;
};

// An image decoded to 8-bit RGBA, rows from the top.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};
std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> png);

struct AppContext {
  Config config;
  PackageInfo package;
  // The icon of windows that set none of their own, at each size the program has; the desktop
  // picks the one that fits where it shows it (title bar, task switcher, dock).
  std::vector<Image> default_window_icons;
  std::unique_ptr<AssetProvider> assets;
  PermissionSet permissions;
};

// ---- Commands ---------------------------------------------------------------------------------

// One call from the page: answered exactly once, from any thread. Dropping a call unanswered
// rejects it with "Command {} not found" (the dispatcher's way of declining it).
class Call {
 public:
  Call(Call&&) noexcept;
  Call& operator=(Call&&) noexcept;
  ~Call();

  [[nodiscard]] const std::string& name() const;
  [[nodiscard]] const nlohmann::json& args() const;
  [[nodiscard]] const std::string& window_label() const;
  [[nodiscard]] const std::string& webview_label() const;

  // The text under `key` of the arguments; else the bridge's rejection text for a missing key or
  // a value of another kind.
  [[nodiscard]] std::expected<std::string, std::string> string_arg(std::string_view key) const;

  void resolve(Json value);
  void reject(Json value);

  struct Impl;
  explicit Call(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- Tray -------------------------------------------------------------------------------------

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};
struct CheckItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
};
struct Separator {};
using MenuEntry = std::variant<MenuItem, CheckItem, Separator>;
using Menu = std::vector<MenuEntry>;

enum class MouseButton { Left, Right, Middle };
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind;
  std::string id;
  std::optional<MouseButton> button;
};

class App;

struct TrayConfig {
  std::string id;
  // The application's name, which desktops show for the tray icon in their lists of them.
  std::string application_name;
  Image icon;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, const TrayIconEvent&)> on_icon;
};

// The tray icon, used on the main thread only.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual std::expected<void, std::string> set_menu(Menu menu) = 0;
  virtual std::expected<void, std::string> set_title(std::optional<std::string> title) = 0;
  virtual std::expected<void, std::string> set_tooltip(std::string tooltip) = 0;
};

// ---- Windows ----------------------------------------------------------------------------------

// The shell's window with its web view. Operations may be called from any thread; off the main
// thread they are posted to it and the caller does not wait.
class Window {
 public:
  virtual ~Window() = default;
  [[nodiscard]] virtual const std::string& label() const = 0;
  [[nodiscard]] virtual const std::string& webview_label() const = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  [[nodiscard]] virtual bool is_visible() const = 0;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Moved, Resized } kind;
  // For CloseRequested: keep the window (refuse the close).
  std::function<void()> prevent_close;
};

struct RunEvent {
  // The shell asks to exit; with no code it came from the shell itself, and may be refused
  // (`prevent_exit`). A request with a code always goes through.
  struct ExitRequested {
    std::optional<int> code;
    std::function<void()> prevent_exit;
  };
  std::variant<ExitRequested> event;
};

// ---- Services ---------------------------------------------------------------------------------

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual std::expected<void, std::string> show(const std::string& title,
                                                const std::string& body) = 0;
};

class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // The desktop-entry registration and the `xdg-mime` default for every configured scheme.
  virtual std::expected<void, std::string> register_all() = 0;
  // The links this launch was started with.
  virtual std::optional<std::vector<std::string>> current() = 0;
  // Hands a launch's arguments to the service (from the single-instance callback).
  virtual void handle_argv(const std::vector<std::string>& argv) = 0;
};

// An update the feed offers, as the update service describes it.
struct Update {
  std::string version;
  std::string current_version;
  std::string download_url;
  std::string signature;
  Json raw;
};

class Updater {
 public:
  virtual ~Updater() = default;
  virtual Task<std::expected<std::optional<Update>, std::string>> check() = 0;
  virtual Task<std::expected<std::vector<std::uint8_t>, std::string>> download(
      const Update& update) = 0;
  virtual std::expected<void, std::string> install(const Update& update,
                                                   std::span<const std::uint8_t> bytes) = 0;
};

enum class BundleType { Deb, Rpm, AppImage, Unknown };

// ---- The application --------------------------------------------------------------------------

// The application handle: cheap to copy, usable from any thread.
class App {
 public:
  // Shared state by type: the first value of a type stays.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    manage_any(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
  }

  [[nodiscard]] const AppContext& context() const;
  [[nodiscard]] const PackageInfo& package() const;
  // The AppImage path the process was started from (APPIMAGE at start), if any.
  [[nodiscard]] std::optional<std::filesystem::path> appimage() const;
  [[nodiscard]] BundleType bundle_type() const;

  [[nodiscard]] std::shared_ptr<Window> window(std::string_view label) const;
  // Sends an event to every page that listens for it.
  std::expected<void, std::string> emit(const std::string& event, const Json& payload) const;
  // The same, and `done` runs on the main thread once every listening page has run its handler
  // for this event (or could not: a page that went away counts as done); at once, on the calling
  // thread, when no page listens. A sender that waits for `done` before it sends again never has
  // more than one event on its way to a page that is slower than the sender.
  std::expected<void, std::string> emit(const std::string& event, const Json& payload,
                                        std::function<void()> done) const;
  // Listeners inside the program (the URL-scheme service publishes "deep-link://new-url").
  void listen(const std::string& event, std::function<void(const Json& payload)> handler) const;

  // The tray icon, created on the main thread.
  std::expected<void, std::string> create_tray(TrayConfig config) const;
  [[nodiscard]] std::shared_ptr<Tray> tray(std::string_view id) const;

  [[nodiscard]] std::shared_ptr<Autostart> autostart() const;
  [[nodiscard]] std::shared_ptr<Notifications> notifications() const;
  [[nodiscard]] std::shared_ptr<DeepLinks> deep_links() const;
  std::expected<std::shared_ptr<Updater>, std::string> updater() const;

  // The asynchronous runtime the shell runs for the program's tasks.
  [[nodiscard]] platform::Runtime& runtime() const;

  // Ends the event loop and the process with `code`; `restart` starts the program again.
  void exit(int code) const;
  [[noreturn]] void restart() const;

  struct Core;
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // The shell's own state behind the handle (shell/core.hpp).
  [[nodiscard]] const std::shared_ptr<Core>& core() const { return core_; }

 private:
  void manage_any(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<Core> core_;
};

struct AutostartOptions {
  std::vector<std::string> args;
};

// Configures and builds the shell.
class Builder {
 public:
  Builder();
  Builder& single_instance(
      std::function<void(App&, std::vector<std::string> argv, std::string cwd)> callback);
  Builder& deep_links();
  Builder& notifications();
  Builder& autostart(AutostartOptions options);
  Builder& updater();
  Builder& commands(std::function<bool(App&, Call&&)> dispatch);
  Builder& setup(std::function<std::expected<void, std::string>(App&)> hook);
  Builder& on_window_event(std::function<void(App&, Window&, const WindowEvent&)> hook);

  // Builds the application from the context; a second launch ends here, inside the single-instance
  // service, after handing its arguments to the first.
  std::expected<App, std::string> build(AppContext context, int argc, char** argv);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs the main loop until an exit with a code; the process then ends with that code.
[[noreturn]] void run(App app, std::function<void(App&, RunEvent&)> on_run_event);

}  // namespace dira::shell
