// The tray icon: the choice between a StatusNotifierItem of our own (tray_sni.cpp) and GTK's XEmbed
// status icon, and the status icon itself with its GtkMenu.
#include <gtk/gtk.h>

#include <memory>

#include "shell/glib_util.hpp"
#include "shell/image.hpp"
#include "shell/menu_sync.hpp"
#include "shell/services.hpp"
#include "shell/tray_detail.hpp"

namespace dira::shell {
namespace {

using detail::kTrayTarget;
using detail::TrayHandlers;

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";

// What an item's "activate" signal carries: the handlers and the item's id. `muted` is set while
// the program itself changes the item, since setting a check mark activates the item as well.
struct ItemData {
  // Each item holds its own share of the handlers, so they last at least as long as the item does.
  std::shared_ptr<TrayHandlers> handlers;
  std::string id;
  bool muted = false;
};

// Runs when the user picks an item or the program sets a check mark. It finds the `ItemData`
// stored on the widget and passes the id to the menu handler, unless the item is muted.
void on_item_activate(GtkMenuItem* item, gpointer) {
  auto* data = static_cast<ItemData*>(g_object_get_data(G_OBJECT(item), "dira-item"));
  if (data == nullptr || data->muted) return;
  // The handler may change the menu, and this item with it.
  auto handlers = data->handlers;
  // The id is copied because destroying the item frees `data`, and the handler could otherwise be
  // left with a reference into it.
  handlers->menu(std::string(data->id));
}

// The status icon's GtkMenu as a target of the menu mirror. Labels are taken literally: no
// mnemonics, no accelerators.
class GtkMenuTarget final : public detail::MenuTarget<GtkWidget*> {
 public:
  GtkMenuTarget(GtkWidget* menu, std::shared_ptr<TrayHandlers> handlers)
      : menu_(menu), handlers_(std::move(handlers)) {}

  // Makes the widget for one entry but leaves it outside the menu and hidden; `insert` places and
  // shows it. Items and check items get an `ItemData`, while a separator gets none and never
  // reports an activation.
  GtkWidget* create(const MenuEntry& entry) override {
    GtkWidget* widget = std::visit(
        [&](const auto& e) -> GtkWidget* {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, MenuItem>) {
            return gtk_menu_item_new_with_label(e.label.c_str());
          } else if constexpr (std::is_same_v<E, CheckItem>) {
            return gtk_check_menu_item_new_with_label(e.label.c_str());
          } else {
            return gtk_separator_menu_item_new();
          }
        },
        entry);
    // With separators ruled out here, an entry that is not a `MenuItem` must be a `CheckItem`.
    if (!std::holds_alternative<Separator>(entry)) {
      const std::string& id = std::holds_alternative<MenuItem>(entry)
                                  ? std::get<MenuItem>(entry).id
                                  : std::get<CheckItem>(entry).id;
      // The widget owns this data: GLib calls the deleter when the widget is finalized.
      g_object_set_data_full(G_OBJECT(widget), "dira-item", new ItemData{handlers_, id},
                             [](gpointer data) { delete static_cast<ItemData*>(data); });
      // Sets the enabled state and check mark, which the constructors above don't take. The signal
      // is connected only afterwards, so this first change reaches no handler.
      update(widget, entry);
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), nullptr);
    }
    return widget;
  }

  // Brings an existing widget in line with `entry`, which must be of the kind the widget was
  // created from: the check item branch casts to `GtkCheckMenuItem`. Separators carry no data and
  // return early, having nothing to change.
  void update(GtkWidget* widget, const MenuEntry& entry) override {
    auto* data = static_cast<ItemData*>(g_object_get_data(G_OBJECT(widget), "dira-item"));
    if (data == nullptr) return;
    data->muted = true;
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item->label.c_str());
      gtk_widget_set_sensitive(widget, item->enabled);
    } else if (const auto* check = std::get_if<CheckItem>(&entry)) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), check->label.c_str());
      // Changing the mark emits "activate" before this call returns, so `muted` has to stay set
      // across it.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), check->checked);
      gtk_widget_set_sensitive(widget, check->enabled);
    }
    data->muted = false;
  }

  void insert(GtkWidget* widget, std::size_t position) override {
    gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), widget, static_cast<gint>(position));
    gtk_widget_show(widget);
  }
  void move(GtkWidget* widget, std::size_t position) override {
    gtk_menu_reorder_child(GTK_MENU(menu_), widget, static_cast<gint>(position));
  }
  // Destroying the widget also takes it out of its parent menu.
  void remove(GtkWidget* widget) override { gtk_widget_destroy(widget); }

 private:
  GtkWidget* menu_;
  std::shared_ptr<TrayHandlers> handlers_;
};

