// The latency benchmark: from the service's `job` event to the first byte of the upload at the
// printer, along the whole road of a print job (the job's fetch, its first report, the download
// into the jobs folder, the printer's status and the upload), median and worst of 20 jobs; against
// a floor of bare libcurl making the same four requests one after the other on kept connections.
// The fake service and printer serve inside this process; the figures are times, not CPU.

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/kit/files.hpp"
#include "bench/kit/linked_agent.hpp"
#include "tests/fakes/moonraker.hpp"
#include "tests/fakes/service.hpp"

namespace dira::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kJobs = 20;
constexpr std::size_t kFileBytes = std::size_t{1} << 20;
constexpr double kGoalMs = 10;
constexpr std::string_view kToken = "bench-token";

// The four requests of a job's road, in their order.
enum Stage { kJobFetch, kFileGet, kStatus, kUpload, kStages };
constexpr std::string_view kStageNames[kStages] = {"job fetch", "file", "status", "upload"};

// Notes when the servers see the head of each request of the road (as its first bytes arrive):
// the job's fetch and its file at the service, the status and the upload at the printer.
class Arrivals {
 public:
  Arrivals(fakes::FakeServer& service, fakes::FakeServer& printer) {
    service.watch_arrivals([this](const fakes::CapturedRequest& request) {
      if (request.method != "GET") return;
      if (request.path.starts_with("/api/dira/jobs/")) note(kJobFetch);
      if (request.path.starts_with("/files/")) note(kFileGet);
    });
    printer.watch_arrivals([this](const fakes::CapturedRequest& request) {
      if (request.method == "GET" && request.path == "/printer/objects/query") note(kStatus);
      if (request.method == "POST" && request.path == "/server/files/upload") note(kUpload);
    });
  }

  // A new job's road begins.
  void expect() {
    std::lock_guard lock(mutex_);
    seen_ = {};
  }
  // When each stage was seen; the upload's is there unless 30 s passed first.
  std::array<std::optional<Clock::time_point>, kStages> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return seen_[kUpload].has_value(); });
    return seen_;
  }

 private:
  // Only the first of each: the printer's own monitor asks for the status now and then too.
  void note(Stage stage) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (!seen_[stage]) seen_[stage] = now;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<std::optional<Clock::time_point>, kStages> seen_{};
};

struct Setting {
  fakes::FakeService service;
  fakes::FakeMoonraker printer;
  std::string file_url;
  nlohmann::json printer_json;

  Setting() {
    service.issue_token(std::string(kToken));
    printer_json = {{"id", "p1"},
                    {"kind", "moonraker"},
                    {"name", "Voron"},
                    {"host", "127.0.0.1"},
                    {"port", printer.port()}};
    service.set_printers({printer_json});
    service.server().on(
        "GET", "/files/cube.gcode",
        fakes::reply_text(200, std::string(kFileBytes, 'G'), "application/octet-stream"));
    file_url = service.base_url() + "/files/cube.gcode";
  }

  // A print job for the printer, queued, as the service hands it out.
  void add_job(const std::string& id) {
    service.set_job(id,
                    {{"id", id},
                     {"action", "print"},
                     {"status", "queued"},
                     {"printer", printer_json},
                     {"file", {{"url", file_url}, {"name", "cube.gcode"}, {"format", "gcode"}}}});
  }
};

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Spread {
  std::vector<double> ms{};  // to the upload's first byte
  // When each stage began, from the start; a stage before the start (the status read by the
  // printer's own monitor just before) counts as 0.
  std::array<std::vector<double>, kStages> stages{};
  std::string failure{};

  [[nodiscard]] double median() const { return median_of(ms); }
  [[nodiscard]] double worst() const { return std::ranges::max(ms); }

  void record(Clock::time_point start,
              const std::array<std::optional<Clock::time_point>, kStages>& seen) {
    ms.push_back(std::chrono::duration<double, std::milli>(*seen[kUpload] - start).count());
    for (int s = 0; s < kStages; ++s) {
      stages[s].push_back(
          seen[s]
              ? std::max(0.0, std::chrono::duration<double, std::milli>(*seen[s] - start).count())
              : 0.0);
    }
  }
};

// Each job finds the printer standing by, as the first one did, so that its upload is taken.
void ready_printer(Setting& setting, std::size_t uploads_before) {
  (void)setting.printer.wait_for(fakes::MoonrakerCall::kUpload, uploads_before);
  setting.printer.set_print(fakes::KlipperPrint{});
}

