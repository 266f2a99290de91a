// The program's tray as a desktop's panel meets it: the program's own set-up in this process,
// linked to the fake service, on a display and session bus of its own with Debian's
// status-notifier-watcher, inside a private network namespace (tests/harness/netns.sh) since a
// linked computer looks for printers on the network. A host of the test's own reads the item and
// clicks through the menu while the program's main loop runs on the test's main thread.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config.hpp"
#include "app/src/emitter.hpp"
#include "app/src/run.hpp"
#include "app/src/setup.hpp"
#include "app/src/tray.hpp"
#include "dira-core/src/lifecycle.hpp"
#include "platform/log/capture.hpp"
#include "shell/core.hpp"
#include "tests/app/program_kit.hpp"
#include "tests/fakes/service.hpp"
#include "tests/shell/page_kit.hpp"
#include "tests/shell/sni_kit.hpp"

namespace dira::app {
namespace {

using namespace std::chrono_literals;
using shell::testing::ExportedItem;
using shell::testing::Host;
using testing::eventually;
using testing::Profile;

// Runs `f` on the main thread and gives its result to the calling thread.
template <class F>
auto on_main(F f) {
  using Result = decltype(f());
  auto done = std::make_shared<std::promise<Result>>();
  auto result = done->get_future();
  shell::post_to_main([done, f] { done->set_value(f()); });
  return result.get();
}

// "label" for items, "-" for separators, with a "[x]"/"[ ]" mark for check items and a "(off)"
// for disabled ones: the menu as a person reads it.
std::vector<std::string> read_menu(const std::vector<ExportedItem>& items) {
  std::vector<std::string> lines;
  for (const auto& item : items) {
    if (item.type == "separator") {
      lines.emplace_back("-");
      continue;
    }
    std::string line;
    if (item.toggle_state) line += *item.toggle_state == 1 ? "[x] " : "[ ] ";
    line += item.label;
    if (!item.enabled) line += " (off)";
    lines.push_back(line);
  }
  return lines;
}

std::optional<gint32> id_of(const std::vector<ExportedItem>& items, const std::string& label) {
  for (const auto& item : items) {
    if (item.label == label) return item.id;
  }
  return std::nullopt;
}

core::PrinterView printing(std::string id, std::string name, std::optional<double> progress) {
  core::PrinterView view;
  view.id = std::move(id);
  view.name = std::move(name);
  view.kind = core::PrinterKind::Moonraker;
  view.state = core::PrinterState::Printing;
  view.progress = progress;
  return view;
}

constexpr std::string_view kIndex = "<!doctype html><html><body>tray test</body></html>";

class TrayActions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DIRA_TEST_NETNS") == nullptr) {
      GTEST_SKIP() << "needs tests/harness/netns.sh: a linked computer searches the network";
    }
    service.issue_token("token-1");
    profile.apply(service.base_url());
    profile.link(service.base_url(), "token-1");
  }

  // Runs the program until the tray's quit, with `drive` acting as the panel on a thread of its
  // own; gives the exit code.
  int run_program(const std::function<void(shell::App&, const std::string& item)>& drive) {
    shell::Builder builder;
    configure(builder, true);
    // A discovery pass of a second, so that the passes the test asks for end soon.
    builder.setup([](shell::App& app) { return setup(app, true, 1s); });
    static char name[] = "tillerform-dira";
    static char* argv[] = {name, nullptr};
    auto page = std::make_unique<shell::testing::FixedAssets>(
        shell::testing::FixedAssets::Files{{"/index.html", std::string(kIndex)}});
    auto built = builder.build(app_context(std::move(page)), 1, argv);
    EXPECT_TRUE(built) << built.error();
    if (!built) return -1;
    shell::App app = *built;
    std::thread panel([&] {
      auto item = host.item();
      if (!item) {
        ADD_FAILURE() << "the program's item never registered";
        app.exit(1);
        return;
      }
      drive(app, *item);
      // A drive that stopped before the tray's quit still ends the loop.
      app.exit(1);
    });
    const int code = shell::detail::run_loop(app, handle_run_event);
    panel.join();
    if (auto agent = agent_of(app)) core::stop_agent(agent);
    app.runtime().stop();
    return code;
  }

  std::vector<ExportedItem> menu(const std::string& item) { return host.menu(item); }

  // Clicks the entry with this label; false when the menu has none.
  bool click(const std::string& item, const std::string& label) {
    auto id = id_of(menu(item), label);
    return id && host.click(item, *id);
  }

  static bool window_shown(shell::App& app) {
    return on_main([app] { return main_window(app)->is_visible(); });
  }
  static void hide_window(shell::App& app) {
    on_main([app] {
      hide_main_window(app);
      return true;
    });
  }

  fakes::FakeService service;
  Profile profile;
  shell::testing::Watcher watcher;
  Host host;
};

