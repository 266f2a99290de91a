// The tray icon: a StatusNotifierItem through the indicator library, loaded at run time so that
// the program still starts where it is missing, or else an XEmbed status icon.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <system_error>

#include "platform/log/log.hpp"
#include "shell/image.hpp"
#include "shell/services.hpp"
#include "shell/tray_backends.hpp"

namespace dira::shell {
namespace {

constexpr std::string_view kTarget = "dira_shell::tray";

// What we use of the indicator library, by its C interface; the values of its enums are part
// of that interface.
struct IndicatorApi {
  static constexpr int kCategoryApplicationStatus = 0;
  static constexpr int kStatusActive = 1;

  GObject* (*create)(const gchar* id, const gchar* icon_name, int category,
                     const gchar* icon_theme_path) = nullptr;
  void (*set_status)(GObject* self, int status) = nullptr;
  void (*set_menu)(GObject* self, GtkMenu* menu) = nullptr;
  void (*set_label)(GObject* self, const gchar* label, const gchar* guide) = nullptr;
};

// Loaded once and never unloaded: the library registers GObject types, which cannot go away.
const IndicatorApi* indicator_api() {
  static const IndicatorApi* api = []() -> const IndicatorApi* {
    void* library = nullptr;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (library != nullptr) break;
    }
    if (library == nullptr) return nullptr;
    static IndicatorApi loaded;
    loaded.create =
        reinterpret_cast<decltype(loaded.create)>(dlsym(library, "app_indicator_new_with_path"));
    loaded.set_status =
        reinterpret_cast<decltype(loaded.set_status)>(dlsym(library, "app_indicator_set_status"));
    loaded.set_menu =
        reinterpret_cast<decltype(loaded.set_menu)>(dlsym(library, "app_indicator_set_menu"));
    loaded.set_label =
        reinterpret_cast<decltype(loaded.set_label)>(dlsym(library, "app_indicator_set_label"));
    if (loaded.create == nullptr || loaded.set_status == nullptr || loaded.set_menu == nullptr ||
        loaded.set_label == nullptr) {
      log::warn(kTarget, "the indicator library lacks a function we need; using a status icon");
      return nullptr;
    }
    return &loaded;
  }();
  return api;
}

// Shared by the tray and every signal connection it made, so that a late signal never reaches
// a tray that is gone.
struct Handlers {
  App app;
  std::string id;
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, const TrayIconEvent&)> on_icon;
};

template <class F>
void guarded(std::string_view what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log::error(kTarget, "tray {} handler failed: {}", what, e.what());
  } catch (...) {
    log::error(kTarget, "tray {} handler failed", what);
  }
}

struct ItemData {
  std::shared_ptr<Handlers> handlers;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (!item->handlers->on_menu) return;
  guarded("menu", [&] {
    App app = item->handlers->app;
    item->handlers->on_menu(app, item->id);
  });
}

void connect_item(GtkWidget* widget, const std::shared_ptr<Handlers>& handlers,
                  const std::string& id) {
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(on_item_activate), new ItemData{handlers, id},
      [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags{});
}

// An owned GtkMenu: sunk on creation, destroyed and released when replaced.
struct MenuDeleter {
  void operator()(GtkWidget* menu) const {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
};
using MenuPtr = std::unique_ptr<GtkWidget, MenuDeleter>;

// Labels are taken literally: no mnemonics, no accelerators.
MenuPtr build_menu(const Menu& menu, const std::shared_ptr<Handlers>& handlers) {
  GtkWidget* widget = gtk_menu_new();
  g_object_ref_sink(widget);
  for (const auto& entry : menu) {
    GtkWidget* item = std::visit(
        [&](const auto& e) -> GtkWidget* {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, MenuItem>) {
            GtkWidget* w = gtk_menu_item_new_with_label(e.label.c_str());
            gtk_widget_set_sensitive(w, e.enabled);
            connect_item(w, handlers, e.id);
            return w;
          } else if constexpr (std::is_same_v<E, CheckItem>) {
            GtkWidget* w = gtk_check_menu_item_new_with_label(e.label.c_str());
            // Before the handler is connected: setting the mark activates the item.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.checked);
            gtk_widget_set_sensitive(w, e.enabled);
            connect_item(w, handlers, e.id);
            return w;
          } else {
            return gtk_separator_menu_item_new();
          }
        },
        entry);
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
  }
  gtk_widget_show_all(widget);
  return MenuPtr(widget);
}

std::expected<GdkPixbuf*, std::string> pixbuf_of(const Image& image) {
  GdkPixbuf* pixbuf = detail::new_pixbuf(image);
  if (pixbuf == nullptr) {
    return std::unexpected(std::string("the tray icon image is not a whole RGBA picture"));
  }
  return pixbuf;
}

class NativeTray : public Tray {
 public:
  virtual TrayParts parts() = 0;
};

