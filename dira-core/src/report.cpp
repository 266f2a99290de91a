#include "dira-core/src/report.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "dira-core/src/printers.hpp"
#include "dira-core/src/runner_host.hpp"
#include "platform/async/select.hpp"
#include "platform/json/optional.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace dira::core {

namespace json = platform::json;

ReportPrinter ReportPrinter::of(const PrinterEntry& entry) {
  return ReportPrinter{
      .id = entry.config.id,
      .state = entry.status.state,
      .progress = entry.status.progress,
      .time_left_seconds = entry.status.time_left,
      .job_name = entry.status.job_name,
      .message = entry.status.message,
  };
}

nlohmann::ordered_json to_json(const ReportPrinter& printer) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = printer.id;
  write_printer_state(out, printer.state);
  out["progress"] = json::finite_or_null(printer.progress);
  out["timeLeftSeconds"] = json::or_null(printer.time_left_seconds);
  out["jobName"] = json::or_null(printer.job_name);
  out["message"] = json::or_null(printer.message);
  return out;
}

std::string write_report_body(const ReportBody& body) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["appVersion"] = body.app_version;
  out["bambuConnect"] = body.bambu_connect;
  write_slicers(out, body.slicers);
  auto& printers = out["printers"] = nlohmann::ordered_json::array();
  for (const auto& printer : body.printers) printers.push_back(to_json(printer));
  if (body.discovered) out["discovered"] = write_discovered(*body.discovered);
  auto& jobs = out["jobs"] = nlohmann::ordered_json::array();
  for (const auto& report : body.jobs) jobs.push_back(to_json(report));
  return json::write_compact(out);
}

const json::Record<ReportResponse>& json_record(json::Tag<ReportResponse>) {
  static constexpr json::Field<ReportResponse> fields[] = {
      json::or_default<&ReportResponse::ok>("ok"),
      json::optional<&ReportResponse::report_in>("reportIn"),
  };
  static constexpr json::Record<ReportResponse> record{
      .name = "ReportResponse", .fields = fields, .short_array = true};
  return record;
}

std::uint64_t clamp_report_interval(std::uint64_t seconds) {
  return std::clamp<std::uint64_t>(seconds, 5, 600);
}

