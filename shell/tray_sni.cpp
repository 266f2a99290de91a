// The tray icon as a StatusNotifierItem of our own on the session bus, with its menu exported as
// com.canonical.dbusmenu by libdbusmenu-glib. The desktop's tray host reads the icon, tooltip and
// label from our properties, calls Activate on a click, and shows the menu from the exported
// items, which are changed in place so that a menu on screen stays open across refreshes.
#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "shell/glib_util.hpp"
#include "shell/menu_sync.hpp"
#include "shell/tray_detail.hpp"

namespace dira::shell::detail {
namespace {

// Publishes one tray icon by answering D-Bus calls rather than drawing anything. The factory at
// the end checks the icon, connects to the session bus and builds the item, whose publish step
// exports the object and menu, takes a bus name and starts watching for a watcher. After that,
// data leaves in two ways: property reads answered from cached fields, and signals that tell hosts
// a field has changed. Clicks and menu choices come back through static C callbacks into the
// shared TrayHandlers. The destructor undoes whatever publish managed to set up, so a
// half-published item can simply be dropped.
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// GDBus dispatches on this description, so it has to agree with the code below: a property added
// here needs a branch of the same type in on_get_property, and a method needs an answer in
// on_method.
constexpr char kItemXml[] =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<property name='XAyatanaLabel' type='s' access='read'/>"
    "<property name='XAyatanaLabelGuide' type='s' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/>"
    "<signal name='NewIcon'/>"
    "<signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/>"
    "<signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "<signal name='XAyatanaNewLabel'><arg name='label' type='s'/>"
    "<arg name='guide' type='s'/></signal>"
    "</interface></node>";

// The item's icon in the form the protocol carries it: width, height and ARGB32 pixels in
// network byte order.
GVariant* pixmaps_of(const Image& image) {
  // The result is a one-element array holding the picture at its own size; scaling is left to the
  // host. The caller gets a full reference, not a floating one, and must unref it.
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  std::vector<guchar> argb;
  argb.reserve(image.rgba.size());
  // Moves alpha from the end of a pixel to its front: the RGBA bytes 10, 20, 30, 255 become 255,
  // 10, 20, 30. Working on single bytes gives network order on a machine of either endianness. The
  // bound i + 3 keeps the loop from reading past an incomplete last pixel.
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    argb.push_back(image.rgba[i + 3]);
    argb.push_back(image.rgba[i]);
    argb.push_back(image.rgba[i + 1]);
    argb.push_back(image.rgba[i + 2]);
  }
  // The array copies the bytes, so argb may go out of scope while the variant lives on.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  g_variant_builder_add(&pixmaps, "(ii@ay)", image.width, image.height, bytes);
  return g_variant_ref_sink(g_variant_builder_end(&pixmaps));
}

GVariant* no_pixmaps() {
  // An empty array has no element to take a type from, so the element type is given explicitly.
  // The result is floating and is consumed by whoever takes it.
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// dbusmenu labels mark mnemonics with '_'; ours are literal text, so each one is doubled.
std::string literal_label(const std::string& label) {
  // For example, "my_file" becomes "my__file", which the host shows as "my_file" with no
  // underlined letter. Doubling by bytes does not split a UTF-8 character, since '_' is ASCII and
  // cannot occur inside a multi-byte sequence.
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return valid_utf8(out);
}

// An id fit for the item's Id property: the application's name in lower case, words joined by
// '-' ("tillerform-dira").
std::string item_id(const std::string& name) {
  // Everything outside ASCII letters and digits counts as a separator, bytes of accented letters
  // included. A run of separators gives one '-', and none is kept at either end: " My App (2)"
  // becomes "my-app-2". A name with nothing usable in it falls back to "tray".
  std::string id;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      id.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id.push_back(c);
    } else if (!id.empty() && id.back() != '-') {
      id.push_back('-');
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id.empty() ? std::string("tray") : id;
}

// What a menu item's signal connection carries. It shares the handlers instead of pointing at the
// tray, so it holds no pointer that could outlive the tray.
struct ItemData {
  std::shared_ptr<TrayHandlers> handlers;
  std::string id;
};

void on_item_activated(DbusmenuMenuitem*, guint /*timestamp*/, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  // The handler may change the menu, and this item with it.
  auto handlers = item->handlers;
  // The id is copied into a temporary that lives until the call returns, so the handler's
  // reference to it does not depend on the item's own data.
  handlers->menu(std::string(item->id));
}

// The exported dbusmenu items below the root as a target of the menu mirror.
class DbusmenuTarget final : public MenuTarget<DbusmenuMenuitem*> {
 public:
  // The root is borrowed: whoever builds the target must keep the root alive for as long as the
  // target is used.
  DbusmenuTarget(DbusmenuMenuitem* root, std::shared_ptr<TrayHandlers> handlers)
      : root_(root), handlers_(std::move(handlers)) {}

  // Returns an item with one reference, which insert later drops. A separator gets just its type:
  // it has no label to update and no activation to connect.
  DbusmenuMenuitem* create(const MenuEntry& entry) override {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (std::holds_alternative<Separator>(entry)) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
      return item;
    }
    // The id is fixed in the signal connection here, and update does not change it. An item reused
    // for an entry with another id would go on reporting the old one, and one reused for another
    // kind would keep its old toggle type.
    const std::string& id = std::holds_alternative<MenuItem>(entry) ? std::get<MenuItem>(entry).id
                                                                    : std::get<CheckItem>(entry).id;
    if (std::holds_alternative<CheckItem>(entry)) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                     DBUSMENU_MENUITEM_TOGGLE_CHECK);
    }
    update(item, entry);
    // The connection owns the ItemData: the destroy callback deletes it when GLib frees the
    // closure.
    g_signal_connect_data(
        item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
        new ItemData{handlers_, id},
        [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags{});
    return item;
  }