TEST_F(TrayActions, TheMenuShowsTheStateAndEachItemReachesItsAction) {
  const auto autostart =
      testing::fs::path(std::getenv("HOME")) / ".config" / "autostart" / "Tillerform Dira.desktop";
  const int code = run_program([&](shell::App& app, const std::string& item) {
    auto agent = agent_of(app);
    ASSERT_TRUE(agent);
    // Linked and online, the first search done, launch at login turned on by default: from here
    // on the agent publishes nothing by itself.
    const std::vector<std::string> linked{"Linked as Ada (off)",     "-",
                                          "No printers yet (off)",   "-",
                                          "Open Printers page",      "Add a printer\u2026",
                                          "Look for printers again", "-",
                                          "[x] Start at login",      "Show window",
                                          "Unlink this computer",    "-",
                                          "Quit Tillerform Dira"};
    EXPECT_TRUE(eventually([&] {
      auto s = core::current_state(*agent);
      return s.scanned_once && !s.scanning && read_menu(menu(item)) == linked;
    })) << ::testing::PrintToString(read_menu(menu(item)));
    EXPECT_EQ(host.string_property(item, "Title"), "Tillerform Dira");
    EXPECT_EQ(host.tooltip(item), "Tillerform Dira");
    EXPECT_EQ(host.string_property(item, "XAyatanaLabel"), "");
    ASSERT_EQ(host.pixmaps(item).size(), 1U);
    EXPECT_EQ(host.pixmaps(item)[0].width, 32);

    // The panel's activation shows the window; so does "Show window".
    EXPECT_FALSE(window_shown(app));
    EXPECT_TRUE(host.activate(item));
    EXPECT_TRUE(eventually([&] { return window_shown(app); }));
    hide_window(app);
    EXPECT_TRUE(click(item, "Show window"));
    EXPECT_TRUE(eventually([&] { return window_shown(app); }));

    // Three refreshes while the menu is open: its entries stay, with their new labels, and the
    // title and tooltip follow the prints.
    EXPECT_TRUE(host.open_menu(item));
    const auto before = menu(item);
    struct Refresh {
      std::vector<core::PrinterView> printers;
      std::string line;  // the first printer's line in the menu
      std::string title;
      std::string tooltip;
    };
    const Refresh refreshes[] = {
        {{printing("p1", "Workshop", 0.005)},
         "Workshop: printing 1%",
         "1%",
         "Workshop: printing 1%"},
        {{printing("p1", "Workshop", 0.30), printing("p2", "Garage", 0.70)},
         "Workshop: printing 30%",
         "70%",
         "Workshop: printing 30%"},
        {{printing("p1", "Workshop", std::nullopt)},
         "Workshop: printing",
         "",
         "Workshop: printing"},
    };
    std::optional<gint32> line_id;
    for (const auto& refresh : refreshes) {
      auto snapshot = core::current_state(*agent);
      snapshot.printers = refresh.printers;
      on_main([app, snapshot] {
        refresh_tray(app, snapshot);
        return true;
      });
      const auto now = menu(item);
      ASSERT_GE(now.size(), 3U);
      EXPECT_EQ(now[2].label, refresh.line);
      // The header and the printer's line are the entries the host shows, changed in place.
      EXPECT_EQ(now[0].id, before[0].id);
      if (line_id) {
        EXPECT_EQ(now[2].id, *line_id) << refresh.line;
      }
      line_id = now[2].id;
      EXPECT_EQ(now.back().id, before.back().id);
      EXPECT_EQ(host.string_property(item, "XAyatanaLabel"), refresh.title);
      EXPECT_EQ(host.tooltip(item), refresh.tooltip);
    }
    on_main([app, agent] {
      refresh_tray(app, core::current_state(*agent));
      return true;
    });
    EXPECT_EQ(host.tooltip(item), "Tillerform Dira");
    EXPECT_EQ(host.string_property(item, "XAyatanaLabel"), "");

    // Start at login: off, recorded, and the mark follows; then on again.
    ASSERT_TRUE(testing::fs::exists(autostart));
    EXPECT_TRUE(click(item, "Start at login"));
    EXPECT_TRUE(eventually([&] { return !testing::fs::exists(autostart); }));
    EXPECT_TRUE(eventually([&] { return menu(item)[8].toggle_state == 0; }));
    EXPECT_NE(
        testing::read_file(profile.config_json(service.base_url())).find("\"startAtLogin\": false"),
        std::string::npos);
    EXPECT_TRUE(click(item, "Start at login"));
    EXPECT_TRUE(eventually([&] { return testing::fs::exists(autostart); }));
    EXPECT_TRUE(eventually([&] { return menu(item)[8].toggle_state == 1; }));

    // Look for printers again: a new search, during which the item is off.
    EXPECT_TRUE(click(item, "Look for printers again"));
    EXPECT_TRUE(eventually([&] { return core::current_state(*agent).scanning; }));
    EXPECT_TRUE(eventually([&] { return !core::current_state(*agent).scanning; }));

    // The printers page, from both of its items.
    EXPECT_TRUE(click(item, "Open Printers page"));
    EXPECT_TRUE(click(item, "Add a printer\u2026"));
    const std::string page = service.base_url() + "/dashboard/printers\n";
    EXPECT_TRUE(eventually([&] { return profile.opened() == page + page; })) << profile.opened();

    // An update that waits is offered above "Start at login"; installing it here fails (this
    // build has no package kind), which puts it back.
    {
      log::ScopedCapture capture;
      auto pending = app.state<PendingUpdate>();
      {
        std::lock_guard lock(pending->mutex);
        pending->content = DownloadedUpdate{shell::Update{"0.2.0", "0.1.2", "u", "s", {}}, {1}};
      }
      schedule_tray_refresh(app);
      EXPECT_TRUE(
          eventually([&] { return id_of(menu(item), "Install update 0.2.0").has_value(); }));
      EXPECT_EQ(read_menu(menu(item))[8], "Install update 0.2.0");
      EXPECT_TRUE(click(item, "Install update 0.2.0"));
      EXPECT_TRUE(eventually([&] {
        for (const auto& r : capture.records()) {
          if (r.level == log::Level::warn && r.message.starts_with("update install: ")) return true;
        }
        return false;
      }));
      std::lock_guard lock(pending->mutex);
      EXPECT_TRUE(pending->content.has_value()) << "the update was not put back";
    }

    // Unlink: the window comes at once; the service hears of it; the menu becomes the unlinked one.
    hide_window(app);
    EXPECT_TRUE(click(item, "Unlink this computer"));
    EXPECT_TRUE(eventually([&] { return window_shown(app); }));
    EXPECT_TRUE(service.wait_for(fakes::Endpoint::kUnlink, 1));
    const std::vector<std::string> unlinked{"Not linked to Tillerform (off)",
                                            "-",
                                            "Link to Tillerform\u2026",
                                            "-",
                                            "Install update 0.2.0",
                                            "[x] Start at login",
                                            "Show window",
                                            "-",
                                            "Quit Tillerform Dira"};
    EXPECT_TRUE(eventually([&] { return read_menu(menu(item)) == unlinked; }))
        << ::testing::PrintToString(read_menu(menu(item)));

    // "Link to Tillerform…" shows the window and starts nothing.
    hide_window(app);
    EXPECT_TRUE(click(item, "Link to Tillerform\u2026"));
    EXPECT_TRUE(eventually([&] { return window_shown(app); }));
    EXPECT_EQ(service.count(fakes::Endpoint::kPair), 0U);

    EXPECT_TRUE(click(item, "Quit Tillerform Dira"));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace dira::app