// The agent's last print finishes on the printer, and its watch takes the end in: a send waits
// for that before it goes to a printer whose last print of ours shows ended.
bool finish_print(Setting& setting, core::Agent& agent, std::size_t uploads_before) {
  (void)setting.printer.wait_for(fakes::MoonrakerCall::kUpload, uploads_before);
  auto ended = [&] {
    return agent.settings.with([](const core::Settings& settings) {
      return settings.watched_jobs.empty() && settings.starting_jobs.empty();
    });
  };
  // The upload's own handling may start the print after the first finish, so the finish is
  // repeated until the watch has taken it in.
  const auto deadline = Clock::now() + 15s;
  while (!ended() && Clock::now() < deadline) {
    setting.printer.set_print(
        fakes::KlipperPrint{.state = "complete", .filename = "cube.gcode", .progress = 1});
    const auto next = Clock::now() + 500ms;
    while (!ended() && Clock::now() < next) std::this_thread::sleep_for(10ms);
  }
  return ended();
}

Spread measure_ours(Setting& setting, Arrivals& arrivals) {
  Spread spread;
  auto home = TempFolder::make();
  if (!home) return {.failure = home.error()};
  platform::Runtime runtime;
  auto made = make_linked_agent(home->path(), {.service_url = setting.service.base_url(),
                                               .token = std::string(kToken),
                                               .watch_every = 100ms});
  if (!made) return {.failure = made.error()};
  std::shared_ptr<core::Agent> agent = *made;
  start_on(runtime, agent);
  auto stream = setting.service.events().next();
  const auto deadline = Clock::now() + 30s;
  auto ready = [&] {
    const auto s = core::current_state(*agent);
    return s.connection == core::ConnectionState::Online && s.printers.size() == 1 &&
           s.printers[0].state == core::PrinterState::Idle;
  };
  while (stream && !ready() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (!stream || !ready()) {
    stop_and_drop(runtime, agent);
    return {.failure = "the agent did not connect and see its printer"};
  }
  const std::size_t uploads = setting.printer.count(fakes::MoonrakerCall::kUpload);
  for (int i = 0; i < kJobs; ++i) {
    if (i > 0 && !finish_print(setting, *agent, uploads + static_cast<std::size_t>(i))) {
      spread.failure = fmt::format("the watch of job-{} did not end", i - 1);
      break;
    }
    ready_printer(setting, uploads + static_cast<std::size_t>(i));
    // The agent's last job has ended; the next comes into a quiet agent.
    std::this_thread::sleep_for(300ms);
    const std::string id = fmt::format("job-{}", i);
    setting.add_job(id);
    arrivals.expect();
    const auto sent = Clock::now();
    stream->push(fakes::sse_event("job", fmt::format(R"({{"jobId":"{}"}})", id)));
    const auto seen = arrivals.wait();
    if (!seen[kUpload]) {
      spread.failure = fmt::format("{} never reached the printer", id);
      break;
    }
    spread.record(sent, seen);
  }
  stop_and_drop(runtime, agent);
  return spread;
}

size_t keep_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}
size_t to_file(char* data, size_t size, size_t n, void* file) {
  return std::fwrite(data, size, n, static_cast<std::FILE*>(file)) * size;
}

