// The application handle, its builder, and the main loop with its start, exit and restart.
#include <gtk/gtk.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "platform/log/log.hpp"
#include "shell/core.hpp"
#include "shell/desktop_entry.hpp"

namespace dira::shell {

namespace {

constexpr std::string_view kTarget = "dira_shell::app";

using Service = std::function<std::expected<void, std::string>(const std::shared_ptr<App::Core>&)>;

// The program file to start again. After a package update has replaced it, /proc/self/exe names
// the old, deleted file; the new one lies under the same name.
std::string current_executable() {
  // The kernel marks a replaced file by adding " (deleted)" to its path, so "/usr/bin/x (deleted)"
  // is cut back to "/usr/bin/x". If no path is found, /proc/self/exe still starts the running
  // program again.
  auto found = desktop_entry::running_executable();
  if (!found || found->empty()) return "/proc/self/exe";
  std::string path = found->string();
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

// Replaces the process image through execv, which returns only on failure; the lines after it are
// therefore the error path and end the process with 101. No destructors run on success, so
// whatever must be released has to be released here beforehand.
[[noreturn]] void restart_now(App::Core& core) {
  {
    // Let go of the single-instance name first, so that the new process can take it.
    std::lock_guard lock(core.single_instance_mutex);
    core.single_instance.reset();
  }
  std::string program = core.appimage ? core.appimage->string() : current_executable();
  std::vector<std::string> args = core.argv;
  if (args.empty()) args.push_back(program);
  // An AppImage has to be started through its outer file, so that path also replaces the first
  // argument. Otherwise the first argument stays as the user typed it, even when the program path
  // differs.
  if (core.appimage) args.front() = program;
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not change from here on; execv also
  // needs the closing null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  log::info(kTarget, "restarting {}", program);
  // Text still in stdio buffers would be lost when the process image is replaced.
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  std::fprintf(stderr, "couldn't restart %s: %s\n", program.c_str(), std::strerror(errno));
  detail::end_process(101);
}

// Runs once, as the first work of the main loop: windows, then the assets' on_setup, then the
// program's setup hook, which can thus rely on the windows being there. A failure in the windows
// skips the other two.
gboolean first_turn(gpointer data) {
  auto core = *static_cast<std::shared_ptr<App::Core>*>(data);
  auto windows = detail::create_windows(core);
  if (windows && core->context.assets) core->context.assets->on_setup();
  std::expected<void, std::string> set_up = windows;
  if (set_up && core->setup) {
    App app(core);
    if (auto hooked = core->setup(app); !hooked) {
      set_up = std::unexpected("error encountered during setup hook: " + hooked.error());
    }
  }
  if (!set_up) {
    std::fprintf(stderr, "Failed to setup app: %s\n", set_up.error().c_str());
    core->exit_code = 101;
    // With an exit already pending, request_exit returns at once, so a later request cannot
    // replace the code 101.
    core->pending_exit = 101;
    gtk_main_quit();
  }
  return G_SOURCE_REMOVE;
}

// Called by GLib when the idle source goes away; it frees the shared_ptr that run_loop allocated
// for first_turn.
void drop_core(gpointer data) {
  delete static_cast<std::shared_ptr<App::Core>*>(data);
}

}  // namespace

// ---- Builder --------------------------------------------------------------------------------

struct Builder::State {
  // Run by build in the order they were registered. Single instance is best registered first, so
  // that a second launch ends before the other services have started.
  std::vector<Service> services;
  std::function<bool(App&, Call&&)> commands;
  std::function<std::expected<void, std::string>(App&)> setup;
  std::function<void(App&, Window&, const WindowEvent&)> on_window_event;
};

Builder::Builder() : state_(std::make_shared<State>()) {}

Builder& Builder::single_instance(
    std::function<void(App&, std::vector<std::string> argv, std::string cwd)> callback) {
  state_->services.push_back(
      [callback = std::move(callback)](
          const std::shared_ptr<App::Core>& core) -> std::expected<void, std::string> {
        // The core owns the holder, and a strong reference in the callback could keep the core
        // alive through its own member. The callback locks the weak pointer for each launch and
        // does nothing once the core is gone.
        std::weak_ptr<App::Core> weak = core;
        auto started =
            start_single_instance(core->context.config.identifier, core->argv,
                                  [weak, callback](std::vector<std::string> argv, std::string cwd) {
                                    auto c = weak.lock();
                                    if (!c || !callback) return;
                                    // A launch that arrives while the first is still building waits
                                    // for the other services, which the callback may use.
                                    { std::lock_guard ready(c->services_mutex); }
                                    App app(c);
                                    callback(app, std::move(argv), std::move(cwd));
                                  });
        if (!started) return std::unexpected(started.error());
        // The other instance has taken over this launch, so ending here counts as success, and
        // build never returns in this process.
        if (std::holds_alternative<Forwarded>(*started)) detail::end_process(0);
        // The same mutex under which restart_now gives the holder up.
        std::lock_guard lock(core->single_instance_mutex);
        core->single_instance = std::move(std::get<FirstInstance>(*started).holder);
        return {};
      });
  return *this;
}

Builder& Builder::deep_links() {
  state_->services.push_back(
      [](const std::shared_ptr<App::Core>& core) -> std::expected<void, std::string> {
        std::weak_ptr<App::Core> weak = core;
        core->deep_links = make_deep_links(
            core->context.config.deep_link_schemes, core->context.package, core->appimage,
            core->argv, [weak](const Json& urls) {
              if (auto c = weak.lock()) {
                // Goes out with the same arguments as App::emit. There is no caller to hand an
                // error to, so a failure is only logged.
                auto sent = detail::emit_event(c, "deep-link://new-url", urls, std::nullopt, true);
                if (!sent) log::warn(kTarget, "deep links: {}", sent.error());
              }
            });
        return {};
      });
  return *this;
}

Builder& Builder::notifications() {
  state_->services.push_back(
      [](const std::shared_ptr<App::Core>& core) -> std::expected<void, std::string> {
        core->notifications = make_notifications(core->context.config.product_name);
        return {};
      });
  return *this;
}

Builder& Builder::autostart(AutostartOptions options) {
  state_->services.push_back([options = std::move(options)](const std::shared_ptr<App::Core>& core)
                                 -> std::expected<void, std::string> {
    core->autostart = make_autostart(core->context.package, options, core->appimage);
    return {};
  });
  return *this;
}

// Only notes that an updater is wanted; App::updater checks this flag and makes the object on
// demand.
Builder& Builder::updater() {
  state_->services.push_back(
      [](const std::shared_ptr<App::Core>& core) -> std::expected<void, std::string> {
        core->updater_registered = true;
        return {};
      });
  return *this;
}

// Unlike the services, which add up, this and the two hooks below keep one function each: a second
// call replaces the first.
Builder& Builder::commands(std::function<bool(App&, Call&&)> dispatch) {
  state_->commands = std::move(dispatch);
  return *this;
}

Builder& Builder::setup(std::function<std::expected<void, std::string>(App&)> hook) {
  state_->setup = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(std::function<void(App&, Window&, const WindowEvent&)> hook) {
  state_->on_window_event = std::move(hook);
  return *this;
}

// Call this on the thread that will later run the loop, because it marks the main thread and
// initialises GTK there. The core is filled in before any service starts, since services read its
// context, arguments and AppImage path.
std::expected<App, std::string> Builder::build(AppContext context, int argc, char** argv) {
  detail::mark_main_thread();
  auto core = std::make_shared<App::Core>();
  core->context = std::move(context);
  for (int i = 0; i < argc; ++i) core->argv.emplace_back(argv[i]);
  // An empty variable counts as unset; otherwise restart_now would try to start a program with an
  // empty path.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && *appimage != '\0') {
    core->appimage = appimage;
  }
  core->bundle = read_bundle_type();
  log::debug(kTarget, "package kind: {}", bundle_type_name(core->bundle));
  core->commands = state_->commands;
  core->setup = state_->setup;
  core->on_window_event = state_->on_window_event;

  // The runtime exists before the services: the single-instance callback may run on its bus
  // thread as soon as the name is owned, and the application's callback may start tasks.
  core->runtime = std::make_unique<platform::Runtime>();

  // The services come first: a second launch hands over and ends here without ever needing a
  // display.
  {
    // Held until the last service has started; this is what the single-instance callback waits on.
    // A service must not take this mutex itself, as it would block on its own thread.
    std::lock_guard building(core->services_mutex);
    for (const auto& service : state_->services) {
      // The first failure ends the build with that service's message, and the services after it
      // are not started.
      if (auto started = service(core); !started) return std::unexpected(started.error());
    }
  }

  // GTK reads its own options from a copy, so the program still sees every argument.
  std::vector<std::string> copies = core->argv;
  // GTK may remove the options it knows from this array and lower the count. It is separate from
  // core->argv, which restart_now passes on in full.
  std::vector<char*> pointers;
  for (auto& c : copies) pointers.push_back(c.data());
  pointers.push_back(nullptr);
  int gtk_argc = static_cast<int>(copies.size());
  char** gtk_argv = pointers.data();
  // Unlike gtk_init, this reports a missing display instead of ending the process, so the caller
  // can show the error.
  if (gtk_init_check(&gtk_argc, &gtk_argv) != TRUE) {
    return std::unexpected(std::string("cannot open the display"));
  }

  return App(std::move(core));
}

// ---- App ------------------------------------------------------------------------------------

void App::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mutex);
  // The first value of a type stays: managing a second one of the same type changes nothing and
  // reports nothing.
  core_->state.try_emplace(type, std::move(value));
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->state.find(type);
  // The pointer is copied under the lock and shares ownership, so the caller may use the value
  // after the lock is gone. The lock does not guard the value itself.
  return it == core_->state.end() ? nullptr : it->second;
}