// The indicator shows an icon by name from a theme folder, so the image goes into a folder of
// our own: under the runtime folder, which the session clears, or else the cache folder.
class IconFolder {
 public:
  static std::expected<IconFolder, std::string> write(const Image& image) {
    auto pixbuf = pixbuf_of(image);
    if (!pixbuf) return std::unexpected(pixbuf.error());
    std::string last_error;
    for (const gchar* base : {g_get_user_runtime_dir(), g_get_user_cache_dir()}) {
      g_mkdir_with_parents(base, 0700);
      std::string pattern = std::string(base) + "/dira-tray-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) {
        last_error = std::string("couldn't create a folder for the tray icon in ") + base + ": " +
                     std::generic_category().message(errno);
        continue;
      }
      IconFolder folder(pattern);
      GError* error = nullptr;
      if (!gdk_pixbuf_save(*pixbuf, folder.icon_file().c_str(), "png", &error, nullptr)) {
        last_error = std::string("couldn't write the tray icon: ") + error->message;
        g_clear_error(&error);
        continue;
      }
      g_object_unref(*pixbuf);
      return folder;
    }
    g_object_unref(*pixbuf);
    return std::unexpected(last_error);
  }

  IconFolder(IconFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  IconFolder& operator=(IconFolder&&) = delete;
  ~IconFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The folder's name is unique, and naming the icon after it keeps desktops that cache icons
  // by name from showing another program's picture.
  [[nodiscard]] std::string icon_name() const { return path_.filename().string(); }
  [[nodiscard]] std::filesystem::path icon_file() const { return path_ / (icon_name() + ".png"); }

 private:
  explicit IconFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A StatusNotifierItem. The indicator has no tooltip of its own, so the tooltip is only kept;
// and it reports no clicks on the icon: a click anywhere opens the menu, whatever
// `menu_on_left_click` says, and `on_icon` is never called.
class IndicatorTray final : public NativeTray {
 public:
  IndicatorTray(const IndicatorApi& api, GObject* indicator, IconFolder folder,
                std::shared_ptr<Handlers> handlers, std::string tooltip)
      : api_(api),
        indicator_(indicator),
        folder_(std::move(folder)),
        handlers_(std::move(handlers)),
        tooltip_(std::move(tooltip)) {}
  ~IndicatorTray() override {
    g_object_unref(indicator_);
    menu_.reset();
  }
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  std::expected<void, std::string> set_menu(Menu menu) override {
    MenuPtr built = build_menu(menu, handlers_);
    api_.set_menu(indicator_, GTK_MENU(built.get()));
    menu_ = std::move(built);
    return {};
  }

  std::expected<void, std::string> set_title(std::optional<std::string> title) override {
    api_.set_label(indicator_, title ? title->c_str() : "", "");
    title_ = std::move(title);
    return {};
  }

  std::expected<void, std::string> set_tooltip(std::string tooltip) override {
    tooltip_ = std::move(tooltip);
    return {};
  }

  TrayParts parts() override {
    return TrayParts{.backend = TrayBackend::Indicator,
                     .native = indicator_,
                     .menu = menu_.get(),
                     .icon_folder = folder_.path(),
                     .tooltip = tooltip_,
                     .title = title_};
  }

 private:
  const IndicatorApi& api_;
  GObject* indicator_;
  IconFolder folder_;
  std::shared_ptr<Handlers> handlers_;
  MenuPtr menu_;
  std::string tooltip_;
  std::optional<std::string> title_;
};

// The XEmbed tray icon of GTK, for desktops without the indicator library. It has a tooltip and
// reports clicks and double clicks, but no pointer enter, move or leave, and nothing to show a
// title beside the icon, so the title is only kept.
class StatusIconTray final : public NativeTray {
 public:
  struct State {
    std::shared_ptr<Handlers> handlers;
    bool menu_on_left_click = true;
    MenuPtr menu;
  };

  StatusIconTray(GtkStatusIcon* icon, std::shared_ptr<State> state)
      : icon_(icon), state_(std::move(state)) {}
  ~StatusIconTray() override {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon_);
    state_->menu.reset();
  }
  StatusIconTray(const StatusIconTray&) = delete;
  StatusIconTray& operator=(const StatusIconTray&) = delete;

  std::expected<void, std::string> set_menu(Menu menu) override {
    state_->menu = build_menu(menu, state_->handlers);
    return {};
  }

  std::expected<void, std::string> set_title(std::optional<std::string> title) override {
    title_ = std::move(title);
    return {};
  }

  std::expected<void, std::string> set_tooltip(std::string tooltip) override {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    tooltip_ = std::move(tooltip);
    return {};
  }

  TrayParts parts() override {
    return TrayParts{.backend = TrayBackend::StatusIcon,
                     .native = G_OBJECT(icon_),
                     .menu = state_->menu.get(),
                     .icon_folder = std::nullopt,
                     .tooltip = tooltip_,
                     .title = title_};
  }

  static gboolean on_button_press(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
    auto& state = **static_cast<std::shared_ptr<State>*>(data);
    std::optional<MouseButton> button;
    switch (event->button) {
      case GDK_BUTTON_PRIMARY:
        button = MouseButton::Left;
        break;
      case GDK_BUTTON_MIDDLE:
        button = MouseButton::Middle;
        break;
      case GDK_BUTTON_SECONDARY:
        button = MouseButton::Right;
        break;
      default:
        return FALSE;
    }
    std::optional<TrayIconEvent::Kind> kind;
    if (event->type == GDK_BUTTON_PRESS) kind = TrayIconEvent::Kind::Click;
    if (event->type == GDK_2BUTTON_PRESS) kind = TrayIconEvent::Kind::DoubleClick;
    if (!kind) return TRUE;

    // Hold our own share: the handler may drop the tray, and with it this state.
    std::shared_ptr<State> keep = *static_cast<std::shared_ptr<State>*>(data);
    if (state.handlers->on_icon) {
      guarded("icon", [&] {
        App app = state.handlers->app;
        state.handlers->on_icon(app, TrayIconEvent{*kind, state.handlers->id, button});
      });
    }
    bool opens_menu = *kind == TrayIconEvent::Kind::Click &&
                      (*button == MouseButton::Right ||
                       (*button == MouseButton::Left && keep->menu_on_left_click));
    if (opens_menu && keep->menu) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_menu_popup(GTK_MENU(keep->menu.get()), nullptr, nullptr, gtk_status_icon_position_menu,
                     icon, event->button, event->time);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return TRUE;
  }

 private:
  GtkStatusIcon* icon_;
  std::shared_ptr<State> state_;
  std::string tooltip_;
  std::optional<std::string> title_;
};

