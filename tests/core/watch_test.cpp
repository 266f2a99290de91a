/*
 * Drives watch_job, take_up_start and finish_watch with a printer that gives scripted readings and
 * a host that records what it is told. A Watch test builds a Runner from the fixture's host, link
 * token and recorded waits, runs the work to its end with block_on and then checks the reports,
 * notes, waits or cancel calls. Two tokens matter: cancelling job_token cancels the job, while
 * cancelling its parent, link, ends the watch without asking the printer to stop. Loops over cases
 * put new objects in place of those that would carry something over from the case before.
 */
#include "dira-core/src/watch.hpp"

#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "platform/log/capture.hpp"
#include "tests/core/runner_kit.hpp"

namespace dira::core {
namespace {

using namespace testing;
using std::chrono::seconds;

// Durations are cut, not rounded: 3659 seconds are 60 minutes and 59 seconds and give "1 h", and
// 7325 are 2 h 2 min with 5 seconds dropped. Zero minutes after the hours are left out.
TEST(FormatDuration, WholeUnitsWithTheRestDropped) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "under a minute"}, {59, "under a minute"}, {60, "1 min"},       {3599, "59 min"},
      {3600, "1 h"},         {3659, "1 h"},          {3660, "1 h 1 min"}, {7325, "2 h 2 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

class Watch : public ::testing::Test {
 protected:
  platform::Runtime rt;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::shared_ptr<RecordedWaits> waits = std::make_shared<RecordedWaits>();
  CancellationToken link;
  // A child of link: cancelling link reaches it too, but not the other way round, which lets the
  // watch tell a cancelled job from a link torn down. It must be declared after link.
  CancellationToken job_token = link.child();
  // Begun 3660 seconds ago, so notes about a finished print say "1 h 1 min". A test has 59 seconds
  // to spare before the text would become 1 h 2 min.
  WatchedJob job{.job_id = "j1",
                 .printer_id = "p1",
                 .file_name = "cube.gcode",
                 .started_at_unix = now_unix() - 3660};

  // The Runner keeps the host, link and waits that the fixture holds at the time of the call, so
  // it has to be built after a test has replaced any of them.
  Runner runner() {
    Runner r;
    r.host = host;
    r.dira_token = link;
    r.timings.sleep = RecordedWaits::sleep(waits);
    r.timings.status_limit = std::chrono::milliseconds(20);
    return r;
  }

  // For tests that change the Runner's timings first; the shorter form below builds a new Runner
  // for each call.
  void watch(std::shared_ptr<ScriptedPrinter> printer, bool resumed, Runner r) {
    rt.block_on(watch_job(r, job, "Voron", std::move(printer), job_token, resumed));
  }
  void watch(std::shared_ptr<ScriptedPrinter> printer, bool resumed) {
    watch(std::move(printer), resumed, runner());
  }
};

TEST_F(Watch, TheOutcomeFollowsWhatThePrinterSays) {
  const auto error = AdapterError::unreachable("connection refused");
  struct Case {
    const char* name;
    // Decides how a finished or idle reading counts before the print has been seen. A fresh watch
    // passes over it, since it may be left from an earlier print; a resumed one takes it as the
    // end, because the print may have ended during the restart.
    bool resumed;
    std::vector<Reading> readings;
    // An idle printer that gives no outcome is judged by the last progress seen: after 0.995 the
    // print counts as done, after 0.5 as stopped.
    JobStatus status;
    // A finished print is reported with 1.0 whatever was read last. Otherwise it is the last
    // progress seen, with no value if no reading gave one.
    std::optional<double> progress;
    std::optional<std::string> error;
    // For a failed print the text is the error if there is one and the file name if not; for a
    // finished one it is the file name with the duration.
    Notification note;
  } cases[] = {
      {"finished",
       false,
       {printing(0.5), in_state(PrinterState::Finished)},
       JobStatus::Done,
       1.0,
       std::nullopt,
       {"Finished on Voron", "cube.gcode (1 h 1 min)"}},
      {"idle with outcome finished",
       false,
       {printing(0.5), idle(PrintOutcome::Finished)},
       JobStatus::Done,
       1.0,
       std::nullopt,
       {"Finished on Voron", "cube.gcode (1 h 1 min)"}},
      {"idle without outcome after printing",
       false,
       {printing(0.5), idle()},
       JobStatus::Failed,
       0.5,
       "Voron stopped the print",
       {"Print failed on Voron", "Voron stopped the print"}},
      {"idle without outcome near the end",
       false,
       {printing(0.995), idle()},
       JobStatus::Done,
       1.0,
       std::nullopt,
       {"Finished on Voron", "cube.gcode (1 h 1 min)"}},
      {"resumed, seen near the end",
       true,
       {printing(0.995), idle()},
       JobStatus::Done,
       1.0,
       std::nullopt,
       {"Finished on Voron", "cube.gcode (1 h 1 min)"}},
      {"resumed, idle at once",
       true,
       {idle()},
       JobStatus::Failed,
       std::nullopt,
       "Tillerform Dira restarted during the print and couldn't tell how it ended",
       {"Print failed on Voron",
        "Tillerform Dira restarted during the print and couldn't tell how it ended"}},
      {"resumed, finished at once",
       true,
       {in_state(PrinterState::Finished)},
       JobStatus::Done,
       1.0,
       std::nullopt,
       {"Finished on Voron", "cube.gcode (1 h 1 min)"}},
      {"stopped",
       false,
       {printing(0.3), idle(PrintOutcome::Stopped)},
       JobStatus::Cancelled,
       0.3,
       std::nullopt,
       {"Cancelled on Voron", "cube.gcode"}},
      {"idle with outcome error and a message",
       false,
       {printing(0.3), idle(PrintOutcome::Error, "Filament runout")},
       JobStatus::Failed,
       0.3,
       "Filament runout",
       {"Print failed on Voron", "Filament runout"}},
      {"idle with outcome error and no message",
       false,
       {printing(0.3), idle(PrintOutcome::Error)},
       JobStatus::Failed,
       0.3,
       std::nullopt,
       {"Print failed on Voron", "cube.gcode"}},
      {"error state with a message",
       false,
       {printing(0.3), in_state(PrinterState::Error, "Heater fault")},
       JobStatus::Failed,
       0.3,
       "Heater fault",
       {"Print failed on Voron", "Heater fault"}},
      {"error state before the print was seen",
       false,
       {in_state(PrinterState::Error)},
       JobStatus::Failed,
       std::nullopt,
       "Voron reported an error",
       {"Print failed on Voron", "Voron reported an error"}},
      {"finished and idle before the start count only against the deadline",
       false,
       {in_state(PrinterState::Finished), idle(), in_state(PrinterState::Paused), idle()},
       JobStatus::Failed,
       std::nullopt,
       "Voron stopped the print",
       {"Print failed on Voron", "Voron stopped the print"}},
      {"a long time offline, then finished",
       false,
       {printing(0.4), in_state(PrinterState::Offline, "Checking"), in_state(PrinterState::Offline),
        in_state(PrinterState::Offline), in_state(PrinterState::Offline),
        in_state(PrinterState::NeedsApproval), in_state(PrinterState::Offline),
        in_state(PrinterState::Finished)},
       JobStatus::Done,
       1.0,
       std::nullopt,
       {"Finished on Voron", "cube.gcode (1 h 1 min)"}},
      {"failed and missing readings change nothing",
       false,
       {printing(0.4), error, NoAnswer{}, error, NoAnswer{}, idle(PrintOutcome::Finished)},
       JobStatus::Done,
       1.0,
       std::nullopt,
       {"Finished on Voron", "cube.gcode (1 h 1 min)"}},
  };
  for (const auto& c : cases) {
    // The host gathers reports and notes from run to run, and the check below wants exactly one
    // note.
    host = std::make_shared<RecordingHost>();
    watch(std::make_shared<ScriptedPrinter>(c.readings), c.resumed);
    const auto reports = host->reports();
    ASSERT_FALSE(reports.empty()) << c.name;
    // Reports of the progress may come before it; the outcome is the last one.
    const auto& last = reports.back();
    EXPECT_EQ(last.id, "j1") << c.name;
    EXPECT_EQ(last.status, c.status) << c.name;
    EXPECT_EQ(last.progress, c.progress) << c.name;
    EXPECT_EQ(last.time_left_seconds, std::nullopt) << c.name;
    EXPECT_EQ(last.error, c.error) << c.name;
    EXPECT_EQ(host->notes(), (std::vector<Notification>{c.note})) << c.name;
  }
}

TEST_F(Watch, EveryStatusReachesTheAgentAndReadErrorsAreLoggedAtDebug) {
  log::ScopedCapture capture;
  auto printer = std::make_shared<ScriptedPrinter>(
      std::vector<Reading>{printing(0.2), AdapterError::unreachable("connection refused"),
                           NoAnswer{}, in_state(PrinterState::Finished)});
  watch(printer, false);
  // Two of the four readings are statuses. The error and the missing answer give the host nothing
  // to pass on.
  EXPECT_EQ(host->status_count(), 2u);
  EXPECT_TRUE(capture.contains(log::Level::debug, "dira_core::runner",
                               "Voron: can't reach the printer: connection refused"));
}

TEST_F(Watch, ProgressIsReportedOnlyWhenItMovesEnough) {
  // Progress and time left are measured from the last report, not the last reading. From 0.10,
  // 0.104 is too small a step and 0.11 is enough; from 3000 seconds, 2941 is 59 less and stays
  // unreported, while 2940 is 60 less and is reported, though just one second below the reading
  // before it.
  auto printer = std::make_shared<ScriptedPrinter>(std::vector<Reading>{
      printing(0.10, 3000), printing(0.104, 3000), printing(0.11, 3000), printing(0.11, 2941),
      printing(0.11, 2940), in_state(PrinterState::Paused), printing(std::nullopt, 0), idle()});
  watch(printer, false);
  struct Shown {
    std::optional<double> progress;
    std::optional<std::uint64_t> time_left;
    bool operator==(const Shown&) const = default;
  };
  std::vector<Shown> shown;
  for (const auto& r : host->reports()) {
    // Leaves out the outcome, which the final idle reading brings about with another status.
    if (r.status == JobStatus::Printing) shown.push_back({r.progress, r.time_left_seconds});
  }
  // A paused status without progress counts as 0, which moved from 0.11; the next reading
  // without one did not move at all.
  EXPECT_EQ(shown, (std::vector<Shown>{
                       {0.10, 3000}, {0.11, 3000}, {0.11, 2940}, {std::nullopt, std::nullopt}}));
  // The last progress seen is kept through readings without one.
  EXPECT_EQ(host->reports().back().progress, 0.11);
}

TEST_F(Watch, AFreshPrintIsReadEveryTwoSecondsUntilItShowsThenEveryFive) {
  struct Case {
    bool resumed;
    // One wait comes before each of the four readings. In the fresh watch these are 2 seconds
    // before the offline reading and before the first printing one, then 5 seconds, as the print
    // has shown. A resumed watch takes the print as under way and begins with 5.
    std::vector<Duration> waits;
  } cases[] = {
      {false, {seconds(2), seconds(2), seconds(5), seconds(5)}},
      {true, {seconds(5), seconds(5), seconds(5), seconds(5)}},
  };
  for (const auto& c : cases) {
    // Replaced before watch() is called, as the Runner built there takes the recorder it finds.
    waits = std::make_shared<RecordedWaits>();
    watch(std::make_shared<ScriptedPrinter>(std::vector<Reading>{
              in_state(PrinterState::Offline), printing(0.1), printing(0.2), idle()}),
          c.resumed);
    EXPECT_EQ(waits->seen(), c.waits) << c.resumed;
  }
}

TEST_F(Watch, APrintThatNeverStartsFailsAtTheDeadline) {
  auto r = runner();
  r.timings.start_deadline = std::chrono::milliseconds(20);
  auto printer = std::make_shared<ScriptedPrinter>(std::vector<Reading>{idle()});
  watch(printer, false, r);
  // The outcome is the sole report: the print never showed, so there was no progress to report.
  ASSERT_EQ(host->reports().size(), 1u);
  EXPECT_EQ(host->reports()[0].error, "Voron didn't start the print");
  // The first idle reading must not end the watch; the printer is asked again until the deadline
  // has passed.
  EXPECT_GT(printer->readings_given(), 1u);
  // Offline readings never count against the deadline: the printer is waited for.
  host = std::make_shared<RecordingHost>();
  auto offline =
      std::make_shared<ScriptedPrinter>(std::vector<Reading>{in_state(PrinterState::Offline)});
  // Waiting for an offline printer has no end of its own, so the test ends the watch by cancelling
  // the link after 60 readings.
  offline->after_reading(60, [this] { link.cancel(); });
  watch(offline, false, r);
  EXPECT_TRUE(host->reports().empty());
}

TEST_F(Watch, CancellationAsksThePrinterUnlessTheLinkWentAway) {
  struct Case {
    const char* name;
    bool link_gone;
    // What the printer replies to the request to stop. If it refuses, the print may still be
    // running, so the job is reported as failed with the reason and not as cancelled.
    std::expected<void, AdapterError> answer;
    // No value where nothing may follow the progress report: with the link torn down, the watch
    // ends without an outcome.
    std::optional<JobReport> report;
    std::vector<Notification> notes;
    std::size_t cancels;
  } cases[] = {
      {"cancelled by the service",
       false,
       {},
       JobReport{.id = "j1", .status = JobStatus::Cancelled, .progress = 0.4},
       {{"Cancelled on Voron", "cube.gcode"}},
       1},
      {"the printer refuses",
       false,
       std::unexpected(AdapterError::busy()),
       JobReport{.id = "j1",
                 .status = JobStatus::Failed,
                 .progress = 0.4,
                 .error = "Couldn't cancel: Voron is busy with another print."},
       {{"Print failed on Voron", "Couldn't cancel: Voron is busy with another print."}},
       1},
      {"the link is torn down", true, {}, std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    host = std::make_shared<RecordingHost>();
    // A cancelled token stays cancelled, so each case needs a new link, and a new child made from
    // that link.
    link = CancellationToken();
    job_token = link.child();
    auto printer = std::make_shared<ScriptedPrinter>(std::vector<Reading>{printing(0.4)});
    printer->answer_cancel(c.answer);
    // By then the reading at 0.4 has shown the print, so there is something to stop, and 0.4 is
    // the progress that the outcome carries.
    printer->after_reading(1, [&] { (c.link_gone ? link : job_token).cancel(); });
    watch(printer, false);
    auto reports = host->reports();
    ASSERT_FALSE(reports.empty()) << c.name;
    // The first report is the print's progress; what follows is the outcome, if any.
    reports.erase(reports.begin());
    EXPECT_EQ(reports.empty() ? std::nullopt : std::optional(reports.back()), c.report) << c.name;
    EXPECT_EQ(host->notes(), c.notes) << c.name;
    EXPECT_EQ(printer->cancels(), c.cancels) << c.name;
  }
}

// A status made by printing() or idle() alone names no file, and the tests above show that the
// watch then takes it for its own print.
PrinterStatus named(PrinterStatus status, const char* file) {
  status.job_name = file;
  return status;
}

// The printer names the file it shows; the watch follows only its own ("cube.gcode").
TEST_F(Watch, AWatchFollowsOnlyItsOwnFile) {
  const auto vase = [](PrinterStatus status) { return named(std::move(status), "vase.gcode"); };
  const auto cube = [](PrinterStatus status) { return named(std::move(status), "cube.gcode"); };
  struct Case {
    const char* name;
    bool resumed;
    std::vector<Reading> readings;
    // What another reader of the printer last saw of this file.
    std::optional<PrinterStatus> seen_by_others;
    // Once the printer shows another file, this print is over and is judged as with an idle
    // printer: done after 0.995, stopped after 0.5, unknown after a restart. If another reader saw
    // cube.gcode finish, that decides instead.
    JobStatus status;
    std::optional<std::string> error;
  } cases[] = {
      {"the next print started before the end was read",
       false,
       {cube(printing(0.5)), vase(printing(0.1))},
       std::nullopt,
       JobStatus::Failed,
       "Voron stopped the print"},
      {"the same after a restart",
       true,
       {cube(printing(0.5)), vase(printing(0.1))},
       std::nullopt,
       JobStatus::Failed,
       "Tillerform Dira restarted during the print and couldn't tell how it ended"},
      {"the end was seen by the printer's monitor",
       false,
       {cube(printing(0.5)), vase(printing(0.1))},
       cube(in_state(PrinterState::Finished)),
       JobStatus::Done,
       std::nullopt},
      {"another file finished, never this one's progress",
       true,
       {vase(in_state(PrinterState::Finished))},
       std::nullopt,
       JobStatus::Failed,
       "Tillerform Dira restarted during the print and couldn't tell how it ended"},
      {"seen near its end",
       false,
       {cube(printing(0.995)), vase(printing(0.0))},
       std::nullopt,
       JobStatus::Done,
       std::nullopt},
      {"its own file finished before any reading caught it printing",
       false,
       {NoAnswer{}, cube(in_state(PrinterState::Finished))},
       std::nullopt,
       JobStatus::Done,
       std::nullopt},
  };
  for (const auto& c : cases) {
    host = std::make_shared<RecordingHost>();
    // Has to be in the host before the watch starts, since the watch runs to its end within the
    // next call.
    if (c.seen_by_others) host->seen_by_others(*c.seen_by_others);
    watch(std::make_shared<ScriptedPrinter>(c.readings), c.resumed);
    const auto reports = host->reports();
    ASSERT_FALSE(reports.empty()) << c.name;
    EXPECT_EQ(reports.back().status, c.status) << c.name;
    EXPECT_EQ(reports.back().error, c.error) << c.name;
    // Nothing of the other print was reported as this one's.
    for (const auto& report : reports) {
      if (report.status == JobStatus::Printing) {
        // In these cases 0.1 is given only by vase.gcode, so finding it in a report would mean
        // that the other print's progress was taken for this one's.
        EXPECT_NE(report.progress, 0.1) << c.name;
      }
    }
  }
}

TEST_F(Watch, ACancelStopsThePrinterOnlyWhileItRunsThisPrint) {
  struct Case {
    const char* name;
    // The readings after the cancel: the watch has seen "cube.gcode" printing at 0.4 before.
    Reading after;
    // Stays 0 unless the reading after the cancel still shows cube.gcode printing and not yet
    // being stopped. Going by the older reading at 0.4 could stop the print of another job.
    std::size_t cancels;
    // A cancelled job does not have to end as Cancelled: if the print had finished by then it is
    // Done, and if another file runs or the printer does not answer it is Failed.
    JobStatus status;
    std::optional<std::string> error;
  } cases[] = {
      {"still printing it", named(printing(0.4), "cube.gcode"), 1, JobStatus::Cancelled,
       std::nullopt},
      {"another job's print runs now", named(printing(0.1), "vase.gcode"), 0, JobStatus::Failed,
       "Voron stopped the print"},
      {"it finished meanwhile", named(in_state(PrinterState::Finished), "cube.gcode"), 0,
       JobStatus::Done, std::nullopt},
      {"already being stopped on the printer",
       named(PrinterStatus{.state = PrinterState::Printing, .outcome = PrintOutcome::Stopped},
             "cube.gcode"),
       0, JobStatus::Cancelled, std::nullopt},
      {"the printer does not answer", NoAnswer{}, 0, JobStatus::Failed,
       "Couldn't cancel: Couldn't reach Voron. Check that it's on and on the same network as this "
       "computer."},
  };
  for (const auto& c : cases) {
    host = std::make_shared<RecordingHost>();
    link = CancellationToken();
    job_token = link.child();
    auto printer = std::make_shared<ScriptedPrinter>(
        std::vector<Reading>{named(printing(0.4), "cube.gcode"), c.after});
    printer->after_reading(0, [&] { job_token.cancel(); });
    watch(printer, false);
    EXPECT_EQ(printer->cancels(), c.cancels) << c.name;
    ASSERT_FALSE(host->reports().empty()) << c.name;
    EXPECT_EQ(host->reports().back().status, c.status) << c.name;
    EXPECT_EQ(host->reports().back().error, c.error) << c.name;
  }
  // A print that never showed has nothing of this job's to stop.
  host = std::make_shared<RecordingHost>();
  link = CancellationToken();
  job_token = link.child();
  // Cancelled before the watch begins, so no reading has shown the print.
  job_token.cancel();
  auto idle_printer = std::make_shared<ScriptedPrinter>(std::vector<Reading>{idle()});
  watch(idle_printer, false);
  EXPECT_EQ(idle_printer->cancels(), 0u);
  // The printer is left alone, but the job still needs an outcome and gets Cancelled.
  EXPECT_EQ(host->reports().back().status, JobStatus::Cancelled);
}

// Covers a job whose sending was cut off, so that it is not known whether the print began. Offline
// and missing answers settle nothing and are waited out; an idle printer or one busy with another
// file means that it did not start.
TEST_F(Watch, APrintThatWasBeingSentIsLookedForOnThePrinter) {
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    StartFound found;
    // No value where the print was not found: the job is then neither entered among the host's
    // watched ones nor reported, which leaves the caller to act on NotStarted.
    std::optional<JobStatus> outcome;
  } cases[] = {
      {"it prints the file",
       {named(printing(0.3), "cube.gcode"), idle(PrintOutcome::Finished)},
       StartFound::Watched,
       JobStatus::Done},
      {"it has printed the file already",
       {named(in_state(PrinterState::Finished), "cube.gcode")},
       StartFound::Watched,
       JobStatus::Done},
      {"a printer that names no file prints",
       {printing(0.3), idle(PrintOutcome::Finished)},
       StartFound::Watched,
       JobStatus::Done},
      {"offline for a while, then printing it",
       {in_state(PrinterState::Offline), NoAnswer{}, named(printing(0.3), "cube.gcode"),
        named(in_state(PrinterState::Finished), "cube.gcode")},
       StartFound::Watched,
       JobStatus::Done},
      {"standing by", {idle()}, StartFound::NotStarted, std::nullopt},
      {"printing another file",
       {named(printing(0.3), "vase.gcode")},
       StartFound::NotStarted,
       std::nullopt},
  };
  for (const auto& c : cases) {
    host = std::make_shared<RecordingHost>();
    auto r = runner();
    // When the print is found, the call also watches it to the end, so the outcome is already
    // among the reports once block_on returns.
    const auto found = rt.block_on(
        take_up_start(r, job, "Voron", std::make_shared<ScriptedPrinter>(c.readings), job_token));
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(host->watched().size(), c.outcome ? 1u : 0u) << c.name;
    if (c.outcome) {
      ASSERT_FALSE(host->reports().empty()) << c.name;
      EXPECT_EQ(host->reports().back().status, *c.outcome) << c.name;
    } else {
      EXPECT_TRUE(host->reports().empty()) << c.name;
    }
  }
}

TEST(FinishWatch, AClockSetBackGivesADurationOfZero) {
  RecordingHost host;
  // The start lies an hour ahead of the clock. Plain subtraction of unsigned seconds would wrap to
  // an enormous duration; it has to count as 0, which reads "under a minute".
  const WatchedJob job{
      .job_id = "j1", .file_name = "cube.gcode", .started_at_unix = now_unix() + 3600};
  finish_watch(host, job, "Voron", JobStatus::Done, 0.5, std::nullopt);
  EXPECT_EQ(host.notes(),
            (std::vector<Notification>{{"Finished on Voron", "cube.gcode (under a minute)"}}));
  // 0.5 was passed in, but a finished print is reported as complete, so finish_watch itself has to
  // put 1.0 in its place.
  EXPECT_EQ(host.reports().at(0).progress, 1.0);
}

}  // namespace
}  // namespace dira::core