const AppContext& App::context() const {
  return core_->context;
}
const PackageInfo& App::package() const {
  return core_->context.package;
}
std::optional<std::filesystem::path> App::appimage() const {
  return core_->appimage;
}
BundleType App::bundle_type() const {
  return core_->bundle;
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  return detail::find_window(*core_, label);
}

std::expected<void, std::string> App::emit(const std::string& event, const Json& payload) const {
  return detail::emit_event(core_, event, payload, std::nullopt, true);
}

std::expected<void, std::string> App::emit(const std::string& event, const Json& payload,
                                           std::function<void()> done) const {
  return detail::emit_event(core_, event, payload, std::nullopt, true, std::move(done));
}

void App::listen(const std::string& event, std::function<void(const Json& payload)> handler) const {
  core_->events.listen_program(event, std::move(handler));
}

// Trays are made on the main thread. A call from another thread posts the work there and blocks
// until it has a result, so the caller must not hold a lock the main thread may need.
std::expected<void, std::string> App::create_tray(TrayConfig config) const {
  auto make = [core = core_, config = std::move(config)]() -> std::expected<void, std::string> {
    auto tray = make_tray(config, App(core));
    if (!tray) return std::unexpected(tray.error());
    std::lock_guard lock(core->trays_mutex);
    // A tray with an id already in use replaces the earlier one in the map.
    core->trays[config.id] = std::move(*tray);
    return {};
  };
  // Posting and then waiting would never end on the main thread, since the loop could not get to
  // the posted task.
  if (on_main_thread()) return make();
  // Shared because the posted lambda captures it by copy, and a promise cannot be copied.
  auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto result = done->get_future();
  if (!post_to_main([done, make] { done->set_value(make()); })) {
    return std::unexpected(std::string("the event loop has ended"));
  }
  return result.get();
}