// The same four requests, one after the other, by bare libcurl on one handle (which keeps its
// connections): the job, its file into a file, the printer's status, the upload.
Spread measure_floor(Setting& setting, Arrivals& arrivals) {
  Spread spread;
  auto folder = TempFolder::make();
  if (!folder) return {.failure = folder.error()};
  const std::string file = (folder->path() / "cube.gcode").string();
  const std::string printer = fmt::format("http://127.0.0.1:{}", setting.printer.port());
  const std::string query = printer + "/printer/objects/query?print_stats&virtual_sdcard&webhooks";
  const std::string upload = printer + "/server/files/upload";
  CURL* easy = curl_easy_init();
  curl_slist* bearer =
      curl_slist_append(nullptr, fmt::format("Authorization: Bearer {}", kToken).c_str());
  curl_slist* no_expect = curl_slist_append(nullptr, "Expect:");
  std::string body;
  const auto get = [&](const std::string& url, curl_slist* headers) {
    body.clear();
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    return curl_easy_perform(easy) == CURLE_OK;
  };
  const std::size_t uploads = setting.printer.count(fakes::MoonrakerCall::kUpload);
  for (int i = 0; i < kJobs + 1; ++i) {
    ready_printer(setting, uploads + static_cast<std::size_t>(i));
    const std::string id = fmt::format("floor-{}", i);
    setting.add_job(id);
    arrivals.expect();
    const auto start = Clock::now();
    bool ok = get(setting.service.base_url() + "/api/dira/jobs/" + id, bearer);
    if (ok) {
      std::FILE* out = std::fopen(file.c_str(), "w");
      curl_easy_reset(easy);
      curl_easy_setopt(easy, CURLOPT_URL, setting.file_url.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &to_file);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
      ok = out != nullptr && curl_easy_perform(easy) == CURLE_OK;
      if (out != nullptr) std::fclose(out);
    }
    ok = ok && get(query, nullptr);
    if (ok) {
      body.clear();
      curl_easy_reset(easy);
      curl_mime* form = curl_mime_init(easy);
      curl_mimepart* part = curl_mime_addpart(form);
      curl_mime_name(part, "root");
      curl_mime_data(part, "gcodes", CURL_ZERO_TERMINATED);
      part = curl_mime_addpart(form);
      curl_mime_name(part, "print");
      curl_mime_data(part, "true", CURL_ZERO_TERMINATED);
      part = curl_mime_addpart(form);
      curl_mime_name(part, "file");
      curl_mime_filedata(part, file.c_str());
      curl_mime_filename(part, "cube.gcode");
      curl_mime_type(part, "application/octet-stream");
      curl_easy_setopt(easy, CURLOPT_URL, upload.c_str());
      curl_easy_setopt(easy, CURLOPT_MIMEPOST, form);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, no_expect);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_body);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
      ok = curl_easy_perform(easy) == CURLE_OK;
      curl_mime_free(form);
    }
    const auto seen = arrivals.wait();
    if (!ok || !seen[kUpload]) {
      spread.failure = fmt::format("the floor's {} did not reach the printer", id);
      break;
    }
    // The first round only opens the connections that the agent had open already.
    if (i > 0) spread.record(start, seen);
  }
  curl_slist_free_all(bearer);
  curl_slist_free_all(no_expect);
  curl_easy_cleanup(easy);
  return spread;
}

int run() {
  std::signal(SIGPIPE, SIG_IGN);
  Setting setting;
  Arrivals arrivals(setting.service.server(), setting.printer.server());
  const Spread ours = measure_ours(setting, arrivals);
  const Spread floor = measure_floor(setting, arrivals);

  fmt::print("`job` event to the upload's first byte at the printer, a {} KiB file, {} jobs\n\n",
             kFileBytes >> 10, kJobs);
  fmt::print("{:<8} {:>10} {:>10}  {}\n", "", "median ms", "worst ms",
             fmt::format("goal: worst < {:.0f} ms", kGoalMs));
  auto row = [](std::string_view name, const Spread& s, bool with_goal) {
    if (s.ms.empty()) {
      fmt::print("{:<8} failed: {}\n", name, s.failure);
      return;
    }
    fmt::print("{:<8} {:>10.2f} {:>10.2f}  {}\n", name, s.median(), s.worst(),
               with_goal ? (s.worst() < kGoalMs ? "met" : "not met") : "");
    if (!s.failure.empty()) fmt::print("  then failed: {}\n", s.failure);
  };
  row("ours", ours, true);
  row("floor", floor, false);
  if (!ours.ms.empty() && !floor.ms.empty()) {
    fmt::print("ours / floor: median {:.2f}, worst {:.2f}\n", ours.median() / floor.median(),
               ours.worst() / floor.worst());
  }
  fmt::print("\nmedian ms from the start to each request's head at its server:\n{:<8}", "");
  for (auto name : kStageNames) fmt::print(" {:>10}", name);
  fmt::print("\n");
  for (const auto& [name, s] : {std::pair<std::string_view, const Spread&>{"ours", ours},
                                std::pair<std::string_view, const Spread&>{"floor", floor}}) {
    fmt::print("{:<8}", name);
    for (const auto& stage : s.stages) fmt::print(" {:>10.2f}", median_of(stage));
    fmt::print("\n");
  }
  fmt::print(
      "ours: timed from the event's push into the events stream; floor: bare libcurl fetching the\n"
      "job, its file into a file, the printer's status, then uploading, on one handle with kept\n"
      "connections, timed from its first request\n");
  return 0;
}

}  // namespace
}  // namespace dira::bench

int main() {
  return dira::bench::run();
}
