// Runs under a display and a private session bus of its own (tests/harness/display.sh). With a
// StatusNotifierWatcher of the test's own on the bus, the indicator's item is read back over
// D-Bus, the way a desktop's tray reads it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>

#include "shell/bus_kit.hpp"
#include "shell/services.hpp"
#include "shell/tray_backends.hpp"

namespace dira::shell {
namespace {

using testing::run_main_until;
using testing::while_main_runs;

using testing::FakeWatcher;
using testing::ItemAddress;

// A method call on an object of the item's connection, made while GTK's loop serves it: the
// reply, or null when the call failed.
GVariant* call_item(const ItemAddress& item, const std::string& path, const char* interface,
                    const char* method, GVariant* parameters, const GVariantType* reply_type) {
  g_variant_ref_sink(parameters);
  GVariant* reply = while_main_runs([&]() -> GVariant* {
    GDBusConnection* bus = testing::connect_session_bus();
    if (bus == nullptr) return nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, item.bus_name.c_str(), path.c_str(), interface,
                                              method, parameters, reply_type,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(bus);
    return r;
  });
  g_variant_unref(parameters);
  return reply;
}

// A property of the item, read over the bus.
std::optional<std::string> item_property(const ItemAddress& item, const char* name) {
  GVariant* reply =
      call_item(item, item.path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"));
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(value, nullptr)
                         : g_variant_print(value, FALSE);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

using testing::ExportedItem;

std::string menu_path_of(const ItemAddress& item) {
  auto printed = item_property(item, "Menu").value_or("");  // an object path, printed
  return printed.size() > 2 ? printed.substr(1, printed.size() - 2) : printed;
}

// The menu at `menu` (menu_path_of) as the desktop reads it.
std::vector<ExportedItem> exported_menu(const ItemAddress& item, const std::string& menu) {
  GVariant* reply =
      call_item(item, menu, "com.canonical.dbusmenu", "GetLayout",
                g_variant_new_parsed("(0, -1, @as [])"), G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (reply == nullptr) return {};
  auto items = testing::exported_items(reply);
  g_variant_unref(reply);
  return items;
}

// What a desktop sends when the user clicks an entry of the exported menu.
void click_exported(const ItemAddress& item, const std::string& menu, gint32 id) {
  GVariant* reply =
      call_item(item, menu, "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U), nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

// A 2 by 2 picture with four different pixels, so that a flipped or swapped image shows.
Image test_icon() {
  return Image{.width = 2,
               .height = 2,
               .rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 0}};
}

const Menu kMenu{
    MenuItem{.id = "header", .label = "Linked as Ada_Lovelace", .enabled = false},
    Separator{},
    MenuItem{.id = "open_printers", .label = "Open Printers page", .enabled = true},
    CheckItem{.id = "start_at_login", .label = "Start at login", .enabled = true, .checked = true},
    Separator{},
    MenuItem{.id = "quit", .label = "Quit Tillerform Dira", .enabled = true},
};

struct Clicks {
  std::vector<std::string> menu;
  std::vector<TrayIconEvent> icon;
};

TrayConfig config_for(Clicks& clicks, Menu menu = kMenu) {
  return TrayConfig{
      .id = "main",
      .icon = test_icon(),
      .tooltip = "Tillerform Dira",
      .menu = std::move(menu),
      .menu_on_left_click = true,
      .on_menu = [&clicks](App&, const std::string& id) { clicks.menu.push_back(id); },
      .on_icon = [&clicks](App&, const TrayIconEvent& e) { clicks.icon.push_back(e); }};
}

std::vector<GtkWidget*> items_of(GtkWidget* menu) {
  std::vector<GtkWidget*> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c != nullptr; c = c->next) items.push_back(GTK_WIDGET(c->data));
  g_list_free(children);
  return items;
}

// The menu as the tray built it, and that activating its items reaches `on_menu` with their ids.
void expect_menu_of_kmenu(Tray& tray, Clicks& clicks) {
  GtkWidget* menu = tray_parts(tray).menu;
  ASSERT_NE(menu, nullptr);
  auto items = items_of(menu);
  ASSERT_EQ(items.size(), kMenu.size());
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[1]));
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[4]));
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[0])), "Linked as Ada_Lovelace");
  EXPECT_FALSE(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(items[0])));
  EXPECT_FALSE(gtk_widget_get_sensitive(items[0]));
  EXPECT_TRUE(gtk_widget_get_sensitive(items[2]));
  ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(items[3]));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[3])));
  EXPECT_TRUE(clicks.menu.empty()) << "building the menu activated " << clicks.menu[0];

  gtk_menu_item_activate(GTK_MENU_ITEM(items[2]));
  gtk_menu_item_activate(GTK_MENU_ITEM(items[3]));
  gtk_menu_item_activate(GTK_MENU_ITEM(items[5]));
  EXPECT_EQ(clicks.menu, (std::vector<std::string>{"open_printers", "start_at_login", "quit"}));
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_F(TrayTest, IndicatorRegistersWithTheWatcherAndShowsIconMenuAndTitle) {
  FakeWatcher watcher;
  Clicks clicks;
  auto tray = make_tray_with(TrayBackend::Indicator, config_for(clicks), App{nullptr});
  ASSERT_TRUE(tray.has_value()) << tray.error();
  ASSERT_TRUE(run_main_until([&] { return watcher.item().has_value(); }))
      << "the item never registered";
  const ItemAddress item = *watcher.item();

  // The icon is a PNG of the image in the theme folder that the item names.
  auto parts = tray_parts(**tray);
  ASSERT_TRUE(parts.icon_folder.has_value());
  EXPECT_EQ(item_property(item, "IconThemePath"), parts.icon_folder->string());
  auto icon_name = item_property(item, "IconName");
  ASSERT_TRUE(icon_name.has_value());
  GdkPixbuf* png =
      gdk_pixbuf_new_from_file((*parts.icon_folder / (*icon_name + ".png")).c_str(), nullptr);
  ASSERT_NE(png, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(png), 2);
  EXPECT_EQ(gdk_pixbuf_get_n_channels(png), 4);
  const guchar* pixels = gdk_pixbuf_get_pixels(png);
  const int stride = gdk_pixbuf_get_rowstride(png);
  EXPECT_EQ(std::vector<guchar>(pixels + 4, pixels + 8), (std::vector<guchar>{0, 255, 0, 255}));
  EXPECT_EQ(std::vector<guchar>(pixels + stride, pixels + stride + 4),
            (std::vector<guchar>{0, 0, 255, 255}));
  g_object_unref(png);

  ASSERT_TRUE((*tray)->set_title("42%").has_value());
  EXPECT_EQ(item_property(item, "XAyatanaLabel"), "42%");
  ASSERT_TRUE((*tray)->set_title(std::nullopt).has_value());
  EXPECT_EQ(item_property(item, "XAyatanaLabel"), "");

  // The indicator has no tooltip to show: it is kept all the same.
  ASSERT_TRUE((*tray)->set_tooltip("Workshop: printing 42%").has_value());
  EXPECT_EQ(tray_parts(**tray).tooltip, "Workshop: printing 42%");

  // The menu as the desktop sees it: labels taken literally (the '_' is not a mnemonic),
  // disabled entries, the check mark, separators; and a click there reaches `on_menu`.
  const std::string menu = menu_path_of(item);
  auto exported = exported_menu(item, menu);
  ASSERT_EQ(exported.size(), kMenu.size());
  EXPECT_EQ(exported[0].label, "Linked as Ada__Lovelace");
  EXPECT_FALSE(exported[0].enabled);
  EXPECT_EQ(exported[1].type, "separator");
  EXPECT_EQ(exported[2].label, "Open Printers page");
  EXPECT_TRUE(exported[2].enabled);
  EXPECT_EQ(exported[3].toggle_state, 1);
  EXPECT_EQ(exported[4].type, "separator");
  click_exported(item, menu, exported[2].id);
  ASSERT_TRUE(run_main_until([&] { return !clicks.menu.empty(); }));
  EXPECT_EQ(clicks.menu, std::vector<std::string>{"open_printers"});

  // A new menu replaces the old one whole.
  ASSERT_TRUE((*tray)->set_menu({MenuItem{.id = "show", .label = "Show window"}}).has_value());
  ASSERT_TRUE(run_main_until([&] { return exported_menu(item, menu).size() == 1; }));
  exported = exported_menu(item, menu);
  EXPECT_EQ(exported[0].label, "Show window");
  click_exported(item, menu, exported[0].id);
  ASSERT_TRUE(run_main_until([&] { return clicks.menu.size() == 2; }));
  EXPECT_EQ(clicks.menu.back(), "show");

  const auto folder = *parts.icon_folder;
  tray->reset();
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the icon folder outlived the tray";
}

