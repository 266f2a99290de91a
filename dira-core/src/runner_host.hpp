// How a job runner reaches the agent: status changes of its job, watched prints kept across
// restarts, notifications and printer statuses; and the queue of job reports for the service.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dira-core/src/adapters/adapter.hpp"
#include "dira-core/src/agent_records.hpp"
#include "dira-core/src/launcher.hpp"
#include "dira-core/src/records.hpp"
#include "dira-core/src/settings.hpp"

namespace dira::core {

class Agent;

// The agent's implementation holds only a weak handle: after the agent is gone every operation
// drops its arguments and does nothing.
class RunnerHost {
 public:
  virtual ~RunnerHost() = default;
  // A report that ends the job is its one outcome: kept in config.json until the service has
  // accepted it, it takes the job's place among the started and watched prints in the same save.
  // A second outcome of a job that has ended in this process is dropped.
  virtual void job_update(JobReport report) = 0;
  // The print has started: it moves from the starting prints to the watched ones.
  virtual void watch(WatchedJob job) = 0;
  // Forgets the job's print, starting or watched.
  virtual void unwatch(const std::string& job_id) = 0;
  virtual void notify(std::string title, std::string body) = 0;
  virtual void printer_status(const std::string& printer_id, const PrinterStatus& status) = 0;
  // Records, before the file goes to the printer, that the job's print is being started. Gives
  // the prints of other jobs still being started or watched on the same printer.
  virtual std::vector<WatchedJob> starting(WatchedJob job) = 0;
  // Whether the job's print is still being started or watched.
  virtual bool watching(const std::string& job_id) = 0;
  // The last status anybody read from the printer that showed this file.
  virtual std::optional<PrinterStatus> last_seen(const std::string& printer_id,
                                                 const std::string& file_name) = 0;
};

std::shared_ptr<RunnerHost> make_runner_host(std::weak_ptr<Agent> agent);

// A copy of the agent's installed slicers; holds a shared handle to the agent.
using InstalledSlicers = std::function<std::vector<SlicerInstall>()>;
InstalledSlicers installed_slicers(std::shared_ptr<Agent> agent);

// A printer's stored credentials; holds the secret store and a copy of the profile, not the agent.
using LookupCredentials = std::function<std::optional<Credentials>(const std::string& printer_id)>;
LookupCredentials lookup_credentials(const Agent& agent);

// Inserts a report into the queue (whose lock the caller holds): it takes the place of the newest
// queued report of the same job when that one has the same status, else it is appended.
void queue_job_report(std::vector<JobReport>& queue, JobReport report);

}  // namespace dira::core
