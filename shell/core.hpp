// The shell's insides shared by its own sources and its tests: the application's core, the event
// registry, one call's answer channel and the loop that `run` wraps. Not for the application.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "shell/services.hpp"
#include "shell/shell.hpp"

namespace dira::shell {

inline constexpr std::string_view kPageOrigin = "dira://localhost";

class WindowImpl;

// Who listens for which event: scripts of pages (by web view and handler id) and functions of the
// program. Ids are shared by both kinds.
class EventHub {
 public:
  struct PageListener {
    std::uint32_t id = 0;
    std::string event;
    std::string webview_label;
    Json handler;
  };

  std::uint32_t listen_page(std::string event, std::string webview_label, Json handler);
  void unlisten_page(const std::string& event, std::uint32_t id);
  std::uint32_t listen_program(std::string event, std::function<void(const Json&)> handler);
  // A page that goes (reloads or closes) takes its listeners with it.
  void forget_webview(const std::string& webview_label);

  // The page listeners of `event`, only those in `webview_label` when one is given.
  [[nodiscard]] std::vector<PageListener> page_listeners(
      const std::string& event, const std::optional<std::string>& webview_label) const;
  [[nodiscard]] std::vector<std::function<void(const Json&)>> program_listeners(
      const std::string& event) const;

 private:
  struct ProgramListener {
    std::uint32_t id = 0;
    std::string event;
    std::function<void(const Json&)> handler;
  };
  mutable std::mutex mutex_;
  std::uint32_t next_id_ = 1;
  std::vector<PageListener> pages_;
  std::vector<ProgramListener> program_;
};

struct App::Core {
  AppContext context;
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> appimage;
  BundleType bundle = BundleType::Unknown;
  bool updater_registered = false;
  std::unique_ptr<platform::Runtime> runtime;

  std::function<bool(App&, Call&&)> commands;
  std::function<std::expected<void, std::string>(App&)> setup;
  std::function<void(App&, Window&, const WindowEvent&)> on_window_event;
  std::function<void(App&, RunEvent&)> on_run_event;

  // Held while the builder makes the services; the fields below are set then and only read
  // afterwards.
  std::mutex services_mutex;
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<Notifications> notifications;
  std::shared_ptr<DeepLinks> deep_links;

  std::mutex single_instance_mutex;
  std::unique_ptr<SingleInstance> single_instance;

  mutable std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> state;

  mutable std::mutex windows_mutex;
  std::vector<std::shared_ptr<WindowImpl>> windows;

  mutable std::mutex trays_mutex;
  std::map<std::string, std::shared_ptr<Tray>> trays;

  EventHub events;

  // Main thread only.
  bool loop_running = false;
  std::optional<int> pending_exit;
  int exit_code = 0;

  // The web-view environment shared by the windows (a WebKitWebContext), made with the first.
  void* web_context = nullptr;
};

// One call's answer channel: `respond` gets the HTTP status and the JSON body, once, on any
// thread; the bridge carries it to the main thread.
struct Call::Impl {
  std::string name;
  nlohmann::json args;
  std::string window_label;
  std::string webview_label;
  std::function<void(int status, std::string body)> respond;
  std::atomic<bool> answered = false;
};

namespace detail {

// The thread that builds the application is the main thread from then on.
void mark_main_thread();
// From the end of the loop on, nothing posted would ever run.
void mark_loop_ended();

// The first turn (windows, then the set-up hook) and the loop until an exit goes through; gives
// the exit code instead of ending the process.
int run_loop(App app, std::function<void(App&, RunEvent&)> on_run_event);

// Asks the loop to end: a request without a code may be refused by the run-event callback.
void request_exit(const std::shared_ptr<App::Core>& core, std::optional<int> code);

// Ends the process at once with `code`, output flushed.
[[noreturn]] void end_process(int code);

// Window side (window.cpp); all but `find_window` on the main thread only.
std::expected<void, std::string> create_windows(const std::shared_ptr<App::Core>& core);
std::shared_ptr<Window> find_window(const App::Core& core, std::string_view label);
// Runs `script` in the page of the web view labelled `webview_label`, if it exists; `done`, when
// given, runs on the main thread once the page has run it, failed to, or does not exist.
void evaluate_script(App::Core& core, const std::string& webview_label, const std::string& script,
                     std::function<void()> done = {});

// The window and web-view labels of the window that holds this web view (a WebKitWebView).
std::optional<std::pair<std::string, std::string>> labels_of_webview(const App::Core& core,
                                                                     const void* webview);

// Bridge side (bridge.cpp), main thread only. One request of the "ipc" scheme (a
// WebKitURISchemeRequest), answered now or later through its call.
void handle_ipc_request(const std::shared_ptr<App::Core>& core, void* request);
// A call checked and handed on: to the shell's own commands or to the application's dispatcher.
// `local` tells whether the calling page is the embedded one.
void dispatch_call(const std::shared_ptr<App::Core>& core, Call call, bool local);

// The event to every listener of it: page listeners in `webview_label` only, when one is given.
// `done` as for `App::emit`.
std::expected<void, std::string> emit_event(const std::shared_ptr<App::Core>& core,
                                            const std::string& event, const Json& payload,
                                            const std::optional<std::string>& webview_label,
                                            bool to_program, std::function<void()> done = {});

}  // namespace detail
}  // namespace dira::shell
