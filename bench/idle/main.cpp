// The idle benchmark: the whole program at rest, linked to a fake service, with its window shown
// and in the tray, against a bare WebKitGTK window showing a static page of the same look (the
// floor); private memory (USS) and CPU of each process with its WebKit processes over the same
// minute, side by side; and launch to the page drawn, the program's against the bare window's.
//
// It needs a display, session buses and a network of its own (a linked program searches the
// network for printers), so it starts itself again under the tests' harness: a private network
// namespace, an Xvfb display and a throwaway home. Each program and the bare window get a session
// bus of their own, so that the two programs are two single instances.

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config.hpp"
#include "bench/idle/paint.hpp"
#include "bench/idle/processes.hpp"
#include "bench/kit/measure.hpp"
#include "bench/kit/usage.hpp"
#include "tests/app/program_kit.hpp"
#include "tests/fakes/service.hpp"

namespace dira::bench::idle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using app::testing::Profile;
using dira::testing::read_file;
using dira::testing::TempDir;
using dira::testing::write_file;

constexpr std::string_view kToken = "bench-token";
constexpr std::string_view kProgramTitle = "Tillerform Dira";
constexpr std::string_view kFloorTitle = "Bare web view";
constexpr int kLaunches = 3;
constexpr double kUssGoal = 1.05;
constexpr double kCpuGoal = 1.2;
constexpr double kLaunchGoal = 1.1;
// What start-up leaves behind is over by then: the update checker's first look (30 s after
// start), the first discovery pass (6 s) and the page's first full garbage collection, which
// the web view's script engine runs some 40 s after start. The window shows what stays.
constexpr auto kSettle = 45s;
// Memory is read every few seconds; the threads' times every second.
constexpr int kMemoryEvery = 5;

