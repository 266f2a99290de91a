// The real window under a display of its own: a test page that talks to the program over the
// bridge, events into the page, the close hook, and the loop's exit rules. Every case runs in a
// process of its own (tests/harness/display.sh), since GTK and its loop exist once per process.
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <thread>

#include "shell/core.hpp"
#include "tests/shell/page_kit.hpp"

namespace dira::shell {
namespace {

// The inline script runs only if the policy from test_context lets it: default-src 'self' admits
// /app.js but not inline code, so the flag must stay unset. A module script is deferred until the
// document is parsed, so by the time it reads the flag the inline script has had its chance.
constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>window test</title>
<script type="module" src="/app.js"></script>
<script>window.inlineScriptRan = true;</script></head>
<body style="margin:0;background:#0b6e4f;color:#faf1e0;font:28px sans-serif">
<p style="margin:40px">Window test</p></body></html>)";

// Each step reports back with a command, so the test sees what the page saw.
constexpr std::string_view kScript = R"(
const invoke = async (command, args = {}) => {
  const r = await fetch("ipc://localhost/" + encodeURIComponent(command), {
    method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(args)});
  const value = await r.json();
  if (r.status !== 200) throw value;
  return value;
};
const attempt = async (command, args) => {
  try { return {ok: await invoke(command, args)}; } catch (e) { return {error: e}; }
};
const handlers = new Map();
window.__diraIpc = { emit(id, message) { const h = handlers.get(id); if (h) h(message); } };
handlers.set(7, async (message) => {
  await invoke("echo", message);
  await invoke("plugin:event|unlisten", {event: message.event, eventId: message.id});
  await invoke("unlistened");
});
(async () => {
  const results = {};
  results.own = await attempt("greet", {name: "page"});
  results.badArgs = await attempt("greet", {name: 5});
  results.missingArg = await attempt("greet", {});
  results.missing = await attempt("no_such_command", {});
  results.denied = await attempt("plugin:window|close", {});
  results.notOffered = await attempt("plugin:window|title", {});
  results.emit = await attempt("plugin:event|emit", {event: "test://from-page", payload: {x: 2}});
  results.listen = await attempt("plugin:event|listen",
                                 {event: "test://ping", target: {kind: "Any"}, handler: 7});
  // The served policy holds: no inline script ran, and the network is out of reach except for
  // the bridge. The guard only keeps a policy that is not enforced from hanging the test.
  results.inlineScriptRan = window.inlineScriptRan === true;
  const violated = new Promise((resolve) => {
    document.addEventListener("securitypolicyviolation", (e) => {
      if (e.effectiveDirective === "connect-src") resolve(e.blockedURI);
    });
    setTimeout(() => resolve("no violation"), 10000);
  });
  results.outside = await fetch("http://127.0.0.1:9/").then(() => "reached", () => "refused");
  results.violated = await violated;
  await invoke("ready", results);
})();
)";

// The context behind each test here. The window starts hidden, so a test that needs it on the
// display has to show or realize it itself.
AppContext test_context() {
  AppContext context;
  context.config.product_name = "Window Test";
  context.config.identifier = "org.example.WindowTest";
  // Other code depends on these values: "main" is the label used for lookups and in the grants
  // below, toplevel() searches for the title, and the centring test computes from 440 by 640.
  context.config.windows = {WindowConfig{.label = "main",
                                         .url = "index.html",
                                         .title = "Window Test",
                                         .width = 440,
                                         .height = 640,
                                         .resizable = false,
                                         .maximizable = false,
                                         .visible = false,
                                         .center = true}};
  context.config.content_security_policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; connect-src ipc: http://ipc.localhost";
  // Four bytes per pixel: 2 x 2 x 4 = 16 and 4 x 4 x 4 = 64. The differing widths let the test
  // tell the two icons apart.
  context.default_window_icons = {Image{2, 2, std::vector<std::uint8_t>(16, 200)},
                                  Image{4, 4, std::vector<std::uint8_t>(64, 90)}};
  context.assets = std::make_unique<testing::FixedAssets>(testing::FixedAssets::Files{
      {"/index.html", std::string(kIndex)}, {"/app.js", std::string(kScript)}});
  // plugin:window|close is left out on purpose, so calling it gives the ACL error.
  // plugin:window|title is granted although nothing answers it, so it gets past the ACL and ends
  // in "not found" instead.
  for (auto name : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                    "plugin:window|title"}) {
    context.permissions.allowed_commands[name] = {
        CommandGrant{true, "", {"main"}, {}, std::nullopt}};
  }
  return context;
}

