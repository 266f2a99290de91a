// What the parts of the desktop application share: the handle to the one agent, the update that
// waits for the user, the main window's access functions and launch at login.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dira-core/src/agent.hpp"
#include "shell/shell.hpp"

namespace dira::app {

inline constexpr std::string_view kAppTarget = "dira_app";

// The application's shared handle to the agent, registered once with the shell.
struct DiraApp {
  std::shared_ptr<core::Agent> agent{};
};

// How many requests for a pairing are on their way to the service, from the window's button or
// from links; registered at set-up. A link that comes while one is under way joins it instead of
// asking for another, which would open the browser once more and replace the first pairing.
struct PairingRequests {
  std::atomic<int> under_way{0};
};

// One request counted in `PairingRequests` (already, when the caller counted it itself) for as
// long as this lives, however the request ends.
class CountedPairingRequest {
 public:
  CountedPairingRequest(std::shared_ptr<PairingRequests> requests, bool counted)
      : requests_(std::move(requests)) {
    if (requests_ && !counted) ++requests_->under_way;
  }
  ~CountedPairingRequest() {
    if (requests_) --requests_->under_way;
  }
  CountedPairingRequest(const CountedPairingRequest&) = delete;
  CountedPairingRequest& operator=(const CountedPairingRequest&) = delete;

 private:
  std::shared_ptr<PairingRequests> requests_;
};

// A downloaded update and its package bytes, kept in memory until it is installed.
struct DownloadedUpdate {
  shell::Update update{};
  std::vector<std::uint8_t> bytes{};
};

// The update that waits for the user's "Install update"; registered empty at set-up.
struct PendingUpdate {
  std::mutex mutex{};
  std::optional<DownloadedUpdate> content{};
};

// The agent behind `DiraApp`, or null before set-up registered it.
std::shared_ptr<core::Agent> agent_of(const shell::App& app);

// The window "main" with its own web view, or null.
std::shared_ptr<shell::Window> main_window(const shell::App& app);
// Unminimize, show and focus; each step's failure is dropped. Any thread.
void show_main_window(const shell::App& app);
void hide_main_window(const shell::App& app);
// Every close request becomes a hide of the window "main".
void handle_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event);

// Turns launch at login on or off through the shell's service; "launch at login is not
// available" when the shell has none.
std::expected<void, std::string> set_launch_at_login(const shell::App& app, bool enabled);

}  // namespace dira::app