// A window of `DIRA_BENCH_IDLE_SECONDS` (60 by default).
std::chrono::seconds window_length() {
  const char* text = std::getenv("DIRA_BENCH_IDLE_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

std::string ratio_text(double ours, double floor, double goal) {
  if (floor <= 0) return "ratio n/a (the floor used none)";
  const double ratio = ours / floor;
  return fmt::format("ratio {:.2f} (goal <= {:.2f}: {})", ratio, goal,
                     ratio <= goal ? "met" : fmt::format("missed by {:.2f}", ratio - goal));
}

// How long a process this benchmark started may take to end when asked.
constexpr auto kEndGrace = 5s;

// A session bus of its own, from the harness's configuration.
class Bus {
 public:
  static std::expected<std::unique_ptr<Bus>, std::string> start() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(os_error("pipe"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // It complains that it may not raise its file limit, which matters nowhere here.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto pid = spawn({"dbus-daemon", std::string("--config-file=") + DIRA_SESSION_BUS_CONFIG,
                      "--nofork", "--print-address=1"},
                     &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (!pid) {
      ::close(out[0]);
      return std::unexpected(pid.error());
    }
    auto bus = std::unique_ptr<Bus>(new Bus(*pid));
    std::FILE* read = ::fdopen(out[0], "r");
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, read) != nullptr;
    std::fclose(read);
    if (!got) return std::unexpected(std::string("the session bus did not start"));
    bus->address_ = line;
    while (!bus->address_.empty() && bus->address_.back() == '\n') bus->address_.pop_back();
    return bus;
  }
  ~Bus() { end_process(pid_, kEndGrace); }

  [[nodiscard]] const std::string& address() const { return address_; }

  // Whether somebody owns `name` on this bus now.
  [[nodiscard]] bool has_owner(const std::string& name) const {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
      g_clear_error(&error);
      return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(connection);
    return owned == TRUE;
  }

 private:
  explicit Bus(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::string address_{};
};

// One program or bare window under test, with a home, a bus and a log of its own.
class Subject {
 public:
  // The program, linked to `service` when given, else unlinked.
  static std::expected<std::unique_ptr<Subject>, std::string> program(
      const fakes::FakeService& service, bool linked) {
    auto subject = std::unique_ptr<Subject>(new Subject());
    if (auto made = subject->make_home(); !made) return std::unexpected(made.error());
    const std::string url = service.base_url();
    if (linked) subject->profile_.link(url, std::string(kToken));
    const fs::path root = subject->profile_.root();
    subject->env_.insert(
        subject->env_.end(),
        {"TILLERFORM_URL=" + url, "TILLERFORM_DIRA_HOME=" + (root / "dira").string(),
         "TILLERFORM_DIRA_SECRETS=file",
         // The update feed goes to a closed loopback port, as in the program's tests.
         "https_proxy=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9",
         "no_proxy=127.0.0.1,localhost,::1", "NO_PROXY=127.0.0.1,localhost,::1",
         "PATH=" + (root / "bin").string() + ":" + std::getenv("PATH")});
    subject->command_ = {DIRA_PROGRAM};
    return subject;
  }

  static std::expected<std::unique_ptr<Subject>, std::string> floor(const std::string& page) {
    auto subject = std::unique_ptr<Subject>(new Subject());
    if (auto made = subject->make_home(); !made) return std::unexpected(made.error());
    subject->command_ = {DIRA_FLOOR_WINDOW, page, std::string(kFloorTitle)};
    return subject;
  }

  ~Subject() {
    if (pid_ > 0) {
      const auto tree = process_tree(pid_);
      end_process(pid_, kEndGrace);
      // WebKit's processes end with their parent; any left behind are ended by id.
      for (std::size_t i = 1; i < tree.size(); ++i) ::kill(tree[i], SIGKILL);
    }
  }

  // Starts it; its output goes to its log.
  std::expected<void, std::string> start() {
    auto pid = run({});
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    return {};
  }

  // Starts the program again with the same environment and waits for it to end: the second
  // launch that hands over to the first and shows its window.
  std::expected<void, std::string> launch_again() {
    auto pid = run({});
    if (!pid) return std::unexpected(pid.error());
    int status = 0;
    ::waitpid(*pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::unexpected(std::string("the second launch failed"));
    }
    return {};
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] const Bus& bus() const { return *bus_; }
  [[nodiscard]] std::string log() const { return read_file(profile_.root() / "log"); }

 private:
  Subject() = default;

  std::expected<void, std::string> make_home() {
    auto bus = Bus::start();
    if (!bus) return std::unexpected(bus.error());
    bus_ = std::move(*bus);
    const fs::path home = profile_.root() / "home";
    const fs::path runtime = profile_.root() / "run";
    for (const auto* sub : {".local/share", ".config", ".cache"})
      fs::create_directories(home / sub);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    env_ = {"HOME=" + home.string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "XDG_RUNTIME_DIR=" + runtime.string(),
            "DBUS_SESSION_BUS_ADDRESS=" + bus_->address()};
    return {};
  }

  // `env` sets the subject's variables and then becomes the subject, so the process id is the
  // subject's own from the start.
  std::expected<pid_t, std::string> run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), env_.begin(), env_.end());
    argv.insert(argv.end(), command_.begin(), command_.end());
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = (profile_.root() / "log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    auto pid = spawn(std::move(argv), &actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  Profile profile_{};
  std::unique_ptr<Bus> bus_{};
  std::vector<std::string> env_{};
  std::vector<std::string> command_{};
  pid_t pid_ = -1;
};

// The service keeps a linked program's events stream open as the real one does: a greeting,
// then a comment every 15 s (the program gives up a stream that stays silent for a minute).
class KeptService {
 public:
  KeptService() : keeper_([this] { keep(); }) { service_.issue_token(std::string(kToken)); }
  ~KeptService() {
    stopping_ = true;
    keeper_.join();
  }
  [[nodiscard]] const fakes::FakeService& service() const { return service_; }

 private:
  void keep() {
    std::vector<std::shared_ptr<fakes::ResponseStream>> streams;
    auto last_comment = Clock::now();
    while (!stopping_) {
      if (auto stream = service_.events().next(200ms)) {
        stream->push(fakes::sse_event("hello", R"({"agentId":"agent-1"})"));
        streams.push_back(std::move(stream));
      }
      if (Clock::now() - last_comment > 15s) {
        for (auto& stream : streams) stream->push(": still here\n\n");
        last_comment = Clock::now();
      }
      std::erase_if(streams, [](const auto& stream) { return stream->finished(); });
    }
  }

  fakes::FakeService service_{};
  std::atomic<bool> stopping_ = false;
  std::thread keeper_;
};

// The bare window's page in `folder`: the static markup with the built page's own stylesheet
// (and through it the typeface) and logo.
std::expected<std::string, std::string> write_floor_page(const fs::path& folder) {
  std::optional<fs::path> stylesheet;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(DIRA_PAGE_FILES) / "assets", ec)) {
    if (entry.path().extension() == ".css") stylesheet = entry.path();
  }
  if (!stylesheet) return std::unexpected(std::string("the built page has no stylesheet"));
  std::string page = read_file(DIRA_FLOOR_PAGE);
  auto put = [&](std::string_view mark, const std::string& value) {
    if (auto at = page.find(mark); at != std::string::npos) page.replace(at, mark.size(), value);
  };
  put("@STYLESHEET@", "file://" + stylesheet->string());
  put("@LOGO@", std::string("file://") + DIRA_LOGO);
  const fs::path file = folder / "floor.html";
  write_file(file, page);
  return "file://" + file.string();
}

