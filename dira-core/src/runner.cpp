#include "dira-core/src/runner.hpp"

#include <fmt/format.h>

#include "dira-core/src/download.hpp"
#include "dira-core/src/jobs.hpp"
#include "dira-core/src/printers.hpp"
#include "dira-core/src/snapshot.hpp"
#include "dira-core/src/watch.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/log.hpp"
#include "platform/url/url.hpp"

namespace dira::core {

namespace {

constexpr std::size_t kFetchAttempts = 4;

// What ends a download: nothing (the file is in place), the computer unlinked, or the job's
// failure text.
struct Downloaded {};
struct Unlinked {};
using DownloadOutcome = std::variant<Downloaded, Unlinked, std::string>;

Task<std::expected<Job, ApiError>> fetch_once(const ApiClient& api, const std::string& job_id) {
  return get_json<Job>(api, fmt::format("/api/dira/jobs/{}", encode_path_segment(job_id)));
}

// The download with one more fetch of the job when its first link has run out.
Task<DownloadOutcome> download_job_file(const Runner& runner, const Job& job,
                                        const std::filesystem::path& destination,
                                        const CancellationToken& job_token) {
  std::string link = job.file.url;
  for (int attempt = 1;; ++attempt) {
    auto got = co_await download_file(*runner.api, link, destination, job_token,
                                      runner.timings.download_chunk_limit);
    if (got) co_return Downloaded{};
    const ApiError& error = got.error();
    switch (error.kind()) {
      case ApiError::Kind::Unlinked:
        co_return Unlinked{};
      case ApiError::Kind::Cancelled:
        co_return std::string("cancelled");
      case ApiError::Kind::Gone:
        break;
      default:
        co_return fmt::format("Couldn't download the file: {}", error.text());
    }
    if (attempt == 2) co_return std::string("Couldn't download the file: the link ran out twice");
    auto again = co_await fetch_job(runner, job.id);
    if (std::holds_alternative<FetchUnlinked>(again)) co_return Unlinked{};
    if (std::holds_alternative<FetchMissing>(again)) co_return std::string("the job is gone");
    link = std::get<FetchFound>(again).job.file.url;
  }
}

Task<> open_in_slicer(Runner& runner, const Job& job, const std::filesystem::path& file) {
  RunnerHost& host = *runner.host;
  if (!job.slicer) {
    host.job_update(JobReport::failed(job.id, "No slicer was chosen"));
    co_return;
  }
  const std::string_view name = display_name(*job.slicer);
  std::optional<SlicerInstall> install;
  for (auto& found : runner.installed_slicers()) {
    if (found.slicer == *job.slicer) {
      install = std::move(found);
      break;
    }
  }
  if (!install) {
    host.job_update(
        JobReport::failed(job.id, fmt::format("{} isn't installed on this computer", name)));
    co_return;
  }
  if (auto opened = runner.opener->open_in_slicer(file, *install); !opened) {
    host.job_update(JobReport::failed(job.id, opened.error()));
    co_return;
  }
  host.job_update(JobReport::make(job.id, JobStatus::HandedOff));
  host.notify(fmt::format("Opened in {}", name), job.file.name);
}

// Another print of ours on this printer may have ended since its watch last looked. Once this
// print starts, the printer no longer tells how that one went, and a crash would leave nobody who
// knew; so when the printer shows that one's file ended, its watch is given the time of two
// readings to take the end in first.
Task<> let_ended_prints_conclude(Runner& runner, const PrinterConfig& printer,
                                 const std::shared_ptr<PrinterAdapter>& adapter,
                                 const std::vector<WatchedJob>& others,
                                 const CancellationToken& job_token) {
  std::optional<PrinterStatus> now;
  for (int attempt = 0; attempt < 2 && !now; ++attempt) {
    auto read = co_await status_with_limit(adapter, runner.timings.status_limit);
    if (read && *read) now = std::move(**read);
  }
  if (!now) co_return;
  runner.host->printer_status(printer.id, *now);
  if (!now->job_name || now->state == PrinterState::Printing ||
      now->state == PrinterState::Paused) {
    co_return;
  }
  const auto ended = std::ranges::find_if(others, [&](const WatchedJob& other) {
    return printer_file_name(other.file_name) == *now->job_name;
  });
  if (ended == others.end()) co_return;
  const auto until = Clock::now() + 2 * (runner.timings.watch_every + runner.timings.status_limit);
  const Duration pace = std::min(runner.timings.watch_every, runner.timings.watch_fresh_every);
  while (runner.host->watching(ended->job_id) && Clock::now() < until) {
    if (!co_await runner.timings.sleep(pace, job_token)) co_return;
  }
}

// The upload and the start of the print. A failure that came before any of the file went out
// is tried again after the waits of the job fetch, so that one status call that hung does not
// fail the job; a printer that is really off still fails once they have passed. A `Cancelled`
// error when the job's token was cancelled first.
Task<std::expected<bool, AdapterError>> send_to_printer(Runner& runner, const Job& job,
                                                        PrinterAdapter& adapter,
                                                        const std::filesystem::path& file,
                                                        const CancellationToken& job_token) {
  const auto& waits = runner.timings.fetch_retry_waits;
  for (std::size_t attempt = 0;; ++attempt) {
    // A cancel while the file goes up drops the upload where it stands; the printer has not
    // started anything that would need cancelling.
    auto sent = co_await platform::unless_cancelled(
        adapter.send(file, printer_file_name(job.file.name)), job_token);
    if (!sent) co_return std::unexpected(AdapterError::cancelled());
    const AdapterError* error = sent->has_value() ? nullptr : &sent->error();
    if (!error || error->kind() != AdapterError::Kind::Unreachable || !error->before_upload() ||
        attempt == waits.size()) {
      co_return std::move(*sent);
    }
    log::info(kRunnerTarget, "job {}: {}", job.id, error->text());
    if (!co_await runner.timings.sleep(waits[attempt], job_token)) {
      co_return std::unexpected(AdapterError::cancelled());
    }
  }
}

Task<> print_on_printer(Runner& runner, const Job& job, const std::filesystem::path& file,
                        const CancellationToken& job_token) {
  RunnerHost& host = *runner.host;
  if (!job.printer) {
    host.job_update(JobReport::failed(job.id, "The job has no printer"));
    co_return;
  }
  const PrinterConfig& printer = *job.printer;
  auto adapter = runner.adapters->make_adapter(printer, runner.lookup_credentials(printer.id));
  WatchedJob watched{.job_id = job.id,
                     .printer_id = printer.id,
                     .file_name = job.file.name,
                     .started_at_unix = now_unix()};
  // A print the printer itself will run is recorded before the file goes out: should the
  // program stop before the printer's answer is in, its next start asks the printer instead of
  // sending the file a second time.
  if (adapter->can_cancel()) {
    if (const auto others = host.starting(watched); !others.empty()) {
      co_await let_ended_prints_conclude(runner, printer, adapter, others, job_token);
    }
  }
  auto sent = co_await send_to_printer(runner, job, *adapter, file, job_token);
  if (!sent && sent.error().kind() == AdapterError::Kind::Cancelled) {
    // A link that went away takes no report with it: the print is taken up by the next start,
    // which asks the printer whether it got the file.
    if (runner.dira_token.is_cancelled()) co_return;
    host.job_update(JobReport::make(job.id, JobStatus::Cancelled));
    co_return;
  }
  if (!sent) {
    const std::string sentence = adapter_error_message(sent.error(), printer.name);
    host.job_update(JobReport::failed(job.id, sentence));
    host.notify(fmt::format("Couldn't print on {}", printer.name), sentence);
    co_return;
  }
  if (!*sent) {
    host.job_update(JobReport::make(job.id, JobStatus::HandedOff));
    host.notify("Sent to Bambu Connect",
                fmt::format("{}: check the plate and filament in Bambu Connect, then press Print.",
                            job.file.name));
    co_return;
  }

  auto started = JobReport::make(job.id, JobStatus::Printing);
  started.progress = 0.0;
  host.job_update(std::move(started));
  host.notify(fmt::format("Started on {}", printer.name), job.file.name);
  // Recorded before the watch starts, so that a restart during the print takes it up again.
  host.watch(watched);
  co_await watch_job(runner, std::move(watched), printer.name, std::move(adapter), job_token,
                     false);
  const std::filesystem::path folder = runner.jobs_dir / job_folder_name(job.id);
  co_await platform::run_blocking([&folder] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
}

}  // namespace

Runner new_runner(const std::shared_ptr<Agent>& agent, CancellationToken link_token) {
  return Runner{
      .jobs_dir = agent->jobs_dir(),
      .api = agent->api,
      .opener = agent->opener,
      .adapters = agent->adapters,
      .lookup_credentials = lookup_credentials(*agent),
      .installed_slicers = installed_slicers(agent),
      .host = make_runner_host(agent),
      .dira_token = std::move(link_token),
      .timings = agent->timings,
  };
}

void start_job(const std::shared_ptr<Agent>& agent, std::string job_id) {
  auto claimed = claim_job(*agent, job_id);
  if (!claimed) return;
  publish_state(*agent);
  std::string what = "job " + job_id;
  spawn_task(
      job_task(agent, std::move(job_id), std::move(claimed->first), std::move(claimed->second)),
      std::move(what));
}

Task<> job_task(std::shared_ptr<Agent> agent, std::string job_id, CancellationToken job_token,
                CancellationToken link_token) {
  bool unlinked = false;
  {
    Runner runner = new_runner(agent, link_token);
    unlinked = co_await run_job(runner, job_id, job_token);
  }
  release_job(*agent, job_id, job_token);
  publish_state(*agent);
  agent->report_wakeup.notify();
  // A 401 that arrives after the link was torn down belongs to that link, which is gone
  // already; acting on it would forget a link made since.
  if (unlinked && !link_token.is_cancelled()) forget_dira(*agent, true);
}

Task<FetchOutcome> fetch_job(const Runner& runner, const std::string& job_id) {
  const auto& waits = runner.timings.fetch_retry_waits;
  for (std::size_t attempt = 0;; ++attempt) {
    auto fetched = co_await fetch_once(*runner.api, job_id);
    if (fetched) co_return FetchFound{std::move(*fetched)};
    switch (fetched.error().kind()) {
      case ApiError::Kind::Unlinked:
        co_return FetchUnlinked{};
      case ApiError::Kind::NotFound:
      case ApiError::Kind::Gone:
        co_return FetchMissing{};
      default:
        break;
    }
    log::warn(kRunnerTarget, "job {}: {}", job_id, fetched.error().text());
    if (attempt + 1 == kFetchAttempts) co_return FetchMissing{};
    // The fetch is not the job's to cancel: the waits run their course whatever happens.
    co_await runner.timings.sleep(waits[attempt], CancellationToken());
  }
}

Task<bool> run_job(Runner& runner, std::string job_id, CancellationToken job_token) {
  auto fetched = co_await fetch_job(runner, job_id);
  if (std::holds_alternative<FetchUnlinked>(fetched)) co_return true;
  if (std::holds_alternative<FetchMissing>(fetched)) co_return false;
  Job job = std::move(std::get<FetchFound>(fetched).job);
  // Another agent, or an earlier run of this one, has taken the job past this stage.
  if (job.status != JobStatus::Queued && job.status != JobStatus::Sending) co_return false;

  // Reports carry the id this job was claimed under, whatever the record says.
  job.id = job_id;
  runner.host->job_update(JobReport::make(job_id, JobStatus::Sending));
  const std::filesystem::path destination =
      runner.jobs_dir / job_folder_name(job_id) / safe_file_name(job.file.name);
  auto downloaded = co_await download_job_file(runner, job, destination, job_token);
  if (std::holds_alternative<Unlinked>(downloaded)) co_return true;
  if (auto* failure = std::get_if<std::string>(&downloaded)) {
    // The agent is stopping or the link went away: the job is not over, and the service lists
    // it again for the next start or link.
    if (runner.dira_token.is_cancelled()) {
      log::info(kRunnerTarget, "job {}: {}", job_id, *failure);
      co_return false;
    }
    if (job_token.is_cancelled()) {
      log::info(kRunnerTarget, "job {}: {}", job_id, *failure);
      runner.host->job_update(JobReport::make(job_id, JobStatus::Cancelled));
    } else {
      runner.host->job_update(JobReport::failed(job_id, std::move(*failure)));
    }
    co_return false;
  }

  if (job.action == JobAction::Open) {
    co_await open_in_slicer(runner, job, destination);
  } else {
    co_await print_on_printer(runner, job, destination, job_token);
  }
  co_return false;
}

std::string encode_path_segment(std::string_view text) {
  return platform::percent_encode_component(text);
}

std::string printer_file_name(std::string_view service_name) {
  return safe_file_name(service_name);
}

std::string adapter_error_message(const AdapterError& error, std::string_view printer_name) {
  switch (error.kind()) {
    case AdapterError::Kind::Unreachable:
      return fmt::format(
          "Couldn't reach {}. Check that it's on and on the same network as this computer.",
          printer_name);
    case AdapterError::Kind::Auth:
      return fmt::format("{} refused the password or API key. Update it on {}.", printer_name,
                         kServiceWebsiteHost);
    case AdapterError::Kind::Busy:
      return fmt::format("{} is busy with another print.", printer_name);
    case AdapterError::Kind::Http:
    case AdapterError::Kind::Other:
    case AdapterError::Kind::Cancelled:
      return error.detail();
  }
  return error.detail();
}

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace dira::core
