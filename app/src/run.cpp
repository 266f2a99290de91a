/*
 * Brings the program up in a fixed order and then hands the process to the shell's loop. The
 * environment and the logger come first, then the builder gets its services and hooks, the context
 * is built on a second thread, and both are joined in the built app. A step that fails before the
 * loop ends the process through fail. The background flag travels from the arguments through
 * configure into the set-up hook.
 */
#include "app/src/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/config/config.hpp"
#include "app/src/commands.hpp"
#include "app/src/links.hpp"
#include "app/src/setup.hpp"
#include "platform/log/log.hpp"

namespace dira::app {

namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

// Writes straight to standard error because it also serves failures that happen before the logger
// is installed.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::exit(101);
}

// Carries the work to the second thread and its result back. It has no lock: the creating thread
// leaves it alone between pthread_create and pthread_join, and those two calls order the accesses.
struct ContextJob {
  std::function<shell::AppContext()> build;
  std::optional<shell::AppContext> context;
  bool failed = false;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = job->build();
  } catch (...) {
    // An exception that left a thread's start function would end the process with no message of
    // ours, so it is turned into a flag that the waiting thread reads.
    job->failed = true;
  }
  return nullptr;
}

}  // namespace

// The context is built on a thread of its own with an 8 MiB stack, so that building the
// configuration's constant tables has the same room whatever stack limit the main thread was
// started with; the main thread waits for it.
shell::AppContext context_on_own_thread(std::function<shell::AppContext()> build) {
  // The job lives on this function's stack, which holds because the function does not go on until
  // the thread has been joined.
  ContextJob job{std::move(build), std::nullopt, false};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigStack);
  pthread_t thread;
  int started = pthread_create(&thread, &attributes, build_context, &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    // pthread_create returns its error number instead of setting errno, hence strerror on the
    // result.
    fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(started));
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    fail("building the application configuration failed while it was being created");
  }
  return std::move(*job.context);
}

std::expected<void, std::string> prepare_web_view_environment() {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return {};
  // run calls this before it starts a thread, and that order matters: setenv must not run beside a
  // getenv in another thread.
  if (::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0) != 0) {
    return std::unexpected(std::string("couldn't set WEBKIT_DISABLE_DMABUF_RENDERER: ") +
                           std::strerror(errno));
  }
  return {};
}

bool background_flag(std::span<char* const> args) {
  for (const char* arg : args) {
    if (arg != nullptr && std::string_view(arg) == "--background") return true;
  }
  return false;
}

void configure(shell::Builder& builder, bool background) {
  builder
      .single_instance([](shell::App& app, std::vector<std::string> argv, std::string cwd) {
        on_second_instance(app, argv, cwd);
      })
      .deep_links()
      .notifications()
      .autostart(shell::AutostartOptions{.args = {"--background"}})
      .updater()
      .commands([](shell::App& app, shell::Call&& call) {
        return dispatch_command(app, std::move(call));
      })
      .setup([background](shell::App& app) { return setup(app, background); })
      .on_window_event(handle_window_event);
}

void handle_run_event(shell::App& /*app*/, shell::RunEvent& event) {
  auto* exit = std::get_if<shell::RunEvent::ExitRequested>(&event.event);
  // What counts is whether a code is present, not its value, so the exit with code 0 from quit_app
  // goes through.
  if (exit == nullptr || exit->code) return;
  // Only the program's own exits carry a code; one without comes from the shell, for instance
  // when its last window went away, and the program lives on in the tray.
  if (exit->prevent_exit) exit->prevent_exit();
}

void run(int argc, char** argv, std::unique_ptr<shell::AssetProvider> assets) {
  if (auto prepared = prepare_web_view_environment(); !prepared) fail(prepared.error());

  const bool colour = log::colour_from_env(std::getenv("NO_COLOR"));
  auto filter = log::filter_from_env(std::getenv(log::kFilterVariable));
  if (auto installed = log::install(std::move(filter), colour); !installed) {
    fail("couldn't install the logger: " + installed.error());
  }
  // Needs the logger installed just above, since GLib's messages are sent on to it.
  if (auto routed = shell::route_glib_logs(); !routed) {
    fail("couldn't connect GLib's logging to the logger: " + routed.error());
  }

  const bool background = background_flag(std::span<char* const>(argv, argc));

  shell::Builder builder;
  configure(builder, background);

  // std::function needs a callable that can be copied, and a lambda holding a unique_ptr cannot
  // be, so the pointer sits inside a shared_ptr. The call moves the assets out, so the function is
  // good for one run.
  auto context = context_on_own_thread(
      [assets = std::make_shared<std::unique_ptr<shell::AssetProvider>>(std::move(assets))] {
        return app_context(std::move(*assets));
      });

  auto app = builder.build(std::move(context), argc, argv);
  if (!app) fail("Tillerform Dira couldn't start: " + app.error());

  shell::run(std::move(*app), handle_run_event);
}

}  // namespace dira::app