// A failed build throws its message, which gtest reports as a failure of the running test, so
// callers get a usable App or do not continue.
App build(Builder& builder) {
  // Static storage keeps the argument strings valid after this function returns. The array ends in
  // a null pointer, as argv does in main.
  static char name[] = "window_test";
  static char* argv[] = {name, nullptr};
  auto app = builder.build(test_context(), 1, argv);
  if (!app) throw std::runtime_error(app.error());
  return std::move(*app);
}

// Finds the window by its title and returns a borrowed pointer, or null once the window has been
// destroyed. Tests use it to check GTK's own state next to what the shell's Window reports.
GtkWindow* toplevel() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    // An untitled toplevel gives null here, and building a string_view from null is undefined
    // behaviour.
    const char* title = gtk_window_get_title(w);
    if (title != nullptr && std::string_view(title) == "Window Test") found = w;
  }
  // The list belongs to the caller but the windows in it do not, so the list alone is freed.
  g_list_free(all);
  return found;
}

// Runs `fn` on the main thread after what is already queued there.
void later(std::function<void()> fn) {
  // GTK runs sources of higher priority first, so work that is already pending at default priority
  // goes ahead of this. The source owns the heap copy of the function, and the last callback
  // deletes it when the source is removed.
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes the source run once; removing it also triggers the delete.
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// For a look at the real window: DIRA_TEST_SCREENSHOT names the PNG file to write.
void screenshot() {
  const char* path = std::getenv("DIRA_TEST_SCREENSHOT");
  if (path == nullptr) return;
  // The root window covers the whole display, so the picture also shows where the window sits on
  // it.
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  // A fatal assertion leaves only this function. The caller carries on and still closes the
  // window, so the loop can end.
  ASSERT_NE(shot, nullptr);
  gdk_pixbuf_save(shot, path, "png", nullptr, nullptr);
  g_object_unref(shot);
}

// Filled in by callbacks while the loop runs and checked after it returns. The flags start false
// and the counters at zero, so a step that never happened fails its check.
struct Seen {
  std::vector<int> icon_widths;
  bool hidden_at_start = false;
  bool shown_from_thread = false;
  std::vector<std::pair<std::string, std::string>> greet_labels;
  Json results;
  Json program_event;
  Json echoed;
  bool listeners_gone = false;
  int close_requests = 0;
  int focused = 0;
  bool kept_after_close = false;
  bool hidden_after_close = false;
};

// The steps form a chain: setup shows the window, the page runs its script and sends "ready", the
// program emits an event, and the page echoes it, unlistens and sends "unlistened". That last
// command closes the window, and a later check calls exit(0), which ends the loop.
TEST(Window, PageTalksToTheProgramAndTheCloseHookHidesTheWindow) {
  Seen seen;
  std::optional<App> handle;
  Builder builder;
  builder
      .commands([&](App& app, Call&& call) {
        if (call.name() == "greet") {
          // Recorded before the argument is read, so the two rejected calls count as well and the
          // total comes to three.
          seen.greet_labels.emplace_back(call.window_label(), call.webview_label());
          auto name = call.string_arg("name");
          if (!name) {
            call.reject(name.error());
          } else {
            call.resolve(Json{{"hello", *name}});
          }
          // True means the command was handled, even when the answer was a rejection. Returning
          // false at the end of this hook is what turns no_such_command into "not found".
          return true;
        }
        if (call.name() == "ready") {
          seen.results = Json(call.args());
          call.resolve(nullptr);
          // An event sent from another thread reaches the page through the main thread; a name
          // that is not UTF-8 (a printer's, say) arrives with a replacement mark, not at all lost.
          std::thread([app] {
            // The join below holds up the main thread until emit returns, so emit must queue the
            // event and not wait for its delivery.
            EXPECT_TRUE(app.emit("test://ping", Json{{"n", 1}, {"name", std::string("Pr\xff")}}));
          }).join();
          return true;
        }
        if (call.name() == "echo") {
          seen.echoed = Json(call.args());
          call.resolve(nullptr);
          return true;
        }
        if (call.name() == "unlistened") {
          call.resolve(nullptr);
          // The page awaits the answer to its unlisten call before sending this command, so the
          // listener must already be gone.
          seen.listeners_gone = app.core()->events.page_listeners("test://ping", {}).empty();
          screenshot();
          // GTK queues the delete event instead of handling it inside this call, so the close hook
          // has not run yet when the next line executes.
          gtk_window_close(toplevel());
          // Low priority puts this check behind the queued delete event. The app is captured by
          // value because the lambda runs after this handler has returned.
          later([&seen, app] {
            auto w = app.window("main");
            seen.kept_after_close = w != nullptr && toplevel() != nullptr;
            seen.hidden_after_close =
                w != nullptr && !w->is_visible() && !gtk_widget_get_visible(GTK_WIDGET(toplevel()));
            app.exit(0);
          });
          return true;
        }
        return false;
      })
      .setup([&](App& app) -> std::expected<void, std::string> {
        auto window = app.window("main");
        if (!window) return std::unexpected(std::string("no window"));
        GList* icons = gtk_window_get_default_icon_list();
        for (GList* i = icons; i != nullptr; i = i->next) {
          seen.icon_widths.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
        }
        // Frees the list only; the pixbufs stay with GTK.
        g_list_free(icons);
        seen.hidden_at_start =
            !window->is_visible() && !gtk_widget_get_visible(GTK_WIDGET(toplevel()));
        // The pointer away from where the window opens: with no window manager the X server
        // gives the focus to the window under the pointer, and only the asked-for focus may count.
        gdk_device_warp(
            gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())),
            gdk_screen_get_default(), 0, 0);
        app.listen("test://from-page",
                   [&seen](const Json& payload) { seen.program_event = payload; });
        // The main thread is blocked in join meanwhile, so these calls have to succeed without
        // waiting for it; their effect shows once the loop goes on.
        std::thread([window, &seen] {
          EXPECT_TRUE(window->unminimize());
          EXPECT_TRUE(window->show());
          EXPECT_TRUE(window->set_focus());
          // Posted after the show from the same thread, so it runs after it.
          post_to_main([window, &seen] {
            seen.shown_from_thread =
                window->is_visible() && gtk_widget_get_visible(GTK_WIDGET(toplevel()));
          });
        }).join();
        return {};
      })
      .on_window_event([&](App&, Window& window, const WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::Focused) ++seen.focused;
        if (event.kind != WindowEvent::Kind::CloseRequested) return;
        ++seen.close_requests;
        // Without this the close would go ahead and destroy the window, and kept_after_close would
        // be false.
        event.prevent_close();
        (void)window.hide();
      });
  handle = build(builder);

  EXPECT_EQ(detail::run_loop(*handle, {}), 0);

  // Every size of the icon reaches the window, so the desktop can pick the one it needs.
  EXPECT_EQ(seen.icon_widths, (std::vector<int>{2, 4}));
  EXPECT_TRUE(seen.hidden_at_start);
  EXPECT_TRUE(seen.shown_from_thread);
  // Fatal, because the next lines index into the vector.
  ASSERT_EQ(seen.greet_labels.size(), 3u);
  EXPECT_EQ(seen.greet_labels[0].first, "main");
  EXPECT_EQ(seen.greet_labels[0].second, "main");

  const auto& r = seen.results;
  EXPECT_EQ(r["own"], Json({{"ok", {{"hello", "page"}}}}));
  EXPECT_EQ(r["badArgs"]["error"],
            "invalid args `name` for command `greet`: invalid type: number, expected a string");
  EXPECT_EQ(r["missingArg"]["error"], "command greet missing required key name");
  EXPECT_EQ(r["missing"]["error"], "Command no_such_command not found");
  EXPECT_EQ(r["denied"]["error"], "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(r["notOffered"]["error"], "Command plugin:window|title not found");
  EXPECT_EQ(r["emit"], Json({{"ok", nullptr}}));
  EXPECT_EQ(seen.program_event, Json({{"x", 2}}));
  // The program picks the listener id, so only its type is checked here; the echoed message below
  // must carry the same id.
  ASSERT_TRUE(r["listen"]["ok"].is_number_unsigned()) << r.dump();
  EXPECT_EQ(r["inlineScriptRan"], false);
  // A closed port would also give "refused". The violation recorded next shows that the policy
  // blocked the request.
  EXPECT_EQ(r["outside"], "refused");
  EXPECT_EQ(r["violated"], "http://127.0.0.1:9/");

  EXPECT_EQ(seen.echoed, Json({{"event", "test://ping"},
                               {"id", r["listen"]["ok"]},
                               {"payload", {{"n", 1}, {"name", "Pr\uFFFD"}}}}));
  EXPECT_TRUE(seen.listeners_gone);
  // A lower bound, since focus may arrive more than once.
  EXPECT_GE(seen.focused, 1) << "the focus asked for from another thread never came";
  EXPECT_EQ(seen.close_requests, 1);
  EXPECT_TRUE(seen.kept_after_close);
  EXPECT_TRUE(seen.hidden_after_close);
  handle->runtime().stop();
}

