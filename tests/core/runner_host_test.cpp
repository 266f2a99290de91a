/*
 * Checks what the agent does with the news its job runners and printer monitors bring. Job reports
 * go through a queue that merges repeated statuses, and the runner host also records each step of
 * a print in config.json, which the tests read back as the next start would. Printer statuses are
 * set by hand while the printer's own monitor stays silent, and come out as notices, published
 * state and the last status seen of each file. The order of calls matters throughout, since the
 * same report or status can have another effect the second time.
 */
#include "dira-core/src/runner_host.hpp"

#include <gtest/gtest.h>

#include "dira-core/src/jobs.hpp"
#include "dira-core/src/lifecycle.hpp"
#include "dira-core/src/monitor.hpp"
#include "dira-core/src/printers.hpp"
#include "tests/core/agent_kit.hpp"
#include "tests/core/runner_kit.hpp"

namespace dira::core {
namespace {

using namespace testing;

// Within this namespace it hides the kit's function of the same name, which makes a PrinterStatus
// and not a report.
JobReport printing(std::string id, double progress) {
  auto r = JobReport::make(std::move(id), JobStatus::Printing);
  r.progress = progress;
  return r;
}

// One line per report, such as "B printing 0.5". The progress is cut to three characters, not
// rounded (0.500000 gives 0.5), and left out when the report has none.
std::vector<std::string> describe(const std::vector<JobReport>& queue) {
  std::vector<std::string> out;
  for (const auto& r : queue) {
    out.push_back(r.id + " " + std::string(wire_name(r.status)) +
                  (r.progress ? " " + std::to_string(*r.progress).substr(0, 3) : ""));
  }
  return out;
}

// A report is compared with the latest one of the same job, whatever other jobs have queued in
// between. A's 0.3 replaces its 0.2, and B's 0.5 takes the place of its 0.1 ahead of A's. After
// A's done, a printing report of A is a change again, so it is added at the end and the earlier
// 0.3 stays.
TEST(JobReportQueue, RepeatedStatusesCollapseAndChangesStayInOrder) {
  std::vector<JobReport> q;
  queue_job_report(q, JobReport::make("A", JobStatus::Sending));
  queue_job_report(q, printing("B", 0.1));
  queue_job_report(q, printing("A", 0.2));
  queue_job_report(q, printing("A", 0.3));
  EXPECT_EQ(describe(q),
            (std::vector<std::string>{"A sending", "B printing 0.1", "A printing 0.3"}));
  queue_job_report(q, printing("B", 0.5));
  EXPECT_EQ(describe(q),
            (std::vector<std::string>{"A sending", "B printing 0.5", "A printing 0.3"}));
  queue_job_report(q, JobReport::make("A", JobStatus::Done));
  queue_job_report(q, printing("A", 0.4));
  EXPECT_EQ(describe(q), (std::vector<std::string>{"A sending", "B printing 0.5", "A printing 0.3",
                                                   "A done", "A printing 0.4"}));
}

class Host : public AgentFixture {
 protected:
  void SetUp() override { make_agent(); }
  std::shared_ptr<RunnerHost> host() { return make_runner_host(agent); }
};

TEST_F(Host, JobUpdatesQueueReportsAndRecordEndedJobs) {
  auto h = host();
  h->job_update(JobReport::make("j1", JobStatus::Sending));
  // Handing a job off ends it as far as the agent is concerned, while sending doesn't: j2 alone is
  // recorded as finished, and can't be claimed again.
  h->job_update(JobReport::make("j2", JobStatus::HandedOff));
  EXPECT_EQ(agent->job_reports.copy().size(), 2u);
  const auto finished = agent->finished_jobs.copy();
  EXPECT_FALSE(finished.contains("j1"));
  EXPECT_TRUE(finished.contains("j2"));
  EXPECT_FALSE(claim_job(*agent, "j2").has_value());
  // The wake-up is stored for the report loop's next wait.
  EXPECT_TRUE(
      rt.block_on(platform::with_timeout(agent->report_wakeup.wait(), std::chrono::seconds(10))));
}

TEST_F(Host, WatchedPrintsAreKeptInConfigJson) {
  auto h = host();
  h->watch({.job_id = "j1", .printer_id = "p1", .file_name = "a.gcode", .started_at_unix = 1});
  h->watch({.job_id = "j2", .printer_id = "p1", .file_name = "b.gcode", .started_at_unix = 2});
  // Watching j1 again replaces its entry and moves it to the end, so the list becomes j2 and then
  // j1 with c.gcode.
  h->watch({.job_id = "j1", .printer_id = "p2", .file_name = "c.gcode", .started_at_unix = 3});
  auto saved = load_settings(agent->config_json()).watched_jobs;
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].job_id, "j2");
  EXPECT_EQ(saved[1].file_name, "c.gcode");
  h->unwatch("j2");
  // A job without an entry is no error and takes nothing else out: j1 is still there below.
  h->unwatch("nobody");
  EXPECT_EQ(load_settings(agent->config_json()).watched_jobs.size(), 1u);
}

