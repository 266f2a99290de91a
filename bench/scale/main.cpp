// The scale benchmark: the agent core alone, linked, with 50, 200 and 500 fake printers (Moonraker
// and OctoPrint in turn) that all print, each polled every 5 s as the program polls a printing
// printer. Our figures are the CPU of this process per printer and the growth of its resident
// memory; the floors, from the same run against the same printers, are bare libcurl making the
// same status requests at the same pace, once with a new connection for every poll and once with
// the connections kept. The fake service and printers serve from a process of their own.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include "bench/kit/files.hpp"
#include "bench/kit/linked_agent.hpp"
#include "bench/kit/usage.hpp"
#include "bench/scale/farm.hpp"
#include "bench/scale/floor.hpp"

namespace dira::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kSizes[] = {50, 200, 500};
// DIRA_BENCH_PRINTERS, when set, runs only the sizes it lists (for example "500" or "50,500").
std::vector<std::size_t> sizes() {
  const char* text = std::getenv("DIRA_BENCH_PRINTERS");
  if (text == nullptr || *text == '\0') return {std::begin(kSizes), std::end(kSizes)};
  std::vector<std::size_t> chosen;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(p, &end, 10);
    if (end == p) break;
    if (n > 0) chosen.push_back(n);
    p = *end == ',' ? end + 1 : end;
  }
  return chosen.empty() ? std::vector<std::size_t>{std::begin(kSizes), std::end(kSizes)} : chosen;
}
// The program's pace for a printer that prints.
constexpr auto kPollEvery = 5s;
constexpr auto kOurWindow = 20s;
// DIRA_BENCH_SECONDS, when set, lengthens our window, for a longer look at memory.
std::chrono::seconds our_window() {
  const char* text = std::getenv("DIRA_BENCH_SECONDS");
  const unsigned long seconds = text != nullptr ? std::strtoul(text, nullptr, 10) : 0;
  return seconds > 0 ? std::chrono::seconds(seconds) : std::chrono::seconds(kOurWindow);
}
constexpr auto kFloorWindow = 15s;
constexpr double kGoalPercentAt500 = 1.0;
// Linear in printers: the cost of a printer at 500 at most this much above its cost at 50.
constexpr double kLinearSlack = 1.2;

struct Figures {
  double cpu_percent = 0;  // of one core
  double answers_per_second = 0;
  double connections_per_answer = 0;
  double rss_growth_mib = 0;
  double farm_percent = 0;
};

// Runs `during` for the window and takes the figures of this process and of the farm over it.
template <class F>
Figures measure_window(Farm& farm, std::chrono::seconds window, F&& during) {
  const Usage used_before = self_usage();
  const std::uint64_t rss_before = rss_bytes();
  const Farm::Counts counts_before = farm.counts();
  const double farm_before = cpu_seconds_of(farm.pid()).value_or(0);
  const auto start = std::chrono::steady_clock::now();
  during(window);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double seconds = took.count();
  Figures f;
  f.cpu_percent = 100 * (self_usage() - used_before).cpu_seconds / seconds;
  f.rss_growth_mib = mib(rss_bytes()) - mib(rss_before);
  const Farm::Counts counts_after = farm.counts();
  const auto answers = static_cast<double>(counts_after.answers - counts_before.answers);
  f.answers_per_second = answers / seconds;
  if (answers > 0) {
    f.connections_per_answer =
        static_cast<double>(counts_after.connections - counts_before.connections) / answers;
  }
  f.farm_percent = 100 * (cpu_seconds_of(farm.pid()).value_or(0) - farm_before) / seconds;
  return f;
}

std::size_t printing(core::Agent& agent) {
  const auto snapshot = core::current_state(agent);
  std::size_t count = 0;
  for (const auto& p : snapshot.printers) count += p.state == core::PrinterState::Printing;
  return count;
}

std::expected<Figures, std::string> measure_agent(Farm& farm) {
  auto home = TempFolder::make();
  if (!home) return std::unexpected(home.error());
  const LinkedAgentSetup setup = farm.linked_setup();
  platform::Runtime runtime;
  auto made = make_linked_agent(home->path(), setup);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<core::Agent> agent = *made;
  start_on(runtime, agent);

  const std::size_t wanted = farm.printers().size();
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (printing(*agent) < wanted) {
    if (std::chrono::steady_clock::now() > deadline) {
      const std::size_t seen = printing(*agent);
      stop_and_drop(runtime, agent);
      return std::unexpected(
          fmt::format("only {} of {} printers showed their print", seen, wanted));
    }
    std::this_thread::sleep_for(250ms);
  }
  // Every monitor has had a whole period at its printing pace before the window opens.
  std::this_thread::sleep_for(kPollEvery + 1s);
  const Figures figures =
      measure_window(farm, our_window(), [](auto window) { std::this_thread::sleep_for(window); });
  const std::size_t still = printing(*agent);
  stop_and_drop(runtime, agent);
  if (still < wanted) {
    return std::unexpected(
        fmt::format("{} of {} printers stopped showing their print", wanted - still, wanted));
  }
  return figures;
}

