#include "report.hpp"

#include <algorithm>
#include <utility>

#include "platform/async/select.hpp"
#include "platform/json/optional.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "printers.hpp"
#include "runner_host.hpp"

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

// Takes what waits for the service and copies the rest, one lock at a time.
ReportBody collect(Agent& agent) {
  ReportBody body;
  body.app_version = agent.version;
  body.jobs = agent.job_reports.with(
      [](std::vector<JobReport>& queue) { return std::exchange(queue, {}); });
  body.discovered = agent.discovered_report.with(
      [](auto& waiting) { return std::exchange(waiting, std::nullopt); });
  agent.local_apps.with([&](const LocalApps& apps) {
    body.bambu_connect = apps.bambu_connect;
    for (const auto& install : apps.slicers) body.slicers.push_back(install.slicer);
  });
  agent.printers.with([&](const auto& printers) {
    for (const auto& [id, entry] : printers) body.printers.push_back(ReportPrinter::of(entry));
  });
  return body;
}

// Returns what a failed report took: its job reports go back ahead of those queued meanwhile, and
// its discovery result only when no newer one has arrived.
void put_back(Agent& agent, std::vector<JobReport> taken,
              std::optional<std::vector<DiscoveredPrinter>> taken_result) {
  auto queue = agent.job_reports.lock();
  auto meanwhile = std::exchange(*queue, {});
  for (auto& report : taken) queue_job_report(*queue, std::move(report));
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
    ReportBody body = collect(*agent);
    auto answer = co_await post_report(agent, write_report_body(body));

    if (answer) {
      if (answer->report_in) agent->report_interval = clamp_report_interval(*answer->report_in);
    } else if (link.is_cancelled()) {
      // The link was forgotten while the report was under way, and forgetting it emptied the
      // queue and the discovery slot. Its 401 must not forget it a second time (the user would be
      // told twice), and what it took must not come back to be sent for a later link.
      if (answer.error().kind() != ApiError::Kind::Unlinked) {
        log::info(kAgentTarget, "report: {}", answer.error().text());
      }
      co_return;
    } else if (answer.error().kind() == ApiError::Kind::Unlinked) {
      forget_dira(*agent, true);
      co_return;
    } else {
      log::info(kAgentTarget, "report: {}", answer.error().text());
      put_back(*agent, std::move(body.jobs), std::move(body.discovered));
    }

    const Duration wait = anything_busy(*agent)
                              ? agent->timings.report_busy_every
                              : Duration(std::chrono::seconds(agent->report_interval.load()));
    auto woken = co_await platform::unless_cancelled(wake_or_time(agent, wait, link), link);
    if (!woken || link.is_cancelled()) co_return;
  }
}

}  // namespace dira::core