std::expected<std::shared_ptr<Tray>, std::string> make_indicator(
    const IndicatorApi& api, TrayConfig& config, std::shared_ptr<Handlers> handlers) {
  auto folder = IconFolder::write(config.icon);
  if (!folder) return std::unexpected(folder.error());
  const std::string icon_folder = folder->path().string();
  GObject* indicator = api.create(config.id.c_str(), folder->icon_name().c_str(),
                                  IndicatorApi::kCategoryApplicationStatus, icon_folder.c_str());
  if (indicator == nullptr) return std::unexpected(std::string("couldn't create the tray icon"));
  auto tray = std::make_shared<IndicatorTray>(api, indicator, std::move(*folder),
                                              std::move(handlers), config.tooltip);
  // The indicator wants a menu before it is shown.
  auto set = tray->set_menu(std::move(config.menu));
  if (!set) return std::unexpected(set.error());
  api.set_status(indicator, IndicatorApi::kStatusActive);
  return tray;
}

std::expected<std::shared_ptr<Tray>, std::string> make_status_icon(
    TrayConfig& config, std::shared_ptr<Handlers> handlers) {
  auto pixbuf = pixbuf_of(config.icon);
  if (!pixbuf) return std::unexpected(pixbuf.error());
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(*pixbuf);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(*pixbuf);
  auto state = std::make_shared<StatusIconTray::State>();
  state->handlers = std::move(handlers);
  state->menu_on_left_click = config.menu_on_left_click;
  g_signal_connect_data(
      icon, "button-press-event", G_CALLBACK(StatusIconTray::on_button_press),
      new std::shared_ptr<StatusIconTray::State>(state),
      [](gpointer data, GClosure*) {
        delete static_cast<std::shared_ptr<StatusIconTray::State>*>(data);
      },
      GConnectFlags{});
  auto tray = std::make_shared<StatusIconTray>(icon, state);
  auto set = tray->set_menu(std::move(config.menu));
  if (!set) return std::unexpected(set.error());
  tray->set_tooltip(config.tooltip);
  return tray;
}

}  // namespace

std::expected<std::shared_ptr<Tray>, std::string> make_tray_with(TrayBackend backend,
                                                                 TrayConfig config, App app) {
  auto handlers = std::make_shared<Handlers>(
      Handlers{std::move(app), config.id, std::move(config.on_menu), std::move(config.on_icon)});
  if (backend == TrayBackend::StatusIcon) return make_status_icon(config, std::move(handlers));
  const IndicatorApi* api = indicator_api();
  if (api == nullptr) {
    return std::unexpected(
        std::string("no indicator library (libayatana-appindicator3 or libappindicator3)"));
  }
  return make_indicator(*api, config, std::move(handlers));
}

std::expected<std::shared_ptr<Tray>, std::string> make_tray(TrayConfig config, App app) {
  auto backend = indicator_api() != nullptr ? TrayBackend::Indicator : TrayBackend::StatusIcon;
  return make_tray_with(backend, std::move(config), std::move(app));
}

TrayParts tray_parts(Tray& tray) {
  return dynamic_cast<NativeTray&>(tray).parts();
}

}  // namespace dira::shell
