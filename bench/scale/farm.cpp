/*
 * Runs many fake printers and a fake service in a child process, and gives the parent a handle to
 * it. The two sides talk in lines: run_farm sends one "printer" line per printer and then "ready",
 * after which it answers each "stats" until its input ends. Farm::start has to read up to "ready"
 * before counts can pair a request with its reply. Inside the child, a ticker thread moves the
 * prints on and a keeper thread holds the event streams open, while the main thread serves the
 * parent.
 */
#include "bench/scale/farm.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/fakes/moonraker.hpp"
#include "tests/fakes/octoprint.hpp"
#include "tests/fakes/service.hpp"

namespace dira::bench {

namespace {

using namespace std::chrono_literals;

// Every name has its own lower-cased form, and some differ from others only in case or begin with
// a letter beyond ASCII, as the names of a real farm do.
std::string printer_name(std::size_t i) {
  // The stems repeat every five printers and the index keeps names distinct: 7 gives "Ender 3
  // 007".
  static constexpr std::string_view kStems[] = {"Voron", "prusa MK4", "Ender 3", "Émile", "voron"};
  return fmt::format("{} {:03}", kStems[i % std::size(kStems)], i);
}

// A print of an hour that began `elapsed` seconds before the farm started, plus the farm's time.
constexpr double kPrintSeconds = 3600;

// Even farm indexes are Moonrakers and odd ones OctoPrints, so printer i sits at i / 2 in its own
// vector. The ticker and the main thread both walk these vectors without a common lock, so they
// must not change after construction.
class Printers {
 public:
  // An odd count gives one more Moonraker: 5 makes three of them and two OctoPrints.
  explicit Printers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i % 2 == 0) {
        moonrakers_.push_back(std::make_unique<fakes::FakeMoonraker>());
      } else {
        auto octoprint = std::make_unique<fakes::FakeOctoPrint>();
        // The same key that linked_setup hands to the agent.
        octoprint->accept_key(std::string(kOctoPrintKey));
        octoprints_.push_back(std::move(octoprint));
      }
    }
  }

  // Moves every print on to `seconds` since the farm started.
  void advance(double seconds) {
    // Vector slot 1 is farm index 2, which starts at 180 s; ten seconds in, 190 / 3600 gives a
    // progress of about 0.053. The latest start is 1800 s, so progress stays within 1 for the
    // farm's first 1800 seconds.
    for (std::size_t i = 0; i < moonrakers_.size(); ++i) {
      const double done = start_of(2 * i) + seconds;
      moonrakers_[i]->set_print(fakes::KlipperPrint{.state = "printing",
                                                    .filename = file_name(2 * i),
                                                    .print_duration = done,
                                                    .progress = done / kPrintSeconds});
    }
    for (std::size_t i = 0; i < octoprints_.size(); ++i) {
      const double done = start_of(2 * i + 1) + seconds;
      // Completion is a percentage here, where Moonraker takes a fraction. Farm index 1 starts at
      // 120 s: 3.33 percent done and 3480 s left.
      octoprints_[i]->set_job(
          fakes::OctoJob{.state = "Printing",
                         .file_name = file_name(2 * i + 1),
                         .completion = 100 * done / kPrintSeconds,
                         .print_time_left = static_cast<std::int64_t>(kPrintSeconds - done)});
    }
  }

  // Status answers since the last call; the requests kept so far are let go, so that the farm's
  // memory stays flat however long it runs.
  std::uint64_t take_status_answers() {
    // Each call empties what it counted, so a caller must add the result to the running total or
    // those answers are lost. Both the ticker and the "stats" reply do so.
    std::uint64_t answers = 0;
    for (auto& m : moonrakers_) {
      answers += m->count(fakes::MoonrakerCall::kObjectsQuery);
      m->server().clear_requests();
    }
    for (auto& o : octoprints_) {
      answers += o->count(fakes::OctoEndpoint::kJob);
      o->server().clear_requests();
    }
    return answers;
  }

  // Summed afresh from the servers' own counters, so run_farm reports it directly and keeps no
  // total.
  [[nodiscard]] std::uint64_t connections() const {
    std::uint64_t accepted = 0;
    for (const auto& m : moonrakers_) accepted += m->server().accepted_connections();
    for (const auto& o : octoprints_) accepted += o->server().accepted_connections();
    return accepted;
  }

  // Weaves the two vectors back into farm order. The service's list and the "printer" lines both
  // come from this result, so their ids agree.
  [[nodiscard]] std::vector<nlohmann::json> listing() const {
    std::vector<nlohmann::json> listed;
    for (std::size_t i = 0; i < moonrakers_.size() + octoprints_.size(); ++i) {
      const bool octo = i % 2 == 1;
      const int port = octo ? octoprints_[i / 2]->server().port() : moonrakers_[i / 2]->port();
      listed.push_back({{"id", fmt::format("p{}", i)},
                        {"kind", octo ? "octoprint" : "moonraker"},
                        {"name", printer_name(i)},
                        {"host", "127.0.0.1"},
                        {"port", port}});
    }
    return listed;
  }

 private:
  static std::string file_name(std::size_t i) { return fmt::format("part-{:03}.gcode", i); }
  // Prints are spread over the first half of their hour, so that none ends during a run.
  static double start_of(std::size_t i) { return 60.0 + static_cast<double>(i % 30) * 60.0; }

  std::vector<std::unique_ptr<fakes::FakeMoonraker>> moonrakers_;
  std::vector<std::unique_ptr<fakes::FakeOctoPrint>> octoprints_;
};

}  // namespace

