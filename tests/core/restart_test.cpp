// The agent as a process of its own, killed (SIGKILL) at chosen moments and started again on the
// same home, against the fake service and a fake Moonraker in this process: every job is printed
// once and its outcome reaches the service once, whatever the kill interrupted.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/core/agent_kit.hpp"
#include "tests/fakes/moonraker.hpp"
#include "tests/fakes/service.hpp"
#include "tests/harness/agent_process.hpp"

namespace dira::core {
namespace {

using namespace testing;
using dira::testing::AgentHome;
using dira::testing::AgentProcess;
using fakes::Endpoint;
using fakes::MoonrakerCall;
using fakes::PrintRun;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* kRestartedSentence =
    "Tillerform Dira restarted during the print and couldn't tell how it ended";

// The waits of the agent under test, shortened.
std::vector<std::string> fast_waits(std::vector<std::string> more = {}) {
  std::vector<std::string> waits{
      "watch_every=200",        "watch_fresh_every=100",   "monitor_busy_every=200",
      "monitor_idle_every=500", "status_limit=400",        "report_settle=20",
      "report_busy_every=200",  "resume_look_every=50",    "reconnect=100",
      "fetch_retry=100",        "stream_quiet_limit=5000", "service_call_limit=2000",
      "start_deadline=3000"};
  // A later one of the same name wins.
  waits.insert(waits.end(), more.begin(), more.end());
  return waits;
}

class KilledAgent : public ::testing::Test {
 protected:
  dira::testing::TempDir root;
  fakes::FakeService service;
  fakes::FakeServer files;
  fakes::FakeMoonraker printer;
  AgentHome home{root.path() / "dira", service.base_url()};
  std::optional<AgentProcess> agent;

  std::mutex mutex;
  bool reports_down = false;
  std::vector<json> accepted;  // the job entries of every report the service accepted
  std::map<std::string, std::string> offered;  // the service's jobs and where they stand

  void SetUp() override {
    service.issue_token("tok");
    home.link("tok");
    service.set_printers({printer_config()});
    files.on("GET", "/f/.*", fakes::reply_text(200, "G28\nG1 X10\n"));
    service.handle(Endpoint::kReport,
                   [this](const fakes::CapturedRequest& request, httplib::Response& res) {
                     std::lock_guard lock(mutex);
                     if (reports_down) {
                       res.status = 503;
                       return;
                     }
                     const auto body = json::parse(request.body, nullptr, false);
                     if (body.is_object() && body.contains("jobs")) {
                       for (const auto& entry : body["jobs"]) {
                         accepted.push_back(entry);
                         // As the service does, a job stands where its last accepted report put it.
                         if (offered.contains(entry.value("id", ""))) {
                           offered[entry["id"]] = entry.value("status", "");
                         }
                       }
                       list_offered();
                     }
                     res.status = 200;
                     res.set_content(R"({"ok":true})", "application/json");
                   });
  }

  void TearDown() override { agent.reset(); }

  json printer_config() {
    return {{"id", "p1"},
            {"kind", "moonraker"},
            {"name", "Voron"},
            {"host", "127.0.0.1"},
            {"port", printer.port()}};
  }

  // A print job for the printer, with `status` on the service and in its job list.
  void offer(const std::string& id, const std::string& status) {
    std::lock_guard lock(mutex);
    offered[id] = status;
    list_offered();
  }
  // Under the mutex.
  void list_offered() {
    std::vector<fakes::JobListing> listing;
    for (const auto& [id, status] : offered) {
      service.set_job(id, json{{"id", id},
                               {"action", "print"},
                               {"status", status},
                               {"printer", printer_config()},
                               {"file",
                                {{"url", files.base_url() + "/f/cube.gcode"},
                                 {"name", "cube.gcode"},
                                 {"format", "gcode"}}}});
      listing.push_back({.id = id, .status = status});
    }
    service.set_jobs(listing);
  }

  void start(std::vector<std::string> more_waits = {}) {
    agent.emplace(DIRA_AGENT_PROCESS, home, fast_waits(std::move(more_waits)),
                  root.path() / "agent.log");
    ASSERT_TRUE(agent->started());
  }
  void kill_agent() {
    if (agent) agent->kill();
    agent.reset();
  }

  void set_reports_down(bool down) {
    std::lock_guard lock(mutex);
    reports_down = down;
  }

