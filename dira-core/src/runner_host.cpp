#include "runner_host.hpp"

#include "agent.hpp"
#include "monitor.hpp"
#include "platform/log/log.hpp"
#include "printers.hpp"

namespace dira::core {

namespace {

class AgentRunnerHost final : public RunnerHost {
 public:
  explicit AgentRunnerHost(std::weak_ptr<Agent> agent) : agent_(std::move(agent)) {}

  void job_update(JobReport report) override {
    auto agent = agent_.lock();
    if (!agent) return;
    if (ends_job(report.status)) {
      agent->finished_jobs.with([&](auto& finished) { finished.insert(report.id); });
    }
    agent->job_reports.with([&](auto& queue) { queue_job_report(queue, std::move(report)); });
    agent->report_wakeup.notify();
  }

  void watch(WatchedJob job) override {
    auto agent = agent_.lock();
    if (!agent) return;
    change_watched(*agent, [&](std::vector<WatchedJob>& jobs) {
      std::erase_if(jobs, [&](const WatchedJob& w) { return w.job_id == job.job_id; });
      jobs.push_back(std::move(job));
    });
  }

  void unwatch(const std::string& job_id) override {
    auto agent = agent_.lock();
    if (!agent) return;
    change_watched(*agent, [&](std::vector<WatchedJob>& jobs) {
      std::erase_if(jobs, [&](const WatchedJob& w) { return w.job_id == job_id; });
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
  // The list changes and config.json is written under the settings lock; the file is rewritten
  // even when nothing changed.
  template <class F>
  static void change_watched(Agent& agent, F change) {
    auto settings = agent.settings.lock();
    change(settings->watched_jobs);
    if (auto saved = save_settings(*settings, agent.config_json()); !saved) {
      log::warn(kAgentTarget, "couldn't save settings: {}", saved.error());
    }
  }

  std::weak_ptr<Agent> agent_;
};

}  // namespace

std::shared_ptr<RunnerHost> make_runner_host(std::weak_ptr<Agent> agent) {
  return std::make_shared<AgentRunnerHost>(std::move(agent));
}

InstalledSlicers installed_slicers(std::shared_ptr<Agent> agent) {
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