TEST(Window, OpensCentredWithItsContentSize) {
  // The zero size and the -1 coordinates cannot match the expected values, so a map event that
  // never came fails the test.
  GtkAllocation content{};
  int x = -1;
  int y = -1;
  // Declared outside setup because the signal handler keeps its address, which must stay valid
  // until the loop has ended.
  std::function<void()> on_map;
  Builder builder;
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    on_map = [&, app] {
      GtkWindow* w = toplevel();
      // Measures the child, not the toplevel, because the configured size is meant for the
      // content.
      gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(w)), &content);
      gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &x, &y);
      app.exit(0);
    };
    // Connected before show(), so the map event cannot be missed.
    g_signal_connect(toplevel(), "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       (*static_cast<std::function<void()>*>(data))();
                       return FALSE;
                     }),
                     &on_map);
    return app.window("main")->show();
  });
  auto app = build(builder);
  EXPECT_EQ(detail::run_loop(app, {}), 0);
  EXPECT_EQ(content.width, 440);
  EXPECT_EQ(content.height, 640);
  // The display is 1280 by 1024, which puts the top left corner at (420, 192).
  EXPECT_EQ(x, (1280 - 440) / 2);
  EXPECT_EQ(y, (1024 - 640) / 2);
  app.runtime().stop();
}

