// The soak: the agent in a process of its own, linked, against the fake service and forty fake
// printers (Moonraker and OctoPrint) under load: 400 jobs in bursts of 20 to 40 printers, prints of
// 5 to 30 s, the events stream dropped every 30 s, 5 % of the service's calls failing and 2 %
// stalling, the report endpoint down for a minute, 5 % of the printers' status calls hanging past
// the agent's limit, two printers offline for a minute, a dozen cancels (some after their print
// has ended), and the agent killed three times at chosen moments and started again. Then it tells
// what became of every job: each must have been printed once and its outcome reported once.
//
//   dira_soak --agent PATH [--jobs N] [--printers N] [--seed N]
//
// The agent's waits are shortened (see kAgentWaits); the prints, the outage and the offline
// minute run in real time, so a run takes four to five minutes.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/soak/printer_farm.hpp"
#include "bench/soak/soak_service.hpp"
#include "tests/fakes/server.hpp"
#include "tests/harness/agent_process.hpp"
#include "tests/platform/process/kit.hpp"

namespace dira::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using fakes::PrintRun;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The agent's waits, shortened so that four hundred jobs fit in minutes; the printers' own
// request limit (10 s) and the upload's stall limit are the program's.
const std::vector<std::string> kAgentWaits = {
    "watch_every=1000",        "watch_fresh_every=400",    "monitor_busy_every=1000",
    "monitor_idle_every=3000", "status_limit=1500",        "report_settle=100",
    "report_busy_every=1000",  "resume_look_every=100",    "reconnect=300",
    "fetch_retry=500",         "stream_quiet_limit=15000", "service_call_limit=3000",
    "start_deadline=60000",    "download_chunk_limit=5000"};

// When things happen, counted from the start.
constexpr auto kFaultsFrom = seconds(5);
constexpr auto kStreamDropEvery = seconds(30);
constexpr auto kOutageFrom = seconds(40);
constexpr auto kOutageFor = seconds(60);
constexpr auto kOfflineFrom = seconds(60);
constexpr auto kOfflineFor = seconds(60);
constexpr auto kSecondKillFrom = seconds(110);
constexpr auto kThirdKillFrom = seconds(150);
constexpr auto kGiveUpAfter = seconds(900);
// How long the tally waits, once every job has an outcome, for one that might come twice.
constexpr auto kQuietFor = seconds(15);

struct Options {
  fs::path agent{};
  std::size_t jobs = 400;
  std::size_t printers = 40;
  std::uint64_t seed = 20240601;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string_view value = argv[i + 1];
    const auto number = [&](auto& out) {
      return std::from_chars(value.data(), value.data() + value.size(), out).ec == std::errc();
    };
    if (name == "--agent") {
      options.agent = value;
    } else if (!((name == "--jobs" && number(options.jobs)) ||
                 (name == "--printers" && number(options.printers)) ||
                 (name == "--seed" && number(options.seed)))) {
      return std::nullopt;
    }
  }
  if (options.agent.empty() || options.printers < 4 || options.jobs == 0) return std::nullopt;
  return options;
}

// What the driver planned for a job.
struct Plan {
  std::size_t printer = 0;
  enum class Cancel { kNone, kWhilePrinting, kAfterItEnded } cancel = Cancel::kNone;
  bool cancel_sent = false;
  std::optional<Clock::time_point> seen_running{};
};

class Soak {
 public:
  explicit Soak(Options options)
      : options_(std::move(options)),
        random_(options_.seed),
        service_(options_.seed + 1, ServiceFaults{}),
        farm_(options_.printers, options_.seed + 2, PrinterFaults{}),
        home_(root_.path() / "home", service_.base_url()) {
    files_.on("GET", "/files/.*", fakes::reply_text(200, "G28\nG1 X10 Y10\nG1 X20 Y20\n"));
    service_.issue_token("soak-token");
    home_.link("soak-token", farm_.api_keys());
    std::vector<nlohmann::json> printers;
    for (std::size_t i = 0; i < farm_.size(); ++i) printers.push_back(farm_.config(i));
    service_.set_printers(std::move(printers));
  }

  int run() {
    start_agent();
    started_ = Clock::now();
    auto last_drop = started_;
    auto last_burst = started_ - seconds(10);
    // When every job had an outcome, while that holds (the largest time while it does not).
    auto all_done = Clock::time_point::max();
    while (Clock::now() - started_ < kGiveUpAfter) {
      const auto t = Clock::now() - started_;
      const auto jobs = service_.jobs();
      service_.set_faults(t >= kFaultsFrom);
      farm_.set_faults(t >= kFaultsFrom);
      if (Clock::now() - last_drop >= kStreamDropEvery) {
        service_.drop_streams();
        last_drop = Clock::now();
      }
      const bool outage = t >= kOutageFrom && t < kOutageFrom + kOutageFor;
      service_.set_reports_down(outage);
      const bool offline = t >= kOfflineFrom && t < kOfflineFrom + kOfflineFor;
      farm_.set_online(0, !offline);
      farm_.set_online(1, !offline);

      kill_when_due(t, outage);
      cancel_when_due(jobs);
      if (sent_ < options_.jobs && Clock::now() - last_burst >= seconds(3) && burst(jobs)) {
        last_burst = Clock::now();
      }

      const bool every_one_ended =
          sent_ == options_.jobs && std::ranges::all_of(jobs, [](const auto& entry) {
            return !entry.second.outcomes.empty();
          });
      if (!every_one_ended) {
        all_done = Clock::time_point::max();
      } else if (all_done == Clock::time_point::max()) {
        all_done = Clock::now();
      } else if (Clock::now() - all_done >= kQuietFor) {
        break;
      }
      std::this_thread::sleep_for(milliseconds(200));
    }
    agent_.reset();
    return tally();
  }