  // Sets what can change while an item stays in the menu: label, enabled state and, for a check
  // item, the tick. A separator matches neither branch and is left as it is.
  void update(DbusmenuMenuitem* item, const MenuEntry& entry) override {
    if (const auto* plain = std::get_if<MenuItem>(&entry)) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                     literal_label(plain->label).c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, plain->enabled);
    } else if (const auto* check = std::get_if<CheckItem>(&entry)) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                     literal_label(check->label).c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, check->enabled);
      dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         check->checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                        : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
  }

  void insert(DbusmenuMenuitem* item, std::size_t position) override {
    // The root takes its own reference; the one from `create` is ours to drop.
    dbusmenu_menuitem_child_add_position(root_, item, static_cast<guint>(position));
    // From here on the item is kept alive by the root, so remove needs no unref of its own.
    g_object_unref(item);
  }
  void move(DbusmenuMenuitem* item, std::size_t position) override {
    dbusmenu_menuitem_child_reorder(root_, item, static_cast<guint>(position));
  }
  void remove(DbusmenuMenuitem* item) override { dbusmenu_menuitem_child_delete(root_, item); }

 private:
  DbusmenuMenuitem* root_;
  std::shared_ptr<TrayHandlers> handlers_;
};

// Gives two icons in one process different bus names, as the process id alone would not tell them
// apart.
std::atomic<unsigned> next_item_number{1};