Figures measure_floor(Farm& farm, bool keep_connections) {
  std::optional<FloorPoller> poller;
  poller.emplace(farm.printers(), kPollEvery, keep_connections);
  // The first period opens every connection; the window starts after it.
  std::this_thread::sleep_for(kPollEvery + 1s);
  Figures figures =
      measure_window(farm, kFloorWindow, [](auto window) { std::this_thread::sleep_for(window); });
  poller.reset();
  return figures;
}

struct Scenario {
  std::size_t printers = 0;
  std::optional<Figures> ours{};
  std::string failure{};
  Figures fresh{};
  Figures kept{};
};

std::string percent(double p) {
  return fmt::format("{:.3f}", p);
}

int run() {
  std::signal(SIGPIPE, SIG_IGN);
  fmt::print(
      "the agent core alone, linked, every printer printing and polled every {} s; CPU of this\n"
      "process over {} s (floors over {} s), as % of one core; the fakes serve from another\n"
      "process, whose CPU is shown apart\n\n",
      kPollEvery.count(), our_window().count(), kFloorWindow.count());
  std::vector<Scenario> scenarios;
  for (const std::size_t size : sizes()) {
    Scenario s{.printers = size};
    auto farm = Farm::start(size);
    if (!farm) {
      s.failure = farm.error();
      scenarios.push_back(std::move(s));
      continue;
    }
    auto ours = measure_agent(*farm);
    if (ours) {
      s.ours = *ours;
    } else {
      s.failure = ours.error();
    }
    s.fresh = measure_floor(*farm, false);
    s.kept = measure_floor(*farm, true);
    scenarios.push_back(std::move(s));
  }

  fmt::print("{:>8} {:>9} {:>13} {:>8} {:>10} {:>9} {:>12} {:>13} {:>7}\n", "printers", "ours %",
             "per printer %", "polls/s", "conn/poll", "RSS +MiB", "floor new %", "floor kept %",
             "farm %");
  for (const Scenario& s : scenarios) {
    const std::string floors =
        fmt::format("{:>12} {:>13}", percent(s.fresh.cpu_percent), percent(s.kept.cpu_percent));
    if (!s.ours) {
      fmt::print("{:>8} {:>9} {:>13} {:>8} {:>10} {:>9} {} {:>7}\n", s.printers, "failed", "-", "-",
                 "-", "-", floors, "-");
      fmt::print("  ours failed: {}\n", s.failure);
      continue;
    }
    const Figures& o = *s.ours;
    fmt::print("{:>8} {:>9} {:>13} {:>8.1f} {:>10.2f} {:>9.2f} {} {:>7.1f}\n", s.printers,
               percent(o.cpu_percent), fmt::format("{:.5f}", o.cpu_percent / s.printers),
               o.answers_per_second, o.connections_per_answer, o.rss_growth_mib, floors,
               o.farm_percent);
  }
  fmt::print("floors' connections per poll: new {}, kept {}\n",
             fmt::join(scenarios | std::views::transform([](const Scenario& s) {
                         return fmt::format("{:.2f}", s.fresh.connections_per_answer);
                       }),
                       " / "),
             fmt::join(scenarios | std::views::transform([](const Scenario& s) {
                         return fmt::format("{:.2f}", s.kept.connections_per_answer);
                       }),
                       " / "));
  fmt::print("\n{:>8} {:>22} {:>22}\n", "printers", "ours / floor (new)", "ours / floor (kept)");
  for (const Scenario& s : scenarios) {
    if (!s.ours) continue;
    auto ratio = [&](const Figures& floor) {
      return floor.cpu_percent > 0 ? fmt::format("{:.2f}", s.ours->cpu_percent / floor.cpu_percent)
                                   : std::string("-");
    };
    fmt::print("{:>8} {:>22} {:>22}\n", s.printers, ratio(s.fresh), ratio(s.kept));
  }

  const Scenario& first = scenarios.front();
  const Scenario& last = scenarios.back();
  if (first.ours && last.ours) {
    const double at_last = last.ours->cpu_percent;
    const double growth = (at_last / last.printers) / (first.ours->cpu_percent / first.printers);
    fmt::print("\n{} printers: {:.3f}% of a core (goal < {:.0f}%: {})\n", last.printers, at_last,
               kGoalPercentAt500, at_last < kGoalPercentAt500 ? "met" : "not met");
    fmt::print("cost of a printer at {} over its cost at {}: {:.2f} (linear: at most {:.1f}: {})\n",
               last.printers, first.printers, growth, kLinearSlack,
               growth <= kLinearSlack ? "met" : "not met");
  }
  fmt::print(
      "polls/s: status answers the printers gave over the window (the program's pace is one per\n"
      "printer every {} s); conn/poll: connections the printers accepted per answer; floor new /\n"
      "kept: bare libcurl making the same requests, each on a new connection / on kept\n"
      "connections; farm %: the fake service and printers, not in ours\n",
      kPollEvery.count());
  return 0;
}

}  // namespace
}  // namespace dira::bench

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--farm") == 0) {
    return dira::bench::run_farm(std::strtoul(argv[2], nullptr, 10));
  }
  return dira::bench::run();
}