// Each step of a print is one save of config.json, so that a crash between two steps finds the
// print in exactly one of the lists.
TEST_F(Host, APrintGoesFromStartingToWatchedToItsOutcomeAndEndsOnce) {
  auto h = host();
  const WatchedJob cube{.job_id = "j1", .printer_id = "p1", .file_name = "cube.gcode"};
  const WatchedJob vase{.job_id = "j2", .printer_id = "p1", .file_name = "vase.gcode"};
  // The answer lists the prints already watched on the same printer, and there are none yet.
  EXPECT_TRUE(h->starting(cube).empty());
  // A job counts as watched from the moment it is starting, before the printer has taken it.
  EXPECT_TRUE(h->watching("j1"));
  auto saved = load_settings(agent->config_json());
  EXPECT_EQ(saved.starting_jobs, std::vector<WatchedJob>{cube});
  EXPECT_TRUE(saved.watched_jobs.empty());

  // Moves the entry from one list to the other; left in both, the print would be found twice after
  // a crash.
  h->watch(cube);
  saved = load_settings(agent->config_json());
  EXPECT_TRUE(saved.starting_jobs.empty());
  EXPECT_EQ(saved.watched_jobs, std::vector<WatchedJob>{cube});
  // Another job for the same printer hears which print is watched there.
  EXPECT_EQ(h->starting(vase), std::vector<WatchedJob>{cube});

  auto done = JobReport::make("j1", JobStatus::Done);
  done.progress = 1.0;
  // One update takes the job out of the watched list and keeps its outcome as pending. The other
  // job, still starting on the same printer, isn't touched.
  h->job_update(done);
  saved = load_settings(agent->config_json());
  EXPECT_TRUE(saved.watched_jobs.empty());
  EXPECT_EQ(saved.starting_jobs, std::vector<WatchedJob>{vase});
  EXPECT_EQ(saved.pending_outcomes, std::vector<JobReport>{done});
  EXPECT_FALSE(h->watching("j1"));

  // A job ends once: a later outcome changes nothing, here or for the service.
  h->job_update(JobReport::failed("j1", "Voron stopped the print"));
  EXPECT_EQ(load_settings(agent->config_json()).pending_outcomes, std::vector<JobReport>{done});
  EXPECT_EQ(agent->job_reports.copy(), std::vector<JobReport>{done});
}

TEST_F(Host, OutcomesKeptFromAnEarlierRunAreReportedAndTheirJobsNotRunAgain) {
  auto failed = JobReport::failed("j1", "Voron stopped the print");
  failed.progress = 0.4;
  // The first agent is stopped before its config.json is replaced, so that the two don't write to
  // it side by side.
  stop_agent(agent);
  ASSERT_TRUE(save_settings({.pending_outcomes = {failed}}, agent->config_json()));
  make_agent();
  // The whole report comes back, with its progress of 0.4, and is queued without a runner having
  // sent it.
  EXPECT_EQ(agent->job_reports.copy(), std::vector<JobReport>{failed});
  EXPECT_FALSE(claim_job(*agent, "j1").has_value());
}

TEST_F(Host, UnwatchingRewritesConfigJsonEvenWhenNothingChanges) {
  // A new agent has no config.json of its own yet, so the file's existence shows that this call
  // saved it.
  host()->unwatch("nobody");
  EXPECT_TRUE(std::filesystem::exists(agent->config_json()));
}

TEST_F(Host, NothingHappensOnceTheAgentIsGone) {
  auto h = host();
  auto notes = agent->notify_tx.subscribe();
  // Taken now, because the path can't be asked for once the agent is gone.
  const auto config = agent->config_json();
  stop_agent(agent);
  // The host is still held here, but it must not keep the agent alive; each call after this has to
  // return without effect.
  agent.reset();
  h->job_update(JobReport::make("j1", JobStatus::Done));
  h->watch({.job_id = "j1"});
  h->unwatch("j1");
  h->notify("t", "b");
  h->printer_status("p1", PrinterStatus{});
  EXPECT_FALSE(std::filesystem::exists(config));
  // Closed is the first thing received: no notice was sent, and the sender went away with the
  // agent.
  EXPECT_TRUE(std::holds_alternative<platform::Closed>(*notes.try_recv()));
}

// Long enough that a stalled test thread (a busy machine, a sanitizer) never outlasts it between
// two steps that must fall within it.
constexpr auto kNoticeEvery = std::chrono::milliseconds(800);

