// The road benchmark: a print job's file as the job runner takes it, downloaded over https from a
// local TLS server into the jobs folder through its ".part" file, then sent by the Moonraker
// adapter's upload; against the curl command line making the same two transfers. Once on a quiet
// machine and once with every core kept busy by a load generator. The servers run in a process of
// their own (this executable started again with --serve), so that this process's CPU time and
// thread hand-offs are the road's alone, and curl's are its child process's.

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/kit/child.hpp"
#include "bench/kit/files.hpp"
#include "bench/kit/loopback_server.hpp"
#include "bench/kit/measure.hpp"
#include "bench/kit/usage.hpp"
#include "bench/road/certificate.hpp"
#include "dira-core/src/adapters/moonraker.hpp"
#include "dira-core/src/agent.hpp"
#include "dira-core/src/download.hpp"
#include "platform/async/runtime.hpp"
#include "platform/http/http.hpp"

namespace dira::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kBytes = std::uint64_t{512} << 20;
constexpr double kRatioGoal = 1.0;
constexpr std::string_view kJobName = "cube.gcode";

// What Moonraker answers to the status query of an idle printer, and to an upload that started
// the print.
constexpr std::string_view kStandby =
    R"({"result":{"status":{"webhooks":{"state":"ready"},"print_stats":{"state":"standby"},)"
    R"("virtual_sdcard":{"progress":0}}}})";
constexpr std::string_view kStarted =
    R"({"result":{"item":{"path":"cube.gcode","root":"gcodes"},"print_started":true}})";

// ---- the servers' process -----------------------------------------------------------------

int serve(const fs::path& certificate, const fs::path& key, const fs::path& source) {
  std::signal(SIGPIPE, SIG_IGN);
  auto files = LoopbackServer::start(source, {.tls = std::pair{certificate, key}});
  auto printer = LoopbackServer::start(
      source, {.other_get_json = std::string(kStandby), .upload_json = std::string(kStarted)});
  if (!files || !printer) {
    fmt::print(stderr, "{}\n", !files ? files.error() : printer.error());
    return 1;
  }
  tell_parent(fmt::format("ready {} {}", (*files)->url(LoopbackServer::source_path()),
                          (*printer)->url("")));
  while (auto line = read_parent_line()) {
    if (*line == "stats") tell_parent(fmt::format("stats {}", (*printer)->bytes_discarded()));
  }
  return 0;
}

// ---- this process -------------------------------------------------------------------------

// Keeps every core busy while it lives, from a process of its own.
class LoadGenerator {
 public:
  LoadGenerator() : child_(Child::start_self({"--burn"})) {
    if (child_) description_ = child_->read_line().value_or("");
  }
  // What it runs: "burning {threads}", or empty when it could not start.
  [[nodiscard]] const std::string& description() const { return description_; }

 private:
  std::expected<Child, std::string> child_;
  std::string description_;
};

// The load generator's process: a spinning thread for every core, until its input ends, as other
// programs on a loaded machine keep every core busy.
int burn() {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    threads.emplace_back([&stop] {
      volatile double x = 1;
      while (!stop.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
    });
  }
  tell_parent(fmt::format("burning {}", threads.size()));
  while (read_parent_line()) {
  }
  stop = true;
  for (auto& t : threads) t.join();
  return 0;
}

// What one side of a row used over its runs.
struct Tally {
  Usage used{};
  int runs = 0;
};

struct RoadRow {
  std::string name{};
  Row timing{};
  Tally ours{};
  Tally curl{};
};

class Road {
 public:
  Road(Child& servers, std::string file_url, std::string printer_base, fs::path folder,
       std::shared_ptr<core::ApiClient> api, std::shared_ptr<platform::http::HttpClient> printers)
      : servers_(servers),
        file_url_(std::move(file_url)),
        printer_base_(std::move(printer_base)),
        folder_(std::move(folder)),
        api_(std::move(api)),
        adapter_(printer_base_, std::nullopt, std::move(printers)) {}