 private:
  void start_agent() {
    agent_.emplace(options_.agent, home_, kAgentWaits, root_.path() / "agent.log");
  }

  void kill_and_restart(std::string_view why) {
    agent_->kill();
    agent_.reset();
    ++kills_;
    std::fprintf(stderr, "killed the agent %s, %.0f s in\n", std::string(why).c_str(),
                 std::chrono::duration<double>(Clock::now() - started_).count());
    std::this_thread::sleep_for(seconds(1));
    start_agent();
  }

  // The kills come at moments the driver sees: outcomes kept back by the report outage, a
  // printer that has started a print and not yet said so, a status call that hangs.
  void kill_when_due(Clock::duration t, bool outage) {
    if (kills_ == 0 && outage && t >= kOutageFrom + seconds(30) &&
        !home_.settings().pending_outcomes.empty()) {
      kill_and_restart("with outcomes waiting out the report outage");
    } else if (kills_ == 1 && t >= kSecondKillFrom) {
      if (!held_printer_) {
        held_printer_ = 2;
        held_runs_ = farm_.runs(2).size();
        farm_.hold_uploads(2, true);
      } else if (farm_.runs(2).size() > held_runs_) {
        kill_and_restart("while a printer held back its answer to an upload it had started");
        farm_.hold_uploads(2, false);
      }
    } else if (kills_ == 2 && t >= kThirdKillFrom && farm_.hanging_now()) {
      kill_and_restart("while a status call hung");
    }
  }

  [[nodiscard]] std::optional<PrintRun> run_of(const SoakJob& job, std::size_t printer) const {
    for (const auto& run : farm_.runs(printer)) {
      if (run.file == job.file) return run;
    }
    return std::nullopt;
  }

  void cancel_when_due(const std::map<std::string, SoakJob>& jobs) {
    for (auto& [id, plan] : plans_) {
      if (plan.cancel == Plan::Cancel::kNone || plan.cancel_sent) continue;
      const auto run = run_of(jobs.at(id), plan.printer);
      if (!run) continue;
      const bool running = run->end == PrintRun::End::kRunning;
      if (running && !plan.seen_running) plan.seen_running = Clock::now();
      const bool due = plan.cancel == Plan::Cancel::kWhilePrinting
                           ? running && Clock::now() - *plan.seen_running >= seconds(2)
                           : run->end == PrintRun::End::kComplete;
      if (!due) continue;
      service_.cancel(id);
      plan.cancel_sent = true;
    }
  }

  // A printer takes a new job once everything sent to it is over on the printer or at the
  // service: the next print may follow the last one's end at once, as it does on a busy farm.
  [[nodiscard]] bool free(std::size_t printer, const std::map<std::string, SoakJob>& jobs) const {
    if (!farm_.online(printer)) return false;
    for (const auto& [id, plan] : plans_) {
      if (plan.printer != printer) continue;
      const SoakJob& job = jobs.at(id);
      if (!job.outcomes.empty()) continue;
      const auto run = run_of(job, printer);
      if (!run || run->end == PrintRun::End::kRunning) return false;
    }
    return true;
  }

  bool burst(const std::map<std::string, SoakJob>& jobs) {
    std::vector<std::size_t> free_printers;
    for (std::size_t i = 0; i < farm_.size(); ++i) {
      if (free(i, jobs)) free_printers.push_back(i);
    }
    const std::size_t left = options_.jobs - sent_;
    const std::size_t wanted =
        std::min(left, std::uniform_int_distribution<std::size_t>(
                           20, std::min<std::size_t>(40, farm_.size()))(random_));
    if (free_printers.size() < std::min(wanted, left)) return false;
    std::ranges::shuffle(free_printers, random_);
    // The printer held for the second kill gets a job of the first burst that can give it one.
    if (held_printer_) {
      const auto it = std::ranges::find(free_printers, *held_printer_);
      if (it != free_printers.end()) std::iter_swap(free_printers.begin(), it);
    }
    for (std::size_t n = 0; n < wanted; ++n) {
      const std::size_t printer = free_printers[n];
      const std::string id = fmt::format("job-{:03}", ++sent_);
      const std::string file = id + ".gcode";
      farm_.set_length(file,
                       milliseconds(std::uniform_int_distribution<int>(5000, 30000)(random_)));
      Plan plan{.printer = printer};
      if (sent_ % 67 == 13) plan.cancel = Plan::Cancel::kWhilePrinting;
      if (sent_ % 67 == 40) plan.cancel = Plan::Cancel::kAfterItEnded;
      plans_[id] = plan;
      service_.add_job({.id = id, .printer_id = farm_.id(printer), .file = file},
                       farm_.config(printer), files_.base_url() + "/files/" + file);
    }
    return true;
  }