// The XEmbed tray icon of GTK, for desktops without a StatusNotifierWatcher. It has a tooltip and
// reports clicks and double clicks, but no pointer enter, move or leave, and nothing to show a
// title beside the icon, so the title is only kept. Its one GtkMenu lives as long as the icon and
// is changed in place, so that a menu on screen stays there.
class StatusIconTray final : public detail::NativeTray {
 public:
  // Shared between the tray and the icon's press handler, so that a press still being handled can
  // read it after the tray is gone.
  struct State {
    std::shared_ptr<TrayHandlers> handlers;
    bool menu_on_left_click = true;
    GtkWidget* menu = nullptr;
  };

  // Takes over the caller's reference to `icon`. `state` must already hold its menu and handlers,
  // since `target_` copies both here.
  StatusIconTray(GtkStatusIcon* icon, std::shared_ptr<State> state)
      : icon_(icon), state_(std::move(state)), target_(state_->menu, state_->handlers) {}
  ~StatusIconTray() override {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon_);
    // The mirror is emptied while the menu still exists, because its target works on that menu.
    mirror_.clear(target_);
    gtk_widget_destroy(state_->menu);
    g_object_unref(state_->menu);
    // Tells a press handler that is still running, and holds its own share of the state, that
    // there is no menu left to open.
    state_->menu = nullptr;
  }
  StatusIconTray(const StatusIconTray&) = delete;
  StatusIconTray& operator=(const StatusIconTray&) = delete;

  std::expected<void, std::string> set_menu(Menu menu) override {
    mirror_.apply(menu, target_);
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

  // The icon and menu are handed out without an added reference, so they are valid only while this
  // tray lives.
  TrayParts parts() override {
    TrayParts parts;
    parts.backend = TrayBackend::StatusIcon;
    parts.native = G_OBJECT(icon_);
    parts.menu = state_->menu;
    parts.tooltip = tooltip_;
    parts.title = title_;
    return parts;
  }

  // Reports a press to the icon handler first and opens the menu second, so a menu changed by the
  // handler is shown in its new form. Buttons other than the three return FALSE and are left to
  // other handlers.
  static gboolean on_button_press(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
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
    // GDK sends a plain press for each half of a double click and then the double press, so one
    // double click arrives as Click, Click, DoubleClick.
    if (event->type == GDK_BUTTON_PRESS) kind = TrayIconEvent::Kind::Click;
    if (event->type == GDK_2BUTTON_PRESS) kind = TrayIconEvent::Kind::DoubleClick;
    // A triple press, for example, has no kind here: it is swallowed without a report.
    if (!kind) return TRUE;

    // Hold our own share: the handler may drop the tray, and with it this state.
    std::shared_ptr<State> keep = *static_cast<std::shared_ptr<State>*>(data);
    keep->handlers->icon(TrayIconEvent{*kind, keep->handlers->id, button});
    // Only single clicks open the menu: the right button in every case, the left one if
    // `menu_on_left_click` is set, the middle one never.
    bool opens_menu = *kind == TrayIconEvent::Kind::Click &&
                      (*button == MouseButton::Right ||
                       (*button == MouseButton::Left && keep->menu_on_left_click));
    // The menu is null here if the handler has just dropped the tray.
    if (opens_menu && keep->menu != nullptr) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_menu_popup(GTK_MENU(keep->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                     event->button, event->time);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    return TRUE;
  }

 private:
  GtkStatusIcon* icon_;
  // Must stay declared before `target_`, whose initializer reads it; members are initialized in
  // declaration order.
  std::shared_ptr<State> state_;
  GtkMenuTarget target_;
  detail::MenuMirror<GtkWidget*> mirror_;
  std::string tooltip_;
  std::optional<std::string> title_;
};

}  // namespace