namespace {

// One report's body and the number under which its job reports wait for the service's answer.
struct Collected {
  ReportBody body;
  std::uint64_t number = 0;
};

// Takes what waits for the service and copies the rest, one lock at a time (the job reports it
// takes stay with the agent, under the report's number, until the service has accepted them).
Collected collect(Agent& agent) {
  Collected collected;
  ReportBody& body = collected.body;
  body.app_version = agent.version;
  {
    auto queue = agent.job_reports.lock();
    body.jobs = std::exchange(*queue, {});
    collected.number = agent.job_reports_sent.with([&](SentJobReports& sent) {
      const std::uint64_t number = ++sent.last_report;
      sent.by_report.emplace(number, SentJobReports::Sent{.jobs = body.jobs});
      return number;
    });
  }
  body.discovered = agent.discovered_report.with(
      [](auto& waiting) { return std::exchange(waiting, std::nullopt); });
  agent.local_apps.with([&](const LocalApps& apps) {
    body.bambu_connect = apps.bambu_connect;
    for (const auto& install : apps.slicers) body.slicers.push_back(install.slicer);
  });
  agent.printers.with([&](const auto& printers) {
    for (const auto& [id, entry] : printers) body.printers.push_back(ReportPrinter::of(entry));
  });
  return collected;
}

// Accepted reports go once no older report is unanswered.
void drop_answered(SentJobReports& sent) {
  while (!sent.by_report.empty() && sent.by_report.begin()->second.accepted) {
    sent.by_report.erase(sent.by_report.begin());
  }
}

// The service has accepted the report: its job reports are done with, and the outcomes among
// them need no longer be kept in config.json.
void accepted(Agent& agent, std::uint64_t number) {
  std::vector<JobReport> outcomes;
  agent.job_reports_sent.with([&](SentJobReports& sent) {
    if (auto it = sent.by_report.find(number); it != sent.by_report.end()) {
      it->second.accepted = true;
      for (const auto& report : it->second.jobs) {
        if (ends_job(report.status)) outcomes.push_back(report);
      }
    }
    drop_answered(sent);
  });
  if (outcomes.empty()) return;
  auto settings = agent.settings.lock();
  const auto delivered = std::erase_if(settings->pending_outcomes, [&](const JobReport& pending) {
    return std::ranges::any_of(outcomes, [&](const JobReport& sent) {
      return sent.id == pending.id && sent.status == pending.status;
    });
  });
  if (delivered == 0) return;
  if (auto saved = save_settings(*settings, agent.config_json()); !saved) {
    log::warn(kAgentTarget, "couldn't save settings: {}", saved.error());
  }
}

// Returns what a failed report took: its job reports go back ahead of those queued meanwhile, and
// its discovery result only when no newer one has arrived. A job that a later report (of a new
// link's loop) has carried meanwhile has newer news at the service, so its older reports are
// dropped rather than sent after it. When the link was forgotten meanwhile, its job reports are
// gone with it and nothing comes back.
void put_back(Agent& agent, std::uint64_t number,
              std::optional<std::vector<DiscoveredPrinter>> taken_result) {
  auto queue = agent.job_reports.lock();
  auto taken = agent.job_reports_sent.with(
      [&](SentJobReports& sent) -> std::optional<std::vector<JobReport>> {
        auto it = sent.by_report.find(number);
        if (it == sent.by_report.end()) return std::nullopt;
        std::set<std::string> newer;
        for (auto later = std::next(it); later != sent.by_report.end(); ++later) {
          for (const auto& report : later->second.jobs) newer.insert(report.id);
        }
        std::vector<JobReport> jobs = std::move(it->second.jobs);
        std::erase_if(jobs, [&](const JobReport& report) { return newer.contains(report.id); });
        sent.by_report.erase(it);
        drop_answered(sent);
        return jobs;
      });
  if (!taken) return;
  auto meanwhile = std::exchange(*queue, {});
  for (auto& report : *taken) queue_job_report(*queue, std::move(report));
  for (auto& report : meanwhile) queue_job_report(*queue, std::move(report));
  auto waiting = agent.discovered_report.lock();
  if (!*waiting) *waiting = std::move(taken_result);
}

Task<std::expected<ReportResponse, ApiError>> post_report(std::shared_ptr<Agent> agent,
                                                          std::string body) {
  const ApiClient& api = *agent->api;
  auto request = http::Request::post(api.api_url("/api/dira/report").text());
  api.authorize(request);
  request.json(std::move(body));
  co_return co_await request_json<ReportResponse>(api, std::move(request));
}

bool anything_busy(Agent& agent) {
  if (agent.running_jobs.with([](const auto& jobs) { return !jobs.empty(); })) return true;
  return agent.printers.with([](const auto& printers) {
    return std::ranges::any_of(printers, [](const auto& item) {
      const PrinterState state = item.second.status.state;
      return state == PrinterState::Printing || state == PrinterState::Paused;
    });
  });
}

// Ends at the wake-up signal or when the time has passed (the sleep hook also ends at the
// cancellation of the link, which the caller looks at).
Task<> wake_or_time(std::shared_ptr<Agent> agent, Duration wait, CancellationToken link) {
  using namespace asio::experimental::awaitable_operators;
  co_await (agent->report_wakeup.wait() || agent->timings.sleep(wait, std::move(link)));
}

}  // namespace

Task<> report_loop(std::shared_ptr<Agent> agent, CancellationToken link) {
  for (;;) {
    // The settle does not look at the link: a cycle that has begun sends its report even when the
    // link ends meanwhile, and the link is looked at only in the wait below.
    co_await platform::sleep_for(agent->timings.report_settle);
    Collected taken = collect(*agent);
    auto answer = co_await post_report(agent, write_report_body(taken.body));

    if (answer) {
      accepted(*agent, taken.number);
      if (answer->report_in) agent->report_interval = clamp_report_interval(*answer->report_in);
    } else if (link.is_cancelled()) {
      // The link ended while the report was under way. Its 401 must not forget the link once more
      // (the user would be told twice, or a new link would be forgotten). What it took goes back
      // for the next link's report, unless forgetting the link has dropped it meanwhile.
      if (answer.error().kind() != ApiError::Kind::Unlinked) {
        log::info(kAgentTarget, "report: {}", answer.error().text());
      }
      put_back(*agent, taken.number, std::move(taken.body.discovered));
      co_return;
    } else if (answer.error().kind() == ApiError::Kind::Unlinked) {
      forget_dira(*agent, true);
      co_return;
    } else {
      log::info(kAgentTarget, "report: {}", answer.error().text());
      put_back(*agent, taken.number, std::move(taken.body.discovered));
    }

    const Duration wait = anything_busy(*agent)
                              ? agent->timings.report_busy_every
                              : Duration(std::chrono::seconds(agent->report_interval.load()));
    auto woken = co_await platform::unless_cancelled(wake_or_time(agent, wait, link), link);
    if (!woken || link.is_cancelled()) co_return;
  }
}

}  // namespace dira::core