// Milliseconds from the start of the process to its page drawn.
std::expected<double, std::string> launch_once(std::unique_ptr<Subject> subject,
                                               std::string_view title, PaintWatch& watch) {
  const auto started = Clock::now();
  if (auto ok = subject->start(); !ok) return std::unexpected(ok.error());
  const auto drawn = watch.wait_drawn(std::string(title), 30s);
  if (!drawn) {
    return std::unexpected(
        fmt::format("{} never drew its page; its log:\n{}", title, subject->log()));
  }
  return std::chrono::duration<double, std::milli>(*drawn - started).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string process_list(const TreeUse& use) {
  std::string text;
  for (const auto& p : use.processes()) {
    text +=
        fmt::format("      {:<16} {:8.1f} MiB {:5} ticks {:9.1f} ms {:6} switches\n", p.name,
                    mib(p.private_bytes), p.ticks, static_cast<double>(p.run_ns) / 1e6, p.switches);
  }
  return text;
}

// One subject at rest: its tree read every second, its private memory every few.
struct Idle {
  std::string name{};
  pid_t pid = -1;
  std::optional<TreeUse> use{};
  std::vector<std::uint64_t> uss_samples{};

  void read(bool with_memory) {
    const auto reading = read_tree(pid);
    if (!use) use.emplace(reading);
    use->add(reading);
    if (!with_memory) return;
    std::uint64_t sum = 0;
    for (const auto& p : reading) sum += p.private_bytes;
    uss_samples.push_back(sum);
  }
  [[nodiscard]] double mean_uss_mib() const {
    double sum = 0;
    for (const auto bytes : uss_samples) sum += mib(bytes);
    return uss_samples.empty() ? 0 : sum / static_cast<double>(uss_samples.size());
  }
  [[nodiscard]] double cpu_ms() const { return static_cast<double>(use->total().run_ns) / 1e6; }
  [[nodiscard]] double ticks() const { return static_cast<double>(use->total().ticks); }
};

int run_inside() {
  PaintWatch watch;
  if (!watch.ok()) {
    fmt::print(stderr, "no display\n");
    return 1;
  }
  TempDir scratch;
  auto page = write_floor_page(scratch.path());
  if (!page) {
    fmt::print(stderr, "{}\n", page.error());
    return 1;
  }

  // Launches, one at a time, taking turns at going first: an unlinked program shows its window
  // at start, as on a computer's first run; every launch has a fresh home.
  std::vector<double> ours;
  std::vector<double> floor;
  {
    fakes::FakeService service;
    for (int i = 0; i < kLaunches; ++i) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool program = (turn == 0) == (i % 2 == 0);
        auto subject = program ? Subject::program(service, false) : Subject::floor(*page);
        if (!subject) {
          fmt::print(stderr, "{}\n", subject.error());
          return 1;
        }
        auto ms = launch_once(std::move(*subject), program ? kProgramTitle : kFloorTitle, watch);
        if (!ms) {
          fmt::print(stderr, "{}\n", ms.error());
          return 1;
        }
        (program ? ours : floor).push_back(*ms);
      }
    }
  }

  // At rest: the three side by side over the same window, so that the machine's other work
  // weighs on each alike.
  KeptService shown_service;
  KeptService tray_service;
  auto shown = Subject::program(shown_service.service(), true);
  auto tray = Subject::program(tray_service.service(), true);
  auto bare = Subject::floor(*page);
  for (auto* s : {&shown, &tray, &bare}) {
    auto ok = *s ? (**s)->start() : std::unexpected(s->error());
    if (!ok) {
      fmt::print(stderr, "{}\n", ok.error());
      return 1;
    }
  }
  const auto started = Clock::now();
  // A linked program starts in the tray; a second launch shows its window, once the first owns
  // its single-instance name.
  const std::string instance = std::string(app::kIdentifier) + ".SingleInstance";
  while (!(*shown)->bus().has_owner(instance)) {
    if (Clock::now() - started > 30s) {
      fmt::print(stderr, "the program never took its single-instance name; its log:\n{}\n",
                 (*shown)->log());
      return 1;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (auto ok = (*shown)->launch_again(); !ok) {
    fmt::print(stderr, "{}\n", ok.error());
    return 1;
  }
  if (!watch.wait_drawn(std::string(kProgramTitle), 30s) ||
      !watch.wait_drawn(std::string(kFloorTitle), 30s)) {
    fmt::print(stderr, "a window never drew its page; the program's log:\n{}\n", (*shown)->log());
    return 1;
  }
  if (!shown_service.service().wait_for(fakes::Endpoint::kEvents, 1) ||
      !tray_service.service().wait_for(fakes::Endpoint::kEvents, 1)) {
    fmt::print(stderr, "a program never listened for events\n");
    return 1;
  }
  std::this_thread::sleep_until(started + kSettle);

  std::vector<Idle> idle{{.name = "bare window", .pid = (*bare)->pid()},
                         {.name = "program, window shown", .pid = (*shown)->pid()},
                         {.name = "program, in the tray", .pid = (*tray)->pid()}};
  const auto length = window_length();
  const auto from = Clock::now();
  for (int second = 0;; ++second) {
    const bool last = Clock::now() - from >= length;
    for (auto& i : idle) i.read(last || second % kMemoryEvery == 0);
    if (last) break;
    std::this_thread::sleep_until(std::min(from + std::chrono::seconds(second + 1), from + length));
  }

  fmt::print("idle, {} s at rest after {} s of settling, the three side by side:\n", length.count(),
             kSettle.count());
  for (const auto& i : idle) {
    const auto total = i.use->total();
    fmt::print(
        "  {:<22} USS {:6.1f} MiB (mean of {}), CPU {} ticks, {:.1f} ms on a CPU, {} "
        "switches\n{}",
        i.name, i.mean_uss_mib(), i.uss_samples.size(), total.ticks, i.cpu_ms(), total.switches,
        process_list(*i.use));
  }
  const Idle& base = idle[0];
  for (std::size_t k = 1; k < idle.size(); ++k) {
    const Idle& i = idle[k];
    const std::string where = i.name.substr(std::string_view("program, ").size());
    fmt::print("idle USS, {}: ours {:.1f} MiB, floor {:.1f} MiB, {}\n", where, i.mean_uss_mib(),
               base.mean_uss_mib(), ratio_text(i.mean_uss_mib(), base.mean_uss_mib(), kUssGoal));
    fmt::print("idle CPU, {}: ours {:.0f} ticks, floor {:.0f} ticks, {}\n", where, i.ticks(),
               base.ticks(), ratio_text(i.ticks(), base.ticks(), kCpuGoal));
    fmt::print("idle CPU time, {}: ours {:.1f} ms, floor {:.1f} ms, {}\n", where, i.cpu_ms(),
               base.cpu_ms(), ratio_text(i.cpu_ms(), base.cpu_ms(), kCpuGoal));
  }
  fmt::print(
      "launch to first paint: ours {:.0f} ms (median of {}, {:.0f}), floor {:.0f} ms "
      "({:.0f}), {}\n",
      median(ours), kLaunches, fmt::join(ours, ", "), median(floor), fmt::join(floor, ", "),
      ratio_text(median(ours), median(floor), kLaunchGoal));
  return 0;
}

}  // namespace
}  // namespace dira::bench::idle

int main() {
  if (std::getenv("DIRA_TEST_NETNS") != nullptr) return dira::bench::idle::run_inside();
  // Not yet inside the harness: start this executable again under it and wait.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto pid = dira::bench::spawn({DIRA_NETNS_HARNESS, DIRA_DISPLAY_HARNESS, self.string()});
  if (!pid) {
    fmt::print(stderr, "{}\n", pid.error());
    return 1;
  }
  int status = 0;
  ::waitpid(*pid, &status, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  // The harness skips (77) where it cannot make a network namespace, as for a user without
  // root: a linked program would search the real network.
  if (code == 77) {
    fmt::print("idle: skipped, it needs a private network namespace (root)\n");
    return 0;
  }
  return code;
}
