/*
 * Carries out what a job runner asks of the agent, and supplies the functions through which it
 * looks up slicers and credentials. Changes to a job's standing go through one helper that edits
 * the settings and saves them under a single lock, so memory and config.json move together.
 * Reports take a second path: they are merged into an in-memory queue and a wakeup is signalled. A
 * report that ends a job takes both, the saved record first and the queue after it.
 */
#include "dira-core/src/runner_host.hpp"

#include "dira-core/src/agent.hpp"
#include "dira-core/src/jobs.hpp"
#include "dira-core/src/monitor.hpp"
#include "dira-core/src/printers.hpp"
#include "platform/log/log.hpp"

namespace dira::core {

namespace {

class AgentRunnerHost final : public RunnerHost {
 public:
  explicit AgentRunnerHost(std::weak_ptr<Agent> agent) : agent_(std::move(agent)) {}

  // Reports that don't end the job skip the settings and are only queued, so progress costs no
  // disk write.
  void job_update(JobReport report) override {
    auto agent = agent_.lock();
    if (!agent) return;
    if (ends_job(report.status)) {
      if (!mark_finished(*agent, report.id)) {
        log::debug(kAgentTarget, "job {}: it has ended already; {} is not reported", report.id,
                   wire_name(report.status));
        return;
      }
      // Written before the report is queued: from here on a crash cannot lose the outcome, and
      // the print it ends is no longer one to take up again.
      change_jobs(*agent, [&](Settings& settings) {
        forget_print(settings, report.id);
        // Together with the append below, this leaves one pending outcome per job id.
        std::erase_if(settings.pending_outcomes,
                      [&](const JobReport& pending) { return pending.id == report.id; });
        // Copied, not moved, because the same report still goes into the queue below.
        settings.pending_outcomes.push_back(report);
      });
    }
    // Queued before the wakeup, so that whoever it rouses finds the report there.
    agent->job_reports.with([&](auto& queue) { queue_job_report(queue, std::move(report)); });
    agent->report_wakeup.notify();
  }

  void watch(WatchedJob job) override {
    auto agent = agent_.lock();
    if (!agent) return;
    change_jobs(*agent, [&](Settings& settings) {
      // Clearing both lists first means a repeated call replaces the job's entry instead of adding
      // a second. It must also come before the move, which empties `job`.
      forget_print(settings, job.job_id);
      settings.watched_jobs.push_back(std::move(job));
    });
  }

  void unwatch(const std::string& job_id) override {
    auto agent = agent_.lock();
    if (!agent) return;
    change_jobs(*agent, [&](Settings& settings) { forget_print(settings, job_id); });
  }

  std::vector<WatchedJob> starting(WatchedJob job) override {
    auto agent = agent_.lock();
    if (!agent) return {};
    std::vector<WatchedJob> others;
    change_jobs(*agent, [&](Settings& settings) {
      // The job's own earlier entry goes first, so a retry doesn't find itself among the others.
      // With A watched and B starting on the same printer, starting C returns A, then B.
      forget_print(settings, job.job_id);
      for (const auto* list : {&settings.watched_jobs, &settings.starting_jobs}) {
        std::ranges::copy_if(*list, std::back_inserter(others), [&](const WatchedJob& other) {
          return other.printer_id == job.printer_id;
        });
      }
      settings.starting_jobs.push_back(std::move(job));
    });
    return others;
  }

  bool watching(const std::string& job_id) override {
    auto agent = agent_.lock();
    if (!agent) return false;
    // Both lists are read under one lock, so a print moving from starting to watched is never
    // missed in between.
    return agent->settings.with([&](const Settings& settings) {
      const auto of_job = [&](const WatchedJob& w) { return w.job_id == job_id; };
      return std::ranges::any_of(settings.watched_jobs, of_job) ||
             std::ranges::any_of(settings.starting_jobs, of_job);
    });
  }

  std::optional<PrinterStatus> last_seen(const std::string& printer_id,
                                         const std::string& file_name) override {
    auto agent = agent_.lock();
    if (!agent) return std::nullopt;
    return agent->printers.with([&](const auto& printers) -> std::optional<PrinterStatus> {
      auto it = printers.find(printer_id);
      if (it == printers.end()) return std::nullopt;
      return it->second.last_seen_of(file_name);
    });
  }

  void notify(std::string title, std::string body) override {
    auto agent = agent_.lock();
    if (!agent) return;
    agent->notify_tx.send(Notification{.title = std::move(title), .body = std::move(body)});
  }

  void printer_status(const std::string& printer_id, const PrinterStatus& status) override {
    auto agent = agent_.lock();
    if (!agent) return;
    set_printer_status(*agent, printer_id, status);
  }

 private:
  // The lists change and config.json is written under the settings lock; the file is rewritten
  // even when nothing changed.
  template <class F>
  static void change_jobs(Agent& agent, F change) {
    // Held through the save, as `save_settings` requires. A failed save is only logged: the change
    // stays in memory, and the next successful save writes it.
    auto settings = agent.settings.lock();
    change(*settings);
    if (auto saved = save_settings(*settings, agent.config_json()); !saved) {
      log::warn(kAgentTarget, "couldn't save settings: {}", saved.error());
    }
  }

  static void forget_print(Settings& settings, const std::string& job_id) {
    const auto of_job = [&](const WatchedJob& w) { return w.job_id == job_id; };
    std::erase_if(settings.watched_jobs, of_job);
    std::erase_if(settings.starting_jobs, of_job);
  }

  std::weak_ptr<Agent> agent_;
};

}  // namespace

std::shared_ptr<RunnerHost> make_runner_host(std::weak_ptr<Agent> agent) {
  return std::make_shared<AgentRunnerHost>(std::move(agent));
}

InstalledSlicers installed_slicers(std::shared_ptr<Agent> agent) {
  // The list is copied under the lock at each call, so later changes to the installed slicers are
  // seen.
  return [agent = std::move(agent)] {
    return agent->local_apps.with([](const LocalApps& apps) { return apps.slicers; });
  };
}

LookupCredentials lookup_credentials(const Agent& agent) {
  return [store = agent.secrets, profile = agent.dirs.profile](const std::string& printer_id) {
    return load_credentials(*store, profile, printer_id);
  };
}

void queue_job_report(std::vector<JobReport>& queue, JobReport report) {
  // Searched from the newest end, and only the job's newest report counts. If a job's queued
  // statuses are X, Y and another X arrives, it is appended, giving X, Y, X; another Y would
  // replace the queued Y in its place.
  for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
    if (it->id != report.id) continue;
    if (it->status == report.status) {
      *it = std::move(report);
      return;
    }
    break;
  }
  queue.push_back(std::move(report));
}

}  // namespace dira::core