  RoadRow run(std::string name) {
    RoadRow row{.name = std::move(name)};
    const fs::path ours_file = folder_ / "jobs" / "job-1" / std::string(kJobName);
    const fs::path curl_file = folder_ / "curl" / std::string(kJobName);
    std::error_code ec;
    fs::create_directories(curl_file.parent_path(), ec);

    const Contender ours{.run = [&, ours_file]() -> Outcome {
                           const Usage before = self_usage();
                           auto outcome = runtime_.block_on(ours_road(ours_file));
                           row.ours.used += self_usage() - before;
                           ++row.ours.runs;
                           return outcome;
                         },
                         .check = [this, ours_file] { return check(ours_file); },
                         .prepare = [this, ours_file] { return prepare(ours_file); }};
    const std::string query =
        printer_base_ + "/printer/objects/query?print_stats&virtual_sdcard&webhooks";
    const std::string form_field = fmt::format("file=@{};filename={};type=application/octet-stream",
                                               curl_file.string(), kJobName);
    const Contender curl{.run = [&, curl_file, query, form_field]() -> Outcome {
                           Usage used;
                           auto got = run_curl({"-s", "-o", curl_file.string(), file_url_}, &used);
                           if (got) {
                             got = run_curl(
                                 {"-s", "-o", "/dev/null", query, "--next", "-s", "-o", "/dev/null",
                                  "-F", "root=gcodes", "-F", "print=true", "-F", form_field, "-H",
                                  "Expect:", printer_base_ + "/server/files/upload"},
                                 &used);
                           }
                           row.curl.used += used;
                           ++row.curl.runs;
                           return got;
                         },
                         .check = [this, curl_file] { return check(curl_file); },
                         .prepare = [this, curl_file] { return prepare(curl_file); }};
    row.timing = compare(row.name, ours, curl);
    return row;
  }

 private:
  // As the job runner does it: the download with its limits, then the adapter's send.
  Task<Outcome> ours_road(fs::path file) {
    auto downloaded =
        co_await core::download_file(*api_, file_url_, file, core::CancellationToken());
    if (!downloaded) co_return std::unexpected(downloaded.error().text());
    auto sent = co_await adapter_.send(file, std::string(kJobName));
    if (!sent) co_return std::unexpected(sent.error().text());
    co_return Outcome{};
  }

  std::uint64_t printer_bytes() {
    servers_.send_line("stats");
    const auto line = servers_.read_line().value_or("");
    std::uint64_t bytes = 0;
    if (line.starts_with("stats "))
      std::from_chars(line.data() + 6, line.data() + line.size(), bytes);
    return bytes;
  }

  Outcome prepare(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    fs::remove(core::part_path(file), ec);
    printer_before_ = printer_bytes();
    return {};
  }

  // The whole file arrived, under its final name, and the printer read an upload that holds it.
  Outcome check(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec || size != kBytes) {
      return std::unexpected(
          fmt::format("the download holds {} of {} bytes", ec ? 0 : size, kBytes));
    }
    if (fs::exists(core::part_path(file))) return std::unexpected("the .part file stayed");
    const std::uint64_t read = printer_bytes() - printer_before_;
    if (read < kBytes) return std::unexpected(fmt::format("the printer read {} bytes", read));
    return {};
  }

  Child& servers_;
  std::string file_url_;
  std::string printer_base_;
  fs::path folder_;
  std::shared_ptr<core::ApiClient> api_;
  core::MoonrakerAdapter adapter_;
  platform::Runtime runtime_;
  std::uint64_t printer_before_ = 0;
};

// `value` over all of a side's runs, per GiB of the file carried (each run carries it twice).
std::string per_gib(const Tally& t, double value, int decimals) {
  if (t.runs == 0) return "-";
  const double gib = static_cast<double>(kBytes) * t.runs / static_cast<double>(1ULL << 30);
  return fmt::format("{:.{}f}", value / gib, decimals);
}