std::shared_ptr<Tray> App::tray(std::string_view id) const {
  std::lock_guard lock(core_->trays_mutex);
  auto it = core_->trays.find(std::string(id));
  return it == core_->trays.end() ? nullptr : it->second;
}

std::shared_ptr<Autostart> App::autostart() const {
  return core_->autostart;
}
std::shared_ptr<Notifications> App::notifications() const {
  return core_->notifications;
}
std::shared_ptr<DeepLinks> App::deep_links() const {
  return core_->deep_links;
}

// Each call makes a new updater from the configuration and the running version; nothing is kept in
// the core.
std::expected<std::shared_ptr<Updater>, std::string> App::updater() const {
  if (!core_->updater_registered) return std::unexpected(std::string("no updater is registered"));
  return make_updater(core_->context.config.updater, core_->context.package.version, core_->bundle,
                      core_->appimage);
}

platform::Runtime& App::runtime() const {
  return *core_->runtime;
}

// Returns without waiting, so code after the call still runs. The exit itself happens in a later
// step on the main thread.
void App::exit(int code) const {
  auto core = core_;
  post_to_main([core, code] { detail::request_exit(core, code); });
}

void App::restart() const {
  auto core = core_;
  // A failed post means that the loop has ended, so no one else would do the restart and this
  // thread does it.
  if (on_main_thread() || !post_to_main([core] { restart_now(*core); })) restart_now(*core);
  // The main thread replaces the process soon; this thread only waits for that.
  for (;;) ::pause();
}

