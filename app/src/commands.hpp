// The window's command table: get_state, start_pairing, cancel_pairing, open, scan, done, unlink.
#pragma once

#include <string_view>

#include "app/src/app.hpp"

namespace dira::app {

// Whether `name` is one of the window's commands (compared byte for byte).
bool is_window_command(std::string_view name);

// Takes the call when its name is in the table and answers it, now or from a task; otherwise
// gives it back untouched (false), and the bridge rejects it as not found.
bool dispatch_command(const shell::App& app, shell::Call&& call);

}  // namespace dira::app