// One published icon. It takes over the caller's reference to the bus connection and releases it
// in the destructor. Construction only fills fields; nothing is visible on the bus until publish.
// The handlers are copied into handlers_ first and moved into target_ last, which follows the
// order of the field declarations. In process 4242 the first item's name is
// org.kde.StatusNotifierItem-4242-1.
class StatusNotifierItem final : public NativeTray {
 public:
  StatusNotifierItem(GDBusConnection* bus, const TrayConfig& config,
                     std::shared_ptr<TrayHandlers> handlers)
      : bus_(bus),
        handlers_(handlers),
        name_(fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), next_item_number++)),
        id_(item_id(config.application_name)),
        title_text_(valid_utf8(config.application_name)),
        tooltip_(valid_utf8(config.tooltip)),
        pixmaps_(pixmaps_of(config.icon)),
        root_(dbusmenu_menuitem_new()),
        target_(root_, std::move(handlers)) {}

  ~StatusNotifierItem() override {
    // The watch and the object registration both hold a raw pointer to this item, so they end
    // before the fields they read are released. A zero id means publish did not get that far.
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    // The connection is shared by the process and may stay open after this item, so the name would
    // stay taken if it were not released. The call has no callback, so nothing refers to the item
    // once it is gone.
    if (owned_) {
      g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ReleaseName",
                             g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                             -1, nullptr, nullptr, nullptr);
    }
    // Clearing removes the items through target_, which works on root_, so it has to come before
    // the root is released.
    mirror_.clear(target_);
    if (server_ != nullptr) g_object_unref(server_);
    g_object_unref(root_);
    g_variant_unref(pixmaps_);
    g_object_unref(bus_);
  }
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Exports the item and its menu, takes the item's bus name, and registers with the watcher now
  // and whenever a watcher comes (again), as when the desktop's panel restarts.
  std::expected<void, std::string> publish(const Menu& menu) {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (node == nullptr) return std::unexpected(take_message(error));
    // There is no setter because kItemXml declares the properties read-only. The callbacks get
    // this item as their data pointer.
    static const GDBusInterfaceVTable vtable = {on_method, on_get_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(bus_, kItemPath, node->interfaces[0], &vtable,
                                                      this, nullptr, &error);
    // The registration holds its own reference to the interface description, so the node can go at
    // once, whether registering worked or not.
    g_dbus_node_info_unref(node);
    if (registration_ == 0) return std::unexpected(take_message(error));

    // The menu is filled and served before the name is taken and the watcher told, so a host that
    // reacts at once finds a complete item.
    mirror_.apply(menu, target_);
    // libdbusmenu exports on the process's shared session connection, the same one as ours, so
    // that the menu is found under the item's bus name.
    server_ = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(server_, root_);

    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 4U /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) return std::unexpected(take_message(error));
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // Reply 1 means this connection is now the name's primary owner; other replies count as
    // failure. owned_ is set only after that, so the destructor does not release a name it never
    // got.
    if (answer != 1U) return std::unexpected(fmt::format("couldn't own the bus name {}", name_));
    owned_ = true;

    // Comes last because the callback announces name_, which must already be owned and have the
    // item behind it.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            on_watcher_appeared, nullptr, this, nullptr);
    return {};
  }

  // The root object stays the same, so the menu server needs no new root; the mirror changes the
  // items below it.
  std::expected<void, std::string> set_menu(Menu menu) override {
    mirror_.apply(menu, target_);
    return {};
  }

  // Sets the text beside the icon, not the Title property, which stays the application's name.
  // title_ keeps the caller's value for parts(), while label_ is the cleaned text sent on the bus.
  // No title and an empty title both give an empty label, so going from one to the other changes
  // title_ but sends no signal.
  std::expected<void, std::string> set_title(std::optional<std::string> title) override {
    std::string label = valid_utf8(title.value_or(""));
    title_ = std::move(title);
    if (label == label_) return {};
    label_ = std::move(label);
    emit("XAyatanaNewLabel", g_variant_new("(ss)", label_.c_str(), ""));
    return {};
  }

  std::expected<void, std::string> set_tooltip(std::string tooltip) override {
    tooltip = valid_utf8(tooltip);
    // The comparison uses the cleaned text, as that is what tooltip_ holds. NewToolTip carries no
    // text and hosts read the property in answer, so the field is stored before the signal goes
    // out.
    if (tooltip == tooltip_) return {};
    tooltip_ = std::move(tooltip);
    emit("NewToolTip", nullptr);
    return {};
  }

  TrayParts parts() override {
    TrayParts parts;
    parts.backend = TrayBackend::StatusNotifierItem;
    parts.bus_name = name_;
    parts.object_path = kItemPath;
    parts.menu_path = kMenuPath;
    parts.tooltip = tooltip_;
    parts.title = title_;
    return parts;
  }

 private:
  // With no destination the signal is broadcast. The call consumes floating parameters, and its
  // result is not looked at, so the setters report success even if sending fails.
  void emit(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, parameters,
                                  nullptr);
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner,
                                  gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // The call goes to the owner's unique name, so it reaches the very watcher that appeared, even
    // if the well-known name changes hands meanwhile.
    g_dbus_connection_call(bus, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->name_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered, nullptr);
  }

  // Gets no pointer to the item, because the reply may arrive after the item has been destroyed. A
  // refusal is only logged: the item stays exported and registers again when a watcher next
  // appears.
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply == nullptr) {
      log::warn(kTrayTarget, "tray: the StatusNotifierWatcher refused the item: {}",
                take_message(error));
      return;
    }
    g_variant_unref(reply);
  }

  // A host's activation is the user's primary action on the icon (a click or a double click, as
  // the host has it); it stands for what a double click is on the status icon. The secondary
  // activation is the middle button's.
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    std::string_view name = method;
    // Answers before the handler runs, so the host does not wait for it and the invocation is
    // finished even if the handler drops the tray. ContextMenu and Scroll get the same empty reply
    // and go no further.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    std::optional<MouseButton> button;
    if (name == "Activate") button = MouseButton::Left;
    if (name == "SecondaryActivate") button = MouseButton::Middle;
    if (!button) return;
    // This copy keeps the handlers, and the id read from them, alive if the handler drops the
    // tray; self is not used after this line.
    auto handlers = self->handlers_;
    handlers->icon(TrayIconEvent{TrayIconEvent::Kind::DoubleClick, handlers->id, button});
  }

  // GDBus takes over the returned value, floating or not. A null return must come with error set,
  // as the last branch does.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->id_.c_str());
    if (name == "Title") return g_variant_new_string(self->title_text_.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    // The picture is built once and shared, so a read hands out an extra reference and the item
    // keeps its own.
    if (name == "IconPixmap") return g_variant_ref(self->pixmaps_);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
        name == "AttentionIconName" || name == "AttentionMovieName" ||
        name == "XAyatanaLabelGuide") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      // The four parts are icon name, icon pictures, title and body text; the tooltip goes in as
      // the title and the body stays empty. The '@' passes the ready-made array, whose floating
      // reference the tuple consumes.
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), self->tooltip_.c_str(), "");
    }
    // The item answers Activate itself, so hosts keep the menu for the other button.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    if (name == "XAyatanaLabel") return g_variant_new_string(self->label_.c_str());
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  GDBusConnection* bus_;
  std::shared_ptr<TrayHandlers> handlers_;
  std::string name_;
  std::string id_;
  std::string title_text_;
  std::string tooltip_;
  std::string label_;
  std::optional<std::string> title_;
  GVariant* pixmaps_;
  // Has to be declared before target_, which is constructed from it.
  DbusmenuMenuitem* root_;
  DbusmenuServer* server_ = nullptr;
  DbusmenuTarget target_;
  MenuMirror<DbusmenuMenuitem*> mirror_;
  guint registration_ = 0;
  guint watch_ = 0;
  bool owned_ = false;
};

}  // namespace