  // The job entries the service accepted for `id`, and the outcomes among them.
  std::vector<json> accepted_of(const std::string& id) {
    std::lock_guard lock(mutex);
    std::vector<json> out;
    for (const auto& entry : accepted) {
      if (entry.value("id", "") == id) out.push_back(entry);
    }
    return out;
  }
  static bool is_outcome(const json& entry) {
    const std::string status = entry.value("status", "");
    return status != "sending" && status != "printing";
  }
  std::vector<std::string> outcomes_of(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& entry : accepted_of(id)) {
      if (is_outcome(entry)) out.push_back(entry.value("status", ""));
    }
    return out;
  }
  std::optional<json> last_outcome_of(const std::string& id) {
    std::optional<json> last;
    for (const auto& entry : accepted_of(id)) {
      if (is_outcome(entry)) last = entry;
    }
    return last;
  }

  // Waits until the service has accepted an outcome of `id`, and then for `more` reports after
  // it, by which time a second outcome, were one to come, would have come with them.
  bool settled(const std::string& id, std::size_t more = 4) {
    if (!eventually([&] { return !outcomes_of(id).empty(); })) return false;
    return more_reports(more);
  }
  // An idle agent reports once a minute; a printer whose message changes wakes it, once per
  // change its monitor reads.
  bool more_reports(std::size_t more) {
    const std::size_t reports = service.count(Endpoint::kReport);
    for (std::size_t i = 1; i <= more; ++i) {
      auto now = printer.print();
      now.message = "settling " + std::to_string(i);
      printer.set_print(now);
      if (!service.wait_for(Endpoint::kReport, reports + i)) return false;
    }
    return true;
  }

  // A print of two and a half seconds is under way and watched when the agent is killed; the
  // service heard nothing of it and lists the job as sending. Its reports get through again.
  void kill_during_a_print_the_service_never_heard_of() {
    printer.run_prints([](const std::string&) { return milliseconds(2500); });
    set_reports_down(true);
    offer("j1", "sending");
    start();
    ASSERT_TRUE(eventually([&] { return !home.settings().watched_jobs.empty(); }));
    kill_agent();
    set_reports_down(false);
  }

  std::size_t uploads() { return printer.count(MoonrakerCall::kUpload); }
  std::vector<PrintRun> prints() { return printer.prints(); }
  bool print_ended() {
    const auto runs = prints();
    return !runs.empty() && runs.back().end != PrintRun::End::kRunning;
  }
  // The print's end is in the agent's hands: its watch no longer holds it.
  bool outcome_decided() {
    const auto settings = home.settings();
    return print_ended() && settings.watched_jobs.empty() && settings.starting_jobs.empty();
  }
};

TEST_F(KilledAgent, AnOutcomeSurvivesAKillDuringAReportOutage) {
  printer.run_prints([](const std::string&) { return milliseconds(800); });
  offer("j1", "queued");
  start();
  ASSERT_TRUE(eventually([&] { return !prints().empty(); }));
  // The service heard that it prints, and then hears nothing more.
  offer("j1", "printing");
  set_reports_down(true);
  ASSERT_TRUE(eventually([&] { return outcome_decided(); }));
  kill_agent();

  set_reports_down(false);
  start();
  ASSERT_TRUE(settled("j1"));
  EXPECT_EQ(outcomes_of("j1"), std::vector<std::string>{"done"});
  EXPECT_EQ(uploads(), 1u);
  EXPECT_TRUE(home.settings().pending_outcomes.empty());
}

TEST_F(KilledAgent, AWatchedJobTheServiceStillListsAsSendingIsNotSentAgain) {
  ASSERT_NO_FATAL_FAILURE(kill_during_a_print_the_service_never_heard_of());
  start();
  ASSERT_TRUE(settled("j1"));
  EXPECT_EQ(outcomes_of("j1"), std::vector<std::string>{"done"});
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(prints().size(), 1u);
}

TEST_F(KilledAgent, AKillBetweenThePrintersAcceptanceAndItsRecordSendsNothingTwice) {
  printer.run_prints([](const std::string&) { return milliseconds(1500); });
  // The printer takes the file and starts it, and its answer is held back: the agent dies not
  // knowing.
  printer.server().delay_answers([](const fakes::CapturedRequest& request) {
    return request.path == "/server/files/upload" ? milliseconds(60'000) : milliseconds(0);
  });
  offer("j1", "sending");
  start();
  ASSERT_TRUE(eventually([&] { return !prints().empty(); }));
  EXPECT_TRUE(home.settings().watched_jobs.empty());
  kill_agent();

  printer.server().delay_answers(nullptr);
  start();
  ASSERT_TRUE(settled("j1"));
  EXPECT_EQ(outcomes_of("j1"), std::vector<std::string>{"done"});
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(prints().size(), 1u);
}

TEST_F(KilledAgent, AWatchedJobIsReportedOnceAcrossTwoRestarts) {
  ASSERT_NO_FATAL_FAILURE(kill_during_a_print_the_service_never_heard_of());
  start();
  ASSERT_TRUE(settled("j1"));
  kill_agent();
  // Nothing of the ended job is left to take up or to report again.
  EXPECT_TRUE(home.settings().watched_jobs.empty());
  start();
  ASSERT_TRUE(more_reports(4));
  EXPECT_EQ(outcomes_of("j1"), std::vector<std::string>{"done"});
  EXPECT_EQ(uploads(), 1u);
}

// The print ends while the agent is down, and another print (of somebody else's) starts on the
// printer before the agent is back.
TEST_F(KilledAgent, AWatchEndsWhenThePrinterShowsAnotherFile) {
  offer("j1", "queued");
  start();
  ASSERT_TRUE(eventually([&] { return !home.settings().watched_jobs.empty(); }));
  printer.set_print({.state = "printing", .filename = "cube.gcode", .progress = 0.4});
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : accepted_of("j1")) {
      if (entry["progress"] == 0.4) return true;
    }
    return false;
  }));
  kill_agent();
  printer.set_print({.state = "printing", .filename = "vase.gcode", .progress = 0.1});

  start();
  ASSERT_TRUE(settled("j1"));
  const auto outcome = last_outcome_of("j1");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ((*outcome)["status"], "failed");
  EXPECT_EQ((*outcome)["error"], kRestartedSentence);
  double progress = 0;
  for (const auto& entry : accepted_of("j1")) {
    if (entry["status"] != "printing" || !entry["progress"].is_number()) continue;
    EXPECT_GE(entry["progress"].get<double>(), progress) << "it followed another print";
    progress = entry["progress"].get<double>();
  }
}