TEST_F(TrayTest, IndicatorWorksWithoutAWatcher) {
  Clicks clicks;
  auto tray = make_tray_with(TrayBackend::Indicator, config_for(clicks), App{nullptr});
  ASSERT_TRUE(tray.has_value()) << tray.error();
  EXPECT_TRUE((*tray)->set_title("70%").has_value());
  EXPECT_EQ(tray_parts(**tray).title, "70%");
  EXPECT_TRUE((*tray)->set_menu(kMenu).has_value());
  expect_menu_of_kmenu(**tray, clicks);
}

TEST_F(TrayTest, StatusIconShowsTheTooltipAndReportsClicks) {
  Clicks clicks;
  auto tray = make_tray_with(TrayBackend::StatusIcon, config_for(clicks), App{nullptr});
  ASSERT_TRUE(tray.has_value()) << tray.error();
  auto* icon = reinterpret_cast<GtkStatusIcon*>(tray_parts(**tray).native);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gchar* tooltip = gtk_status_icon_get_tooltip_text(icon);
  EXPECT_STREQ(tooltip, "Tillerform Dira");
  g_free(tooltip);
  ASSERT_TRUE((*tray)->set_tooltip("Workshop: paused").has_value());
  tooltip = gtk_status_icon_get_tooltip_text(icon);
  EXPECT_STREQ(tooltip, "Workshop: paused");
  g_free(tooltip);
  G_GNUC_END_IGNORE_DEPRECATIONS
  EXPECT_TRUE((*tray)->set_title("42%").has_value());

  auto press = [&](GdkEventType type, guint button) {
    GdkEvent* event = gdk_event_new(type);
    event->button.button = button;
    event->button.time = GDK_CURRENT_TIME;
    gboolean handled = FALSE;
    g_signal_emit_by_name(icon, "button-press-event", event, &handled);
    gdk_event_free(event);
    // A menu that the click opened goes again, so that it holds no grab over the next case.
    if (GtkWidget* menu = tray_parts(**tray).menu) gtk_menu_popdown(GTK_MENU(menu));
  };
  press(GDK_BUTTON_PRESS, GDK_BUTTON_PRIMARY);
  press(GDK_2BUTTON_PRESS, GDK_BUTTON_PRIMARY);
  press(GDK_BUTTON_PRESS, GDK_BUTTON_SECONDARY);
  press(GDK_BUTTON_PRESS, GDK_BUTTON_MIDDLE);
  using Kind = TrayIconEvent::Kind;
  ASSERT_EQ(clicks.icon.size(), 4U);
  EXPECT_EQ(clicks.icon[0].kind, Kind::Click);
  EXPECT_EQ(clicks.icon[0].button, MouseButton::Left);
  EXPECT_EQ(clicks.icon[1].kind, Kind::DoubleClick);
  EXPECT_EQ(clicks.icon[1].button, MouseButton::Left);
  EXPECT_EQ(clicks.icon[2].button, MouseButton::Right);
  EXPECT_EQ(clicks.icon[3].button, MouseButton::Middle);
  EXPECT_EQ(clicks.icon[0].id, "main");

  expect_menu_of_kmenu(**tray, clicks);
}

TEST_F(TrayTest, AnImageThatIsNotWholeIsRefused) {
  for (auto backend : {TrayBackend::Indicator, TrayBackend::StatusIcon}) {
    Clicks clicks;
    auto config = config_for(clicks);
    config.icon.rgba.pop_back();
    EXPECT_FALSE(make_tray_with(backend, std::move(config), App{nullptr}).has_value());
  }
}

}  // namespace
}  // namespace dira::shell
