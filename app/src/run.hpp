// The start of the program: the web view's environment, the logger, the one flag, the shell with
// its services and hooks, the application context built on a thread of its own, and the loop.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "app/src/app.hpp"

namespace dira::app {

// Sets WEBKIT_DISABLE_DMABUF_RENDERER to "1" when it is not set at all; any value it has, the
// empty one included, is kept.
std::expected<void, std::string> prepare_web_view_environment();

// Builds the application context on a thread of its own with an 8 MiB stack and waits for it. A
// build that fails there ends the process with status 101 and a line on standard error.
shell::AppContext context_on_own_thread(std::function<shell::AppContext()> build);

// True when an argument is exactly "--background".
bool background_flag(std::span<char* const> args);

// Registers the five services in their order, then the command table, the set-up hook holding
// `background` and the window-event hook.
void configure(shell::Builder& builder, bool background);

// Only exits that carry a code go through.
void handle_run_event(shell::App& app, shell::RunEvent& event);

// Does not return: the process ends inside the shell's loop, or with status 101 on a failed start.
[[noreturn]] void run(int argc, char** argv, std::unique_ptr<shell::AssetProvider> assets);

}  // namespace dira::app