// Blocks until the child reports "ready". Lines that start with another word than "ready" or
// "printer" are skipped.
std::expected<Farm, std::string> Farm::start(std::size_t printers) {
  auto child = Child::start_self({"--farm", std::to_string(printers)});
  if (!child) return std::unexpected(child.error());
  Farm farm(std::move(*child));
  for (;;) {
    auto line = farm.child_.read_line();
    if (!line) return std::unexpected("the farm ended before it was ready");
    std::istringstream words(*line);
    std::string word;
    words >> word;
    if (word == "ready") {
      words >> farm.service_url_;
      return farm;
    }
    if (word == "printer") {
      FarmPrinter printer;
      std::string kind;
      words >> printer.id >> kind >> printer.status_url;
      printer.octoprint = kind == "octoprint";
      farm.printers_.push_back(std::move(printer));
    }
  }
}

// Only OctoPrints get credentials. The token is the one run_farm issues to the service.
LinkedAgentSetup Farm::linked_setup() const {
  LinkedAgentSetup setup{.service_url = service_url_, .token = std::string(kFarmToken)};
  for (const auto& p : printers_) {
    if (p.octoprint) {
      setup.credentials.emplace_back(p.id,
                                     core::Credentials{.api_key = std::string(kOctoPrintKey)});
    }
  }
  return setup;
}

// `answers` is a total since the farm started, so a rate needs the difference of two calls. If the
// child cannot be reached, the default Counts comes back.
Farm::Counts Farm::counts() {
  Counts counts;
  if (!child_.send_line("stats")) return counts;
  const auto line = child_.read_line();
  if (!line) return counts;
  std::istringstream words(*line);
  std::string word;
  words >> word >> counts.answers >> counts.connections;
  return counts;
}

int run_farm(std::size_t count) {
  // A client that goes away mid-answer must not end the farm.
  std::signal(SIGPIPE, SIG_IGN);
  fakes::FakeService service;
  service.issue_token(std::string(kFarmToken));
  Printers printers(count);
  // Set before the printers are listed, so that the first poll already finds a print under way.
  printers.advance(0);
  const auto listed = printers.listing();
  service.set_printers(listed);

  // Guards `stopping` and `answers`, which the threads share.
  std::mutex mutex;
  std::condition_variable stop_asked;
  bool stopping = false;
  std::uint64_t answers = 0;

  // The prints move on every second.
  std::thread ticker([&] {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex);
    // A timeout returns false and runs one tick; a set `stopping` returns true and ends the loop.
    while (!stop_asked.wait_for(lock, 1s, [&] { return stopping; })) {
      // Released during the tick, so that neither the keeper nor a "stats" reply waits for the
      // whole round of printers.
      lock.unlock();
      // Measured from the start rather than added up per tick, so late ticks do not make the
      // prints drift.
      const std::chrono::duration<double> since = std::chrono::steady_clock::now() - start;
      printers.advance(since.count());
      const std::uint64_t taken = printers.take_status_answers();
      service.server().clear_requests();
      lock.lock();
      answers += taken;
    }
  });
  // The agent gives up a stream that stays quiet for a minute; a comment now and then keeps it.
  std::thread keeper([&] {
    // Holding the streams here lets later comments reach them.
    std::vector<std::shared_ptr<fakes::ResponseStream>> streams;
    auto last_comment = std::chrono::steady_clock::now();
    for (;;) {
      {
        // Held only for the check. The keeper does not wait on the condition variable; it sees
        // `stopping` on its next pass.
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
      if (auto stream = service.events().next(200ms)) {
        stream->push(fakes::sse_event("hello", R"({"agentId":"agent-1"})"));
        streams.push_back(std::move(stream));
      }
      if (std::chrono::steady_clock::now() - last_comment > 15s) {
        // A line that begins with a colon is a comment in server-sent events: it carries traffic
        // but no event.
        for (auto& s : streams) s->push(": still here\n\n");
        last_comment = std::chrono::steady_clock::now();
      }
      // Dropping finished streams keeps the list from growing as the agent reconnects.
      std::erase_if(streams, [](const auto& s) { return s->finished(); });
    }
  });

  for (std::size_t i = 0; i < listed.size(); ++i) {
    const bool octo = listed[i]["kind"] == "octoprint";
    const int port = listed[i]["port"];
    const std::string path =
        octo ? "/api/job" : "/printer/objects/query?print_stats&virtual_sdcard&webhooks";
    tell_parent(fmt::format("printer {} {} http://127.0.0.1:{}{}",
                            listed[i]["id"].get<std::string>(), octo ? "octoprint" : "moonraker",
                            port, path));
  }
  // Must follow all the "printer" lines, because Farm::start stops reading at this one.
  tell_parent("ready " + service.base_url());
  // Ends when the parent closes its side, which is the signal to shut down.
  while (auto line = read_parent_line()) {
    if (*line == "stats") {
      std::uint64_t now = printers.take_status_answers();
      std::lock_guard lock(mutex);
      answers += now;
      tell_parent(fmt::format("stats {} {}", answers, printers.connections()));
    }
  }
  {
    // Set under the mutex, so the ticker cannot check the flag and then miss the notification.
    std::lock_guard lock(mutex);
    stopping = true;
  }
  stop_asked.notify_all();
  // Both threads use this function's locals by reference, so they must finish before it returns.
  ticker.join();
  keeper.join();
  return 0;
}

}  // namespace dira::bench
