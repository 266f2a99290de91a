// Taking up again, after a restart, the prints that were being watched.
#pragma once

#include <memory>

#include "agent.hpp"

namespace dira::core {

Task<> resume_watched_job(std::shared_ptr<Agent> agent, WatchedJob job);

}  // namespace dira::core