// ---- The loop -------------------------------------------------------------------------------

namespace detail {

// The first request that goes through wins; later ones return at once. These fields have no lock,
// which is why App::exit posts the call to the main thread.
void request_exit(const std::shared_ptr<App::Core>& core, std::optional<int> code) {
  if (core->pending_exit) return;
  auto refused = std::make_shared<bool>(false);
  RunEvent event{RunEvent::ExitRequested{code, [refused] { *refused = true; }}};
  if (core->on_run_event) {
    App app(core);
    core->on_run_event(app, event);
  }
  // Only a request without a code can be refused, and only while the handler runs, as the flag is
  // read right after it. A refused exit(3) still ends with 3; an unrefused request without a code
  // ends with 0.
  if (!code && *refused) return;
  core->exit_code = code.value_or(0);
  core->pending_exit = core->exit_code;
  // Before the loop runs there is nothing to quit; run_loop sees the pending exit and does not
  // enter it.
  if (core->loop_running) gtk_main_quit();
}

int run_loop(App app, std::function<void(App&, RunEvent&)> on_run_event) {
  auto core = app.core();
  core->on_run_event = std::move(on_run_event);
  // The source owns this heap copy of the pointer, because C callbacks carry only a raw pointer;
  // drop_core deletes it. High priority puts the setup ahead of ordinary events.
  g_idle_add_full(G_PRIORITY_HIGH, first_turn, new std::shared_ptr<App::Core>(core), drop_core);
  if (!core->pending_exit) {
    core->loop_running = true;
    gtk_main();
    core->loop_running = false;
  }
  // From here on other threads must learn that posted work will not run; create_tray and restart
  // both depend on a failed post for that.
  mark_loop_ended();
  return core->exit_code;
}

void end_process(int code) {
  // Threads of the runtime, of GLib and of WebKit may still run; ending at once keeps them from
  // meeting destroyed globals on the way out.
  std::fflush(nullptr);
  // _Exit runs no destructors or exit handlers and need not flush stdio, hence the flush before
  // it. Anything that must be saved or released has to be done before this function is called.
  std::_Exit(code);
}

}  // namespace detail

// Never returns: the loop's exit code goes straight to end_process, so code after this call in the
// program does not run.
void run(App app, std::function<void(App&, RunEvent&)> on_run_event) {
  detail::end_process(detail::run_loop(std::move(app), std::move(on_run_event)));
}

}  // namespace dira::shell