int run() {
  std::signal(SIGPIPE, SIG_IGN);
  // Everything up to the private namespace runs on this one thread.
  auto folder = TempFolder::make();
  if (!folder) {
    fmt::print(stderr, "{}\n", folder.error());
    return 0;
  }
  const fs::path source = folder->path() / "source.bin";
  const fs::path certificate = folder->path() / "server.pem";
  const fs::path key = folder->path() / "server.key";
  for (auto step : std::initializer_list<std::function<Outcome()>>{
           [&] { return write_source(source, kBytes); }, [&] { return warm_cache(source); },
           [&] { return make_certificate(certificate, key); },
           [&] { return trust_privately(certificate, folder->path()); }}) {
    if (auto done = step(); !done) {
      fmt::print("road: {} (not measured)\n", done.error());
      return 0;
    }
  }

  auto servers =
      Child::start_self({"--serve", certificate.string(), key.string(), source.string()});
  if (!servers) {
    fmt::print(stderr, "{}\n", servers.error());
    return 0;
  }
  std::string file_url;
  std::string printer_base;
  if (auto ready = servers->read_line(); ready && ready->starts_with("ready ")) {
    const auto space = ready->find(' ', 6);
    file_url = ready->substr(6, space - 6);
    printer_base = ready->substr(space + 1);
  } else {
    fmt::print(stderr, "the servers did not start\n");
    return 0;
  }

  auto api = core::ApiClient::create("http://127.0.0.1:9", "0.1.2");
  auto printers = platform::http::HttpClient::create(
      {.user_agent = std::string(core::kPrinterUserAgent), .connect_timeout = 5s});
  if (!api || !printers) {
    fmt::print(stderr, "the HTTP clients cannot be made\n");
    return 0;
  }
  Road road(*servers, file_url, printer_base, folder->path(), *api, *printers);
  std::vector<RoadRow> rows;
  rows.push_back(road.run("quiet machine"));
  std::string load_description;
  {
    LoadGenerator load;
    load_description = load.description();
    rows.push_back(road.run("all cores busy"));
  }

  fmt::print(
      "{} MiB over https into the jobs folder, then the Moonraker upload; best of {} runs;\n"
      "CPU and thread switches per GiB: this process for ours (servers elsewhere), curl's "
      "children\n\n",
      kBytes >> 20, kRuns);
  fmt::print("{:<16} {:>8} {:>8} {:>10} {:>15} {:>22}  {}\n", "road", "ours s", "curl s",
             "ours/curl", "CPU s/GiB o/c", "switches/GiB ours/curl",
             fmt::format("goal >= {:.2f}", kRatioGoal));
  for (const RoadRow& row : rows) {
    const auto& t = row.timing;
    auto secs = [](const Best& b) {
      return b.seconds ? fmt::format("{:.3f}", *b.seconds) : std::string("failed");
    };
    std::string ratio = "-";
    std::string verdict = "not met";
    if (t.ours.seconds && t.curl.seconds) {
      const double r = *t.curl.seconds / *t.ours.seconds;
      ratio = fmt::format("{:.3f}", r);
      if (r >= kRatioGoal) verdict = "met";
    }
    const std::string cpu = fmt::format("{}/{}", per_gib(row.ours, row.ours.used.cpu_seconds, 2),
                                        per_gib(row.curl, row.curl.used.cpu_seconds, 2));
    fmt::print(
        "{:<16} {:>8} {:>8} {:>10} {:>15} {:>22}  {}\n", row.name, secs(t.ours), secs(t.curl),
        ratio, cpu,
        fmt::format("{}/{}",
                    per_gib(row.ours, static_cast<double>(row.ours.used.context_switches), 0),
                    per_gib(row.curl, static_cast<double>(row.curl.used.context_switches), 0)),
        verdict);
    if (!t.ours.failure.empty()) fmt::print("  ours failed: {}\n", t.ours.failure);
    if (!t.curl.failure.empty()) fmt::print("  curl failed: {}\n", t.curl.failure);
  }
  fmt::print(
      "ours/curl: curl's time over ours (above 1: ours is faster); CPU s/GiB o/c: CPU seconds per\n"
      "GiB of the file, ours / curl's; all cores busy: another process {} threads, one per core\n",
      load_description.empty() ? std::string("failed to start its") : load_description);
  return 0;
}

}  // namespace
}  // namespace dira::bench

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--serve") == 0) {
    return dira::bench::serve(argv[2], argv[3], argv[4]);
  }
  if (argc == 2 && std::strcmp(argv[1], "--burn") == 0) return dira::bench::burn();
  return dira::bench::run();
}
