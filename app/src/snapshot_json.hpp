// The one JSON form of the UI snapshot and of its pairing object: the payload of "dira://state"
// and the replies of `get_state` and `start_pairing`.
#pragma once

#include <string>

#include "agent.hpp"
#include "shell/shell.hpp"

namespace dira::app {

// Every key always present, in a fixed order; absent values are null.
shell::Json state_snapshot_json(const core::StateSnapshot& snapshot);
shell::Json pairing_info_json(const core::PairingInfo& pairing);

// The compact text of a JSON value, as the page receives it.
std::string json_text(const shell::Json& value);

}  // namespace dira::app