std::expected<std::shared_ptr<NativeTray>, std::string> make_status_notifier_item(
    const TrayConfig& config, std::shared_ptr<TrayHandlers> handlers) {
  // pixmaps_of relies on this check. A 22 by 22 icon needs exactly 22 * 22 * 4 = 1936 bytes. The
  // signs are tested first because a negative size would turn into a huge number in the unsigned
  // product, and the cast on the width makes the whole product std::size_t, not int.
  if (config.icon.width <= 0 || config.icon.height <= 0 ||
      config.icon.rgba.size() !=
          static_cast<std::size_t>(config.icon.width) * config.icon.height * 4) {
    return std::unexpected(std::string("the tray icon image is not a whole RGBA picture"));
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return std::unexpected("no session bus: " + take_message(error));
  // The shared connection otherwise ends the process when the bus goes away; the program goes on
  // without a tray then, as it does with the other desktop services.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // The item now owns the reference that g_bus_get_sync returned, so there is no unref here on
  // either path.
  auto item = std::make_shared<StatusNotifierItem>(bus, config, std::move(handlers));
  if (auto published = item->publish(config.menu); !published) {
    // Returning drops the last reference to the item, and its destructor takes back the steps that
    // publish had completed.
    return std::unexpected("tray: " + published.error());
  }
  return item;
}

}  // namespace dira::shell::detail
