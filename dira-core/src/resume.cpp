#include "resume.hpp"

namespace dira::core {

// Watched prints are not taken up yet.
Task<> resume_watched_job(std::shared_ptr<Agent> agent, WatchedJob job) {
  (void)agent;
  (void)job;
  co_return;
}

}  // namespace dira::core
