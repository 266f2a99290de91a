// The one JSON form of the UI snapshot: the payload of "dira://state" and the reply of
// `get_state`. Its pairing object is core's, which also answers `start_pairing`.
#pragma once

#include <string>

#include "dira-core/src/agent.hpp"
#include "shell/shell.hpp"

namespace dira::app {

// Every key always present, in a fixed order; absent values are null.
shell::Json state_snapshot_json(const core::StateSnapshot& snapshot);

// The compact text of a JSON value, as the page receives it.
std::string json_text(const shell::Json& value);

}  // namespace dira::app
