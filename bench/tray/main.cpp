// The whole program in the tray at scale: the real tillerform-dira executable, linked to the fake
// service, started in the background (the window hidden, the icon in the tray), with 50, 200 and
// 500 fake printers that all print. Our figures are the CPU of the whole program (its main
// process and the WebKit processes below it) per printer, and the growth of the main process's
// resident memory, extrapolated to ten minutes from a sample a second. The program searches the
// network once it is linked, so this runs inside a private network namespace, with a display and
// a session bus of its own (the tests' harness, tests/harness/netns.sh and display.sh), and with
// Debian's status-notifier-watcher so that the tray is the status-notifier item a panel shows.
// The fake service and printers serve from a process of their own.

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/kit/files.hpp"
#include "bench/kit/linked_agent.hpp"
#include "bench/kit/measure.hpp"
#include "bench/kit/usage.hpp"
#include "bench/scale/farm.hpp"

namespace dira::bench {
namespace {

using namespace std::chrono_literals;

// The goals, in % of one core for the whole program, by number of printers.
struct Size {
  std::size_t printers = 0;
  double goal_percent = 0;
};
constexpr Size kSizes[] = {{50, 0.3}, {200, 1.0}, {500, 2.0}};
// DIRA_BENCH_PRINTERS, when set, runs only the sizes it lists (for example "500"), each against
// the goal of the next size up.
std::vector<Size> sizes() {
  const char* text = std::getenv("DIRA_BENCH_PRINTERS");
  if (text == nullptr || *text == '\0') return {std::begin(kSizes), std::end(kSizes)};
  std::vector<Size> chosen;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(p, &end, 10);
    if (end == p) break;
    const auto* goal = std::find_if(std::begin(kSizes), std::end(kSizes),
                                    [n](const Size& s) { return s.printers >= n; });
    if (n > 0) chosen.push_back({n, goal != std::end(kSizes) ? goal->goal_percent : 2.0});
    p = *end == ',' ? end + 1 : end;
  }
  return chosen.empty() ? std::vector<Size>{std::begin(kSizes), std::end(kSizes)} : chosen;
}
constexpr double kGoalGrowthMiB = 5;
constexpr auto kGrowthSpan = 600s;
// The program's pace for a printer that prints.
constexpr auto kPollEvery = 5s;
// DIRA_BENCH_SECONDS, when set, lengthens the window, for a longer look at memory.
std::chrono::seconds window() {
  const char* text = std::getenv("DIRA_BENCH_SECONDS");
  const unsigned long seconds = text != nullptr ? std::strtoul(text, nullptr, 10) : 0;
  return seconds > 0 ? std::chrono::seconds(seconds) : 20s;
}

// A tray host on the session bus: Debian's watcher, and a host registered with it, as a panel
// does; the program then exports its icon and menu as a status-notifier item.
class TrayHost {
 public:
  static std::expected<TrayHost, std::string> start() {
    auto pid = spawn({"status-notifier-watcher"});
    if (!pid) return std::unexpected(pid.error());
    TrayHost host(*pid);
    GError* error = nullptr;
    host.bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (host.bus_ == nullptr) {
      std::string text = error != nullptr ? error->message : "no session bus";
      g_clear_error(&error);
      return std::unexpected(text);
    }
    for (int i = 0; i < 600; ++i) {
      GVariant* reply = g_dbus_connection_call_sync(
          host.bus_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
          "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost",
          g_variant_new("(s)", g_dbus_connection_get_unique_name(host.bus_)), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (reply != nullptr) {
        g_variant_unref(reply);
        return host;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::unexpected("the status-notifier watcher never came");
  }
  TrayHost(TrayHost&& other) noexcept
      : watcher_(std::exchange(other.watcher_, -1)), bus_(std::exchange(other.bus_, nullptr)) {}
  TrayHost& operator=(TrayHost&&) = delete;
  ~TrayHost() {
    if (bus_ != nullptr) g_object_unref(bus_);
    if (watcher_ > 0) {
      ::kill(watcher_, SIGTERM);
      ::waitpid(watcher_, nullptr, 0);
    }
  }

 private:
  explicit TrayHost(pid_t watcher) : watcher_(watcher) {}
  pid_t watcher_ = -1;
  GDBusConnection* bus_ = nullptr;
};

// The program, started in the background with the environment this process set up; ended with
// SIGTERM, as a session's end does.
class Program {
 public:
  // Its standard error (the log) goes to `log`.
  static std::expected<Program, std::string> start(const std::filesystem::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto pid = spawn({DIRA_PROGRAM, "--background"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    if (!pid) return std::unexpected(pid.error());
    return Program(*pid);
  }
  Program(Program&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Program& operator=(Program&&) = delete;
  ~Program() {
    if (pid_ > 0) end_process(pid_, 10s);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  explicit Program(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// CPU seconds of each process of the program's tree, by pid.
std::vector<std::pair<pid_t, double>> tree_cpu(pid_t pid) {
  std::vector<std::pair<pid_t, double>> used;
  for (const pid_t p : process_tree(pid)) {
    if (auto seconds = cpu_seconds_of(p)) used.emplace_back(p, *seconds);
  }
  return used;
}

struct Figures {
  double cpu_percent = 0;   // the whole program, of one core
  double main_percent = 0;  // its main process alone
  double answers_per_second = 0;
  double rss_start_mib = 0;
  double rss_growth_mib = 0;       // over the window
  double growth_per_span_mib = 0;  // the sampled trend, over kGrowthSpan
  std::size_t processes = 0;
};

// The least-squares slope of the samples, in MiB per second.
double trend(const std::vector<std::pair<double, double>>& samples) {
  const auto n = static_cast<double>(samples.size());
  if (samples.size() < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : samples) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return d != 0 ? (n * sxy - sx * sy) / d : 0;
}

std::expected<Figures, std::string> measure_program(Farm& farm) {
  auto home = TempFolder::make();
  if (!home) return std::unexpected(home.error());
  const LinkedAgentSetup setup = farm.linked_setup();
  auto linked = link_home(home->path(), setup, [](const core::AgentDirs& dirs) {
    return std::make_shared<core::FileStore>(dirs.config_dir / "secrets.json");
  });
  if (!linked) return std::unexpected(linked.error());
  ::setenv("TILLERFORM_URL", farm.service_url().c_str(), 1);
  ::setenv("TILLERFORM_DIRA_SECRETS", "file", 1);
  // The program's own requests beyond the service (the update feed) fail at once on a closed
  // loopback port instead of waiting on the namespace's dead route.
  for (const char* name : {"https_proxy", "HTTPS_PROXY"}) ::setenv(name, "http://127.0.0.1:9", 1);
  for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "127.0.0.1,localhost,::1", 1);

  const Farm::Counts at_start = farm.counts();
  const std::filesystem::path log = home->path() / "program.log";
  auto program = Program::start(log);
  if (!program) return std::unexpected(program.error());
  // What went wrong, with the program's last words.
  const auto failed = [&log](std::string what) {
    std::ifstream file(log);
    std::deque<std::string> last;
    for (std::string line; std::getline(file, line);) {
      last.push_back(std::move(line));
      if (last.size() > 10) last.pop_front();
    }
    for (const auto& line : last) what += "\n  " + line;
    return std::unexpected(std::move(what));
  };
  // Every printer has answered once on average (its first poll finds the print), and a further
  // whole period at the printing pace has passed.
  const std::size_t printers = farm.printers().size();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (farm.counts().answers - at_start.answers < printers) {
    if (!program->running()) return failed("the program ended");
    if (std::chrono::steady_clock::now() > deadline) {
      return failed("the printers were not polled at the printing pace");
    }
    std::this_thread::sleep_for(250ms);
  }
  std::this_thread::sleep_for(kPollEvery + 1s);

  const auto before = tree_cpu(program->pid());
  const Farm::Counts counts_before = farm.counts();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::pair<double, double>> rss;
  for (;;) {
    const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
    if (auto bytes = status_bytes_of(program->pid(), "VmRSS")) {
      rss.emplace_back(since.count(), mib(*bytes));
    }
    if (since >= window()) break;
    std::this_thread::sleep_for(1s);
  }
  const auto after = tree_cpu(program->pid());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!program->running()) return failed("the program ended");

  Figures f;
  double used = 0;
  for (const auto& [pid, seconds] : after) {
    double earlier = 0;
    for (const auto& [p, s] : before) {
      if (p == pid) earlier = s;
    }
    used += seconds - earlier;
    if (pid == program->pid()) f.main_percent = 100 * (seconds - earlier) / took.count();
  }
  f.processes = after.size();
  f.cpu_percent = 100 * used / took.count();
  f.answers_per_second =
      static_cast<double>(farm.counts().answers - counts_before.answers) / took.count();
  if (!rss.empty()) {
    f.rss_start_mib = rss.front().second;
    f.rss_growth_mib = rss.back().second - rss.front().second;
  }
  f.growth_per_span_mib = trend(rss) * static_cast<double>(kGrowthSpan.count());
  return f;
}

int run() {
  std::signal(SIGPIPE, SIG_IGN);
  fmt::print(
      "the whole program (tillerform-dira, linked, in the tray with its window hidden), every\n"
      "printer printing and polled every {} s; CPU of its main process and WebKit processes over\n"
      "{} s, as % of one core; main-process memory sampled each second, its trend taken over {}\n"
      "minutes; the fakes serve from another process\n\n",
      kPollEvery.count(), window().count(), kGrowthSpan.count() / 60);
  auto host = TrayHost::start();
  if (!host) {
    fmt::print("no tray host: {}\n", host.error());
    return 1;
  }
  fmt::print("{:>8} {:>9} {:>13} {:>8} {:>7} {:>8} {:>5} {:>8} {:>9} {:>12} {:>8} {:>7}\n",
             "printers", "ours %", "per printer %", "goal %", "ratio", "main %", "procs", "polls/s",
             "RSS MiB", "RSS +MiB", "+MiB/10m", "goal");
  for (const auto& [size, goal] : sizes()) {
    auto farm = Farm::start(size);
    if (!farm) {
      fmt::print("{:>8} failed: {}\n", size, farm.error());
      continue;
    }
    auto ours = measure_program(*farm);
    if (!ours) {
      fmt::print("{:>8} failed: {}\n", size, ours.error());
      continue;
    }
    const Figures& o = *ours;
    const bool cpu_met = o.cpu_percent < goal;
    const bool memory_met = o.growth_per_span_mib < kGoalGrowthMiB;
    fmt::print(
        "{:>8} {:>9.3f} {:>13.5f} {:>8.1f} {:>7.2f} {:>8.3f} {:>5} {:>8.1f} {:>9.1f} {:>12.2f} "
        "{:>8.2f} {:>7}\n",
        size, o.cpu_percent, o.cpu_percent / static_cast<double>(size), goal, o.cpu_percent / goal,
        o.main_percent, o.processes, o.answers_per_second, o.rss_start_mib, o.rss_growth_mib,
        o.growth_per_span_mib,
        cpu_met && memory_met ? "met"
        : cpu_met             ? "memory"
        : memory_met          ? "cpu"
                              : "missed");
  }
  fmt::print(
      "ratio: ours over the goal (below 1: met); main %: the main process alone; procs: the\n"
      "program's processes; polls/s: status answers the printers gave (the program's pace is one\n"
      "per printer every {} s); RSS +MiB: main-process growth over the window; +MiB/10m: its\n"
      "sampled trend over ten minutes (goal < {:.0f} MiB); goal: met, or what missed it\n",
      kPollEvery.count(), kGoalGrowthMiB);
  return 0;
}

// The program searches the network once linked, and the tray and window need a display and a
// session bus: the benchmark runs itself again inside the tests' harness, which makes a private
// network namespace (as root only) with a display and a bus of its own.
int run_in_harness(char** argv) {
  const std::string netns = std::string(DIRA_HARNESS) + "/netns.sh";
  const std::string display = std::string(DIRA_HARNESS) + "/display.sh";
  std::vector<std::string> args{netns, display, "/proc/self/exe"};
  for (char** a = argv + 1; *a != nullptr; ++a) args.emplace_back(*a);
  // The harness starts the same executable again: /proc/self/exe names the harness there.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    fmt::print("cannot find this executable: {}\n", std::strerror(errno));
    return 1;
  }
  self[n] = '\0';
  args[2] = self;
  auto pid = spawn(args);
  if (!pid) {
    fmt::print("the harness did not start: {}\n", pid.error());
    return 1;
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    fmt::print("skipped: the program's private network namespace needs root\n");
    return 0;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace
}  // namespace dira::bench

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--farm") == 0) {
    return dira::bench::run_farm(std::strtoul(argv[2], nullptr, 10));
  }
  const char* inside = std::getenv("DIRA_TEST_NETNS");
  if (inside == nullptr || std::string_view(inside) != "1")
    return dira::bench::run_in_harness(argv);
  return dira::bench::run();
}