TEST_F(KilledAgent, ACancelThatComesAfterThePrintEndedLeavesTheNextPrintAlone) {
  offer("j1", "queued");
  start();
  ASSERT_TRUE(eventually([&] { return !home.settings().watched_jobs.empty(); }));
  kill_agent();
  printer.set_print({.state = "printing", .filename = "vase.gcode", .progress = 0.1});

  // The resumed watch reads the printer late, so the cancel is there before its first reading.
  const std::size_t streams = service.events().opened();
  start({"watch_every=3000"});
  std::shared_ptr<fakes::ResponseStream> stream;
  for (std::size_t i = 0; i <= streams; ++i) stream = service.events().next();
  ASSERT_TRUE(stream);
  stream->push(fakes::sse_event("cancel", R"({"jobId":"j1"})"));

  ASSERT_TRUE(settled("j1"));
  EXPECT_EQ(printer.count(MoonrakerCall::kCancel), 0u);
  EXPECT_EQ(printer.print().state, "printing");
  EXPECT_EQ(printer.print().filename, "vase.gcode");
  const auto outcome = last_outcome_of("j1");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ((*outcome)["status"], "failed");
}

TEST_F(KilledAgent, AShortPrintThatFinishedDuringHungStatusCallsIsDone) {
  printer.run_prints([](const std::string&) { return milliseconds(600); });
  // While the print runs, no status answer comes within the agent's limit.
  printer.server().delay_answers([this](const fakes::CapturedRequest& request) {
    const bool running = !prints().empty() && prints().back().end == PrintRun::End::kRunning;
    return request.path == "/printer/objects/query" && running ? milliseconds(2000)
                                                               : milliseconds(0);
  });
  // The outcome also has to outlive a kill before the service takes it.
  set_reports_down(true);
  offer("j1", "queued");
  start();
  ASSERT_TRUE(eventually([&] { return outcome_decided(); }));
  kill_agent();

  set_reports_down(false);
  start();
  ASSERT_TRUE(settled("j1"));
  EXPECT_EQ(outcomes_of("j1"), std::vector<std::string>{"done"});
  EXPECT_EQ(uploads(), 1u);
}

}  // namespace
}  // namespace dira::core
