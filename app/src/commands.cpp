/*
 * Answers the calls the window's page makes. dispatch_command checks the name, takes the call
 * over, and either replies at once or moves the call into a task that replies when its work ends.
 * Apart from "done", the commands need the agent and are rejected until it is registered.
 */
#include "app/src/commands.hpp"

#include <array>

#include <fmt/format.h>

#include "app/src/pages.hpp"
#include "app/src/snapshot_json.hpp"
#include "dira-core/src/lifecycle.hpp"
#include "dira-core/src/pairing.hpp"

namespace dira::app {

namespace {

// Keep in step with the branches of dispatch_command: a name listed here without a branch would be
// taken and never answered.
constexpr std::array<std::string_view, 7> kCommands{
    "get_state", "start_pairing", "cancel_pairing", "open", "scan", "done", "unlink"};

// The parameters are held by value because the coroutine outlives the dispatch_command call that
// starts it.
Task<> start_pairing_task(std::shared_ptr<core::Agent> agent, shell::Call call,
                          std::shared_ptr<PairingRequests> requests) {
  // Links that come meanwhile join this request.
  std::optional<CountedPairingRequest> counted(std::in_place, std::move(requests), false);
  auto paired = co_await core::begin_pairing(agent);
  // Ends the count as soon as the request is over, on success and failure alike, rather than when
  // the coroutine is destroyed.
  counted.reset();
  if (!paired) {
    call.reject(paired.error());
    co_return;
  }
  open_page(agent, "verification");
  call.resolve(core::to_json(*paired));
}

// The reply waits for unlink_agent to finish, so the page learns of the end, not the start.
Task<> unlink_task(std::shared_ptr<core::Agent> agent, shell::Call call) {
  co_await core::unlink_agent(agent);
  call.resolve(nullptr);
}

Task<> scan_task(std::shared_ptr<core::Agent> agent) {
  core::rescan(agent);
  co_return;
}

// The bridge's text for a command whose shared state is not registered yet.
std::string not_managed(std::string_view name) {
  return fmt::format(
      "state not managed for field `state` on command `{}`. You must call `.manage()` before "
      "using this command",
      name);
}

}  // namespace

bool is_window_command(std::string_view name) {
  for (auto command : kCommands) {
    if (command == name) return true;
  }
  return false;
}

bool dispatch_command(const shell::App& app, shell::Call&& call) {
  // Copied because the branches below still compare the name after the call has been moved.
  const std::string name = call.name();
  if (!is_window_command(name)) return false;
  shell::Call taken = std::move(call);

  // Handled before the agent is looked up, so the window can be hidden even before set-up has
  // registered one.
  if (name == "done") {
    hide_main_window(app);
    taken.resolve(nullptr);
    return true;
  }
  auto agent = agent_of(app);
  if (!agent) {
    taken.reject(not_managed(name));
    return true;
  }

  if (name == "get_state") {
    taken.resolve(state_snapshot_json(core::current_state(*agent)));
  } else if (name == "start_pairing") {
    app.runtime().spawn(start_pairing_task(agent, std::move(taken), app.state<PairingRequests>()),
                        "start_pairing");
  } else if (name == "cancel_pairing") {
    core::cancel_pairing(*agent);
    taken.resolve(nullptr);
  } else if (name == "open") {
    auto page = taken.string_arg("page");
    if (!page) {
      taken.reject(page.error());
    } else {
      open_page(agent, *page);
      taken.resolve(nullptr);
    }
  } else if (name == "scan") {
    // The task gets no call: the page is answered right away and does not wait for the rescan.
    app.runtime().spawn(scan_task(agent), "scan");
    taken.resolve(nullptr);
  } else if (name == "unlink") {
    app.runtime().spawn(unlink_task(agent, std::move(taken)), "unlink");
  }
  return true;
}

}  // namespace dira::app
