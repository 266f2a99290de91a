// Runs under a display and a private session bus of its own (tests/harness/display.sh). The
// StatusNotifierItem is read back through Debian's status-notifier-watcher by a host of the
// test's own, the way a desktop's panel reads it; the status icon is driven through GTK.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/services.hpp"
#include "shell/tray_backends.hpp"
#include "tests/shell/bus_kit.hpp"
#include "tests/shell/sni_kit.hpp"

namespace dira::shell {
namespace {

using testing::ExportedItem;
using testing::Host;
using testing::run_main_until;
using testing::Watcher;
using testing::while_main_runs;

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

// The menu of a printer at `percent`, as one refresh after another makes it while it prints.
Menu printing_menu(int percent) {
  return Menu{
      MenuItem{.id = "header", .label = "Linked as Ada", .enabled = false},
      Separator{},
      MenuItem{.id = "printer:p1",
               .label = "Workshop: printing " + std::to_string(percent) + "%",
               .enabled = false},
      Separator{},
      MenuItem{.id = "quit", .label = "Quit Tillerform Dira", .enabled = true},
  };
}

struct Clicks {
  std::vector<std::string> menu;
  std::vector<TrayIconEvent> icon;
};

TrayConfig config_for(Clicks& clicks, Menu menu = kMenu) {
  return TrayConfig{
      .id = "main",
      .application_name = "Tillerform Dira",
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

std::vector<gint32> ids_of(const std::vector<ExportedItem>& items) {
  std::vector<gint32> ids;
  for (const auto& item : items) ids.push_back(item.id);
  return ids;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

TEST_F(TrayTest, TheItemShowsItsIconTooltipLabelAndMenuToTheHostAndAnswersIt) {
  Watcher watcher;
  EXPECT_TRUE(status_notifier_watcher_present());
  Host host;
  Clicks clicks;
  auto tray = make_tray_with(TrayBackend::StatusNotifierItem, config_for(clicks), App{nullptr});
  ASSERT_TRUE(tray.has_value()) << tray.error();
  const auto item = while_main_runs([&] { return host.item(); });
  ASSERT_TRUE(item.has_value()) << "the item never registered with the watcher";
  EXPECT_EQ(*item, tray_parts(**tray).bus_name);

  EXPECT_EQ(while_main_runs([&] { return host.string_property(*item, "Title"); }),
            "Tillerform Dira");
  EXPECT_EQ(while_main_runs([&] { return host.string_property(*item, "Id"); }), "tillerform-dira");
  EXPECT_EQ(while_main_runs([&] { return host.string_property(*item, "Status"); }), "Active");
  EXPECT_EQ(while_main_runs([&] { return host.tooltip(*item); }), "Tillerform Dira");
  EXPECT_EQ(while_main_runs([&] { return host.string_property(*item, "XAyatanaLabel"); }), "");

  // The picture in ARGB, row by row from the top, in network byte order.
  auto pixmaps = while_main_runs([&] { return host.pixmaps(*item); });
  ASSERT_EQ(pixmaps.size(), 1U);
  EXPECT_EQ(pixmaps[0].width, 2);
  EXPECT_EQ(pixmaps[0].height, 2);
  EXPECT_EQ(pixmaps[0].argb, (std::vector<guchar>{255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 0,
                                                  255, 255, 255}));

  // The title goes beside the icon as the label that hosts show; the tooltip changes in place.
  ASSERT_TRUE((*tray)->set_title("42%").has_value());
  ASSERT_TRUE((*tray)->set_tooltip("Workshop: printing 42%").has_value());
  EXPECT_EQ(while_main_runs([&] { return host.string_property(*item, "XAyatanaLabel"); }), "42%");
  EXPECT_EQ(while_main_runs([&] { return host.tooltip(*item); }), "Workshop: printing 42%");
  EXPECT_TRUE(run_main_until(
      [&] { return host.signals("XAyatanaNewLabel") == 1 && host.signals("NewToolTip") == 1; }));
  ASSERT_TRUE((*tray)->set_title(std::nullopt).has_value());
  EXPECT_EQ(while_main_runs([&] { return host.string_property(*item, "XAyatanaLabel"); }), "");

  // The menu as the host sees it: labels taken literally (the '_' is not a mnemonic), disabled
  // entries, the check mark, separators; and a click there reaches `on_menu`.
  auto exported = while_main_runs([&] { return host.menu(*item); });
  ASSERT_EQ(exported.size(), kMenu.size());
  EXPECT_EQ(exported[0].label, "Linked as Ada__Lovelace");
  EXPECT_FALSE(exported[0].enabled);
  EXPECT_EQ(exported[1].type, "separator");
  EXPECT_EQ(exported[2].label, "Open Printers page");
  EXPECT_TRUE(exported[2].enabled);
  EXPECT_EQ(exported[3].label, "Start at login");
  EXPECT_EQ(exported[3].toggle_state, 1);
  EXPECT_EQ(exported[4].type, "separator");
  EXPECT_EQ(exported[5].label, "Quit Tillerform Dira");
  for (std::size_t i : {2U, 3U, 5U}) {
    EXPECT_TRUE(while_main_runs([&] { return host.click(*item, exported[i].id); }));
  }
  EXPECT_TRUE(run_main_until([&] { return clicks.menu.size() == 3; }));
  EXPECT_EQ(clicks.menu, (std::vector<std::string>{"open_printers", "start_at_login", "quit"}));

  // The host's activation is the icon's double click; the secondary one the middle button's.
  EXPECT_TRUE(while_main_runs([&] { return host.activate(*item); }));
  EXPECT_TRUE(while_main_runs([&] { return host.activate(*item, "SecondaryActivate"); }));
  EXPECT_TRUE(run_main_until([&] { return clicks.icon.size() == 2; }));
  using Kind = TrayIconEvent::Kind;
  EXPECT_EQ(clicks.icon[0].kind, Kind::DoubleClick);
  EXPECT_EQ(clicks.icon[0].button, MouseButton::Left);
  EXPECT_EQ(clicks.icon[0].id, "main");
  EXPECT_EQ(clicks.icon[1].kind, Kind::DoubleClick);
  EXPECT_EQ(clicks.icon[1].button, MouseButton::Middle);
}

TEST_F(TrayTest, AMenuHeldOpenKeepsItsEntriesAcrossRefreshesAndShowsTheNewLabels) {
  Watcher watcher;
  Host host;
  Clicks clicks;
  auto tray = make_tray_with(TrayBackend::StatusNotifierItem, config_for(clicks, printing_menu(0)),
                             App{nullptr});
  ASSERT_TRUE(tray.has_value()) << tray.error();
  const auto item = while_main_runs([&] { return host.item(); });
  ASSERT_TRUE(item.has_value());
  const auto first = while_main_runs([&] { return host.menu(*item); });
  ASSERT_EQ(first.size(), 5U);
  EXPECT_TRUE(while_main_runs([&] { return host.open_menu(*item); }));

  int layouts = -1;
  for (int percent : {10, 20, 30}) {
    ASSERT_TRUE((*tray)->set_menu(printing_menu(percent)).has_value());
    const std::string label = "Workshop: printing " + std::to_string(percent) + "%";
    ASSERT_TRUE(run_main_until([&] {
      auto now = while_main_runs([&] { return host.menu(*item); });
      return now.size() == 5 && now[2].label == label;
    })) << "the printer's line never read "
        << label;
    EXPECT_EQ(ids_of(while_main_runs([&] { return host.menu(*item); })), ids_of(first));
    // Counted from the first refresh on, when all that the export itself announced is in.
    if (layouts < 0) layouts = host.signals("LayoutUpdated");
  }
  // Only the entries' properties changed: the host never had to lay the shown menu out anew.
  EXPECT_GE(host.signals("ItemsPropertiesUpdated"), 2);
  EXPECT_EQ(host.signals("LayoutUpdated"), layouts);

  // A new entry joins the open menu; the others keep their ids.
  Menu more = printing_menu(40);
  more.insert(more.begin() + 3,
              MenuItem{.id = "printer:p2", .label = "Garage: ready", .enabled = false});
  ASSERT_TRUE((*tray)->set_menu(more).has_value());
  ASSERT_TRUE(run_main_until(
      [&] { return while_main_runs([&] { return host.menu(*item); }).size() == 6; }));
  const auto grown = while_main_runs([&] { return host.menu(*item); });
  EXPECT_EQ(grown[3].label, "Garage: ready");
  for (std::size_t i : {0U, 1U, 2U}) EXPECT_EQ(grown[i].id, first[i].id);
  EXPECT_EQ(grown[4].id, first[3].id);
  EXPECT_EQ(grown[5].id, first[4].id);
}

TEST_F(TrayTest, WithoutAWatcherTheStatusIconIsTaken) {
  EXPECT_FALSE(status_notifier_watcher_present());
  Clicks clicks;
  auto tray = make_tray(config_for(clicks), App{nullptr});
  ASSERT_TRUE(tray.has_value()) << tray.error();
  EXPECT_EQ(tray_parts(**tray).backend, TrayBackend::StatusIcon);
}

TEST_F(TrayTest, WithAWatcherTheItemIsTaken) {
  Watcher watcher;
  Clicks clicks;
  auto tray = make_tray(config_for(clicks), App{nullptr});
  ASSERT_TRUE(tray.has_value()) << tray.error();
  EXPECT_EQ(tray_parts(**tray).backend, TrayBackend::StatusNotifierItem);
}

TEST_F(TrayTest, StatusIconShowsTheTooltipReportsClicksAndKeepsItsOpenMenu) {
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
  EXPECT_EQ(tray_parts(**tray).title, "42%");

  auto press = [&](GdkEventType type, guint button) {
    GdkEvent* event = gdk_event_new(type);
    event->button.button = button;
    event->button.time = GDK_CURRENT_TIME;
    gboolean handled = FALSE;
    g_signal_emit_by_name(icon, "button-press-event", event, &handled);
    gdk_event_free(event);
    // A menu that the click opened goes again, so that it holds no grab over the next case.
    gtk_menu_popdown(GTK_MENU(tray_parts(**tray).menu));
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

  // The menu as built: literal labels, disabled entries, the check mark; building it activated
  // nothing, and activating its items reaches `on_menu` with their ids.
  GtkWidget* menu = tray_parts(**tray).menu;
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
  clicks.menu.clear();

  // The menu takes three refreshes in place: the same widgets with new labels, nothing of it
  // destroyed (which is what takes a menu off the screen), and a changed check mark activates
  // nothing.
  int destroyed = 0;
  for (GtkWidget* widget : items) {
    g_signal_connect_swapped(widget, "destroy", G_CALLBACK(+[](int* count) { ++*count; }),
                             &destroyed);
  }
  g_signal_connect_swapped(menu, "destroy", G_CALLBACK(+[](int* count) { ++*count; }), &destroyed);
  for (int round : {1, 2, 3}) {
    Menu next = kMenu;
    std::get<MenuItem>(next[0]).label = "Linked as Ada " + std::to_string(round);
    std::get<CheckItem>(next[3]).checked = round % 2 == 0;
    ASSERT_TRUE((*tray)->set_menu(next).has_value());
    EXPECT_EQ(tray_parts(**tray).menu, menu);
    EXPECT_EQ(items_of(menu), items);
    EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[0])),
              "Linked as Ada " + std::to_string(round));
    EXPECT_EQ(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[3])), round % 2 == 0);
  }
  EXPECT_EQ(destroyed, 0);
  EXPECT_TRUE(clicks.menu.empty()) << "a refresh activated " << clicks.menu[0];
}

TEST_F(TrayTest, AnImageThatIsNotWholeIsRefused) {
  for (auto backend : {TrayBackend::StatusNotifierItem, TrayBackend::StatusIcon}) {
    Clicks clicks;
    auto config = config_for(clicks);
    config.icon.rgba.pop_back();
    EXPECT_FALSE(make_tray_with(backend, std::move(config), App{nullptr}).has_value());
  }
}

}  // namespace
}  // namespace dira::shell
