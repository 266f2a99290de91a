// Linking this computer to an account: the pairing code, its QR code and the approval poll; and
// unlinking.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "dira-core/src/agent.hpp"

namespace dira::core {

// Asks the service for a pairing, shows it and starts polling for the user's answer. Ends an
// earlier pairing first. Must run on a thread of the runtime.
Task<std::expected<PairingInfo, std::string>> begin_pairing(std::shared_ptr<Agent> agent);

// Tells the service this computer leaves (a failure is only logged), then forgets the link here
// without a notification.
Task<> unlink_agent(std::shared_ptr<Agent> agent);

// The window's "cancel pairing": ends the pairing in progress (also one whose request is under
// way) and goes back to the link state the computer is in.
void cancel_pairing(Agent& agent);

// Ends the pairing of `attempt` as failed with `text` as its error, back to the link state the
// computer is in; nothing once the attempt has been cancelled. The caller publishes.
void fail_pairing(Agent& agent, const CancellationToken& attempt, std::string text);

}  // namespace dira::core