  int tally() {
    const auto jobs = service_.jobs();
    std::map<std::string, std::size_t> runs;
    std::set<std::string> stopped;  // jobs whose print ended cancelled
    for (std::size_t i = 0; i < farm_.size(); ++i) {
      for (const auto& run : farm_.runs(i)) {
        ++runs[run.file];
        if (run.end == PrintRun::End::kCancelled) stopped.insert(run.file);
      }
    }
    std::size_t once = 0, lost = 0, twice = 0, printed_twice = 0, followed = 0, wrong = 0;
    std::size_t unanswered_cancels = 0;
    for (const auto& [id, job] : jobs) {
      const std::size_t outcomes = job.outcomes.size();
      once += outcomes == 1;
      lost += outcomes == 0;
      twice += outcomes >= 2;
      printed_twice += runs[job.file] >= 2;
      // A watch that followed another print reports that one's progress, which goes back; a
      // cancel that stopped another print shows as a print stopped that nobody cancelled.
      const bool backwards =
          std::ranges::adjacent_find(job.progress, std::greater<>()) != job.progress.end();
      followed += backwards || (stopped.contains(job.file) && !job.cancel_asked);
      // The one outcome must be what happened on the printer.
      const auto run = run_of(job, plans_.at(id).printer);
      const std::string happened = !run                                    ? "failed"
                                   : run->end == PrintRun::End::kCancelled ? "cancelled"
                                                                           : "done";
      // A cancel whose printer gave no answer in time (a status call the farm held back) ends the
      // job failed with "Couldn't cancel", whatever the print did next: that is the agent's rule
      // for a cancel it could not carry out, so it counts apart and not as a wrong outcome.
      const bool unanswered_cancel =
          job.cancel_asked && outcomes == 1 && job.outcomes.front() == "failed" &&
          !job.errors.empty() && job.errors.front().starts_with("Couldn't cancel: Couldn't reach");
      unanswered_cancels += unanswered_cancel;
      const bool right = outcomes >= 1 && (job.outcomes.front() == happened || unanswered_cancel);
      wrong += outcomes >= 1 && !right;
      if (outcomes != 1 || runs[job.file] >= 2 || backwards || (outcomes >= 1 && !right)) {
        std::fprintf(stderr, "%s on %s: outcomes [%s] (%s), %zu prints, printer says %s\n",
                     id.c_str(), job.printer_id.c_str(),
                     fmt::format("{}", fmt::join(job.outcomes, ", ")).c_str(),
                     fmt::format("{}", fmt::join(job.errors, "; ")).c_str(), runs[job.file],
                     happened.c_str());
      }
    }
    const double minutes = std::chrono::duration<double>(Clock::now() - started_).count() / 60;
    std::printf(
        "sent: %zu\nonce: %zu\nlost: %zu\ntwice: %zu\nprinted twice: %zu\n"
        "followed another: %zu\n",
        sent_, once, lost, twice, printed_twice, followed);
    std::fprintf(
        stderr,
        "wrong outcome: %zu, cancels the printer didn't answer: %zu, kills: %zu, %.1f min\n", wrong,
        unanswered_cancels, kills_, minutes);
    const bool good = once == sent_ && lost == 0 && twice == 0 && printed_twice == 0 &&
                      followed == 0 && wrong == 0 && kills_ == 3 && sent_ == options_.jobs;
    if (!good) {
      // The run's folder goes with the run; its log is worth keeping.
      const fs::path kept = fs::temp_directory_path() / fmt::format("dira-soak-{}.log", ::getpid());
      std::error_code ignored;
      fs::copy_file(root_.path() / "agent.log", kept, fs::copy_options::overwrite_existing,
                    ignored);
      std::fprintf(stderr, "the agent's log: %s\n", kept.c_str());
    }
    return good ? 0 : 1;
  }

  Options options_;
  std::mt19937_64 random_;
  dira::testing::TempDir root_;
  fakes::FakeServer files_;
  SoakService service_;
  PrinterFarm farm_;
  dira::testing::AgentHome home_;
  std::optional<dira::testing::AgentProcess> agent_;
  std::map<std::string, Plan> plans_;
  std::size_t sent_ = 0;
  std::size_t kills_ = 0;
  std::optional<std::size_t> held_printer_;
  std::size_t held_runs_ = 0;
  Clock::time_point started_{};
};

}  // namespace
}  // namespace dira::bench

int main(int argc, char** argv) {
  const auto options = dira::bench::parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: dira_soak --agent PATH [--jobs N] [--printers N (4 or more)] "
                 "[--seed N]\n");
    return 2;
  }
  return dira::bench::Soak(*options).run();
}