class PrinterStatuses : public AgentFixture {
 protected:
  void SetUp() override {
    auto o = options();
    o.timings.unreachable_notice_every = kNoticeEvery;
    // The printer's own monitor never gets an answer, so every status here is the test's.
    o.adapter_factory = silent_printers();
    make_agent(std::move(o));
    on_runtime([&] {
      upsert_printer(agent, {.id = "p1", .kind = PrinterKind::Moonraker, .name = "Voron"}, false);
    });
    notes.emplace(agent->notify_tx.subscribe());
  }
  // Optional because the receiver can't be made until SetUp has made the agent.
  std::optional<platform::BroadcastReceiver<Notification>> notes;

  // Draining empties the receiver, so each call counts the notices since the call before, and
  // checks their wording on the way.
  int notices() {
    int n = 0;
    for (const auto& note : drain(*notes)) {
      EXPECT_EQ(note.title, "Couldn't reach Voron");
      EXPECT_EQ(note.body, "Check that it's on and on the same network as this computer.");
      ++n;
    }
    return n;
  }
};

// A notice needs a printer that answered and then stopped, and enough time since the last notice.
// The first offline status follows no answer and gives none; idle and then offline twice gives
// one; another idle and offline soon after gives none; the same again after the interval gives
// one.
TEST_F(PrinterStatuses, OneNoticeWhenAPrinterThatAnsweredStopsAnswering) {
  const auto idle = PrinterStatus{.state = PrinterState::Idle};
  const auto gone = PrinterStatus::offline("can't reach the printer: refused");
  set_printer_status(*agent, "p1", gone);
  EXPECT_EQ(notices(), 0) << "never answered: no notice";
  set_printer_status(*agent, "p1", idle);
  set_printer_status(*agent, "p1", gone);
  set_printer_status(*agent, "p1", gone);
  EXPECT_EQ(notices(), 1);
  set_printer_status(*agent, "p1", idle);
  set_printer_status(*agent, "p1", gone);
  EXPECT_EQ(notices(), 0) << "within the notice interval";
  // Slightly longer than the interval, so that the next loss can't fall just inside it.
  std::this_thread::sleep_for(kNoticeEvery + std::chrono::milliseconds(20));
  set_printer_status(*agent, "p1", idle);
  set_printer_status(*agent, "p1", gone);
  EXPECT_EQ(notices(), 1);
}

TEST_F(PrinterStatuses, TheLastStatusOfEachFileIsKeptForTheWatches) {
  auto h = make_runner_host(agent);
  const auto of = [](PrinterState state, const char* file) {
    return PrinterStatus{.state = state, .job_name = file};
  };
  set_printer_status(*agent, "p1", of(PrinterState::Printing, "cube.gcode"));
  set_printer_status(*agent, "p1", of(PrinterState::Finished, "cube.gcode"));
  set_printer_status(*agent, "p1", of(PrinterState::Printing, "vase.gcode"));
  // An idle status without a file name must not wipe out what was kept for the files before it.
  set_printer_status(*agent, "p1", PrinterStatus{.state = PrinterState::Idle});
  // Kept by printer and file together: the later print of vase.gcode doesn't replace how
  // cube.gcode ended, and the same file name on p2 finds nothing.
  EXPECT_EQ(h->last_seen("p1", "cube.gcode"), of(PrinterState::Finished, "cube.gcode"));
  EXPECT_EQ(h->last_seen("p1", "vase.gcode"), of(PrinterState::Printing, "vase.gcode"));
  EXPECT_EQ(h->last_seen("p1", "other.gcode"), std::nullopt);
  EXPECT_EQ(h->last_seen("p2", "cube.gcode"), std::nullopt);
}

TEST_F(PrinterStatuses, OnlyChangesPublishAndUnknownPrintersAreIgnored) {
  auto rx = agent->state_tx.subscribe();
  const auto printing = PrinterStatus{.state = PrinterState::Printing, .progress = 0.5};
  set_printer_status(*agent, "p1", printing);
  EXPECT_TRUE(rx.has_changed());
  (void)rx.borrow_and_update();
  // The change before was marked as seen, so has_changed would now be true only for a new
  // publication, and an equal status makes none.
  set_printer_status(*agent, "p1", printing);
  EXPECT_FALSE(rx.has_changed());
  set_printer_status(*agent, "ghost", PrinterStatus{.state = PrinterState::Error});
  EXPECT_FALSE(rx.has_changed());
  // The unknown printer's error hasn't reached the one that is configured.
  EXPECT_EQ(snapshot().printers.at(0).progress, 0.5);
}

}  // namespace
}  // namespace dira::core