TEST(Loop, SetupFailureStopsWithItsMessage) {
  Builder builder;
  builder.setup([](App&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no agent"));
  });
  auto app = build(builder);
  ::testing::internal::CaptureStderr();
  // Setup runs inside run_loop, so its error comes back as exit code 101 and a line on stderr, not
  // as a failed build.
  EXPECT_EQ(detail::run_loop(app, {}), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to setup app: error encountered during setup hook: no agent\n");
  app.runtime().stop();
}

// Expected order: the closed window raises a request without a code, which is refused; the
// callback then calls exit(3), which raises a second request that ends the loop despite
// prevent_exit().
TEST(Loop, ExitWithoutCodeMayBeRefusedOneWithACodeEndsTheLoop) {
  std::vector<std::optional<int>> requests;
  Builder builder;
  // No close hook: closing the last window destroys it, and the shell asks to exit. GTK closes
  // only a window that exists on the display (as every window the user can close does), and the
  // hidden window has not been realized yet.
  builder.setup([](App&) -> std::expected<void, std::string> {
    gtk_widget_realize(GTK_WIDGET(toplevel()));
    gtk_window_close(toplevel());
    return {};
  });
  auto app = build(builder);
  auto code = detail::run_loop(app, [&](App& a, RunEvent& event) {
    // std::get throws on any other alternative, so this callback relies on receiving exit requests
    // only.
    auto& exit = std::get<RunEvent::ExitRequested>(event.event);
    requests.push_back(exit.code);
    exit.prevent_exit();
    // exit(3) leads back into this callback with code 3, so without the guard each request would
    // start another.
    if (!exit.code) {
      EXPECT_EQ(a.window("main"), nullptr);
      a.exit(3);
    }
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(requests, (std::vector<std::optional<int>>{std::nullopt, 3}));
  app.runtime().stop();
}

}  // namespace
}  // namespace dira::shell