namespace detail {

std::expected<std::shared_ptr<NativeTray>, std::string> make_status_icon(
    const TrayConfig& config, std::shared_ptr<TrayHandlers> handlers) {
  // A null pixbuf ends the attempt before any icon, menu or signal exists, so there is nothing to
  // undo.
  GdkPixbuf* pixbuf = new_pixbuf(config.icon);
  if (pixbuf == nullptr) {
    return std::unexpected(std::string("the tray icon image is not a whole RGBA picture"));
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(pixbuf);
  auto state = std::make_shared<StatusIconTray::State>();
  state->handlers = std::move(handlers);
  state->menu_on_left_click = config.menu_on_left_click;
  state->menu = gtk_menu_new();
  // This reference keeps the menu object valid through `gtk_widget_destroy`; the tray's destructor
  // gives it back last.
  g_object_ref_sink(state->menu);
  // The handler gets a heap-allocated `shared_ptr` as its data, so the signal connection holds its
  // own share of the state. The closure's notifier deletes it once the connection is gone.
  g_signal_connect_data(
      icon, "button-press-event", G_CALLBACK(StatusIconTray::on_button_press),
      new std::shared_ptr<StatusIconTray::State>(state),
      [](gpointer data, GClosure*) {
        delete static_cast<std::shared_ptr<StatusIconTray::State>*>(data);
      },
      GConnectFlags{});
  // From here the tray owns the icon. The two setters below report no errors in this class, so
  // their results are dropped.
  auto tray = std::make_shared<StatusIconTray>(icon, state);
  (void)tray->set_menu(config.menu);
  (void)tray->set_tooltip(config.tooltip);
  return tray;
}

}  // namespace detail

// Asks the bus daemon whether the watcher's name has an owner, and blocks until it answers. Any
// failure is logged and counts as no watcher, which leads `make_tray` to the status icon.
bool status_notifier_watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    log::info(kTrayTarget, "tray: no session bus: {}", detail::take_message(error));
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  // Drops only our reference to the shared session connection; it doesn't close it.
  g_object_unref(bus);
  if (reply == nullptr) {
    log::info(kTrayTarget, "tray: couldn't ask for a StatusNotifierWatcher: {}",
              detail::take_message(error));
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

// Builds the tray with the given backend and no fallback.
std::expected<std::shared_ptr<Tray>, std::string> make_tray_with(TrayBackend backend,
                                                                 TrayConfig config, App app) {
  // Only the two callbacks are moved out of `config`; the id is copied, and the icon, tooltip and
  // menu are still there for the backend to read below.
  auto handlers = std::make_shared<detail::TrayHandlers>(detail::TrayHandlers{
      std::move(app), config.id, std::move(config.on_menu), std::move(config.on_icon)});
  auto made = backend == TrayBackend::StatusNotifierItem
                  ? detail::make_status_notifier_item(config, std::move(handlers))
                  : detail::make_status_icon(config, std::move(handlers));
  if (!made) return std::unexpected(made.error());
  return std::shared_ptr<Tray>(std::move(*made));
}

std::expected<std::shared_ptr<Tray>, std::string> make_tray(TrayConfig config, App app) {
  if (status_notifier_watcher_present()) {
    // Passes copies, because a failed attempt would otherwise have used up the callbacks and the
    // app handle that the status icon needs below.
    auto item = make_tray_with(TrayBackend::StatusNotifierItem, config, app);
    if (item) return item;
    log::warn(kTrayTarget, "tray: couldn't publish a StatusNotifierItem ({}); using a status icon",
              item.error());
  } else {
    log::info(kTrayTarget,
              "tray: no StatusNotifierWatcher on the session bus; using a status icon");
  }
  return make_tray_with(TrayBackend::StatusIcon, std::move(config), std::move(app));
}

// The tray must be one of the native backends: for any other `Tray` the reference cast throws
// `std::bad_cast`.
TrayParts tray_parts(Tray& tray) {
  return dynamic_cast<detail::NativeTray&>(tray).parts();
}

}  // namespace dira::shell
