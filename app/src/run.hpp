// The start of the program: the web view's environment, the logger, the one flag, the shell with
// its services and hooks, the application context built on a thread of its own, and the loop.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "app.hpp"

namespace dira::app {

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
