/*
 * Checks how the agent reports to the service: how answers are parsed, what a report carries, and
 * what becomes of the data it took when it fails or its link ends. The fixture runs report_loop
 * against a fake service and replaces the loop's sleep with one that records its length and then
 * lasts a day. A test fills the agent's shared state, starts the loop, and waits until enough
 * waits are recorded. A recorded wait means the report before it has been dealt with, so the
 * queue, the slots and the request bodies can then be checked before next_cycle() moves the loop
 * on.
 */
#include "dira-core/src/report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dira-core/src/printers.hpp"
#include "dira-core/src/runner_host.hpp"
#include "platform/log/capture.hpp"
#include "tests/core/agent_kit.hpp"
#include "tests/core/runner_kit.hpp"

namespace dira::core {
namespace {

using namespace testing;
using fakes::Endpoint;
using fakes::reply_json;
using fakes::reply_text;

// A record may be an object or an array read by position. Absent fields keep their defaults, and
// unknown keys and surrounding whitespace are ignored. Repeated keys, surplus array items and a
// second value after the first are refused. A null is accepted for reportIn, which is optional,
// but not for ok.
TEST(ReportResponse, IsReadByTheRecordRules) {
  // The largest 64-bit value must be read exactly, and the number one above it must be refused,
  // not wrapped to 0. In the same way 5e2 is refused although it equals 500, since only plain
  // integer notation counts.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* text;
    // An empty value means that reading the text must fail.
    std::optional<ReportResponse> read;
  } cases[] = {
      {R"({"ok":true})", ReportResponse{.ok = true}},
      {R"({})", ReportResponse{}},
      {R"({"reportIn":30,"later":{"a":[1,null]}})", ReportResponse{.report_in = 30}},
      {R"({"ok":false,"reportIn":null})", ReportResponse{}},
      {"{\"reportIn\":18446744073709551615}", ReportResponse{.report_in = kMax}},
      {R"([true,12])", ReportResponse{.ok = true, .report_in = 12}},
      {R"([true])", ReportResponse{.ok = true}},
      {R"([])", ReportResponse{}},
      {" {\"ok\":true} \n", ReportResponse{.ok = true}},
      {R"({"ok":null})", std::nullopt},
      {R"({"reportIn":-1})", std::nullopt},
      {R"({"reportIn":1.5})", std::nullopt},
      {R"({"reportIn":5e2})", std::nullopt},
      {"{\"reportIn\":18446744073709551616}", std::nullopt},
      {R"({"ok":true,"ok":true})", std::nullopt},
      {R"([true,5,6])", std::nullopt},
      {R"({"ok":true} {})", std::nullopt},
      {R"(true)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = platform::json::read_record<ReportResponse>(c.text);
    if (c.read) {
      // ASSERT leaves the test on failure, so the next line never dereferences a result that holds
      // an error.
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().text();
      EXPECT_EQ(*read, *c.read) << c.text;
    } else {
      EXPECT_FALSE(read.has_value()) << c.text;
    }
  }
}

// Without a progress argument the field stays empty, which a report writes as null.
JobReport job(std::string id, JobStatus status, std::optional<double> progress = {}) {
  auto report = JobReport::make(std::move(id), status);
  report.progress = progress;
  return report;
}

DiscoveredPrinter found(std::string key) {
  return DiscoveredPrinter{.key = key,
                           .kind = PrinterKind::Prusalink,
                           .name = "MK4",
                           .host = "10.0.0.9",
                           .needs = PrinterNeeds::Password};
}

class Report : public AgentFixture {
 protected:
  // The waits the loop asks for; none of them passes by itself, so a test moves the loop on with
  // the wake-up signal or ends it through the link token.
  std::shared_ptr<RecordedWaits> log_of_waits = std::make_shared<RecordedWaits>();
  // start() hands the loop a copy of the current token, so giving this member a new token affects
  // only loops started later. Tests that renew it also renew the agent's dira_token slot, to keep
  // the two the same.
  CancellationToken link;
  std::future<void> loop;

  void SetUp() override {
    auto o = options();
    o.timings.report_settle = 1ms;
    // The length is recorded before the sleep begins, so a test can see it while the loop is still
    // waiting. Cancelling the token passed in ends the sleep early.
    o.timings.sleep = [waits = log_of_waits](Duration d, CancellationToken t) -> Task<bool> {
      waits->record(d);
      co_return co_await platform::sleep_for(std::chrono::hours(24), std::move(t));
    };
    // Runs after the defaults above and before the agent takes the options, so a derived fixture's
    // values win.
    customise(o);
    make_agent(std::move(o));
    // The client and the fake service get the same token; without the second call the service
    // would not know the one the reports carry.
    agent->api->set_token("tok");
    service.issue_token("tok");
    // As when the link's tasks start: forgetting the link cancels this token.
    link = agent->root_token.child();
    agent->dira_token.with([&](auto& slot) { slot = link; });
  }
  virtual void customise(AgentOptions&) {}

  void start() { loop = asio::co_spawn(rt.executor(), report_loop(agent, link), asio::use_future); }
  // Blocks until the loop returns, and gives false if it is still running at the timeout.
  bool ended() { return loop.wait_for(fakes::kSafetyTimeout) == std::future_status::ready; }

  // The loop is in its wait after `cycles` reports.
  bool waiting_after(std::size_t cycles) {
    return eventually([&] { return log_of_waits->seen().size() >= cycles; });
  }
  // Counts from 1, unlike body_of(), which counts from 0: the first report is body_of(0) and the
  // wait after it is wait_after(1).
  Duration wait_after(std::size_t cycles) { return log_of_waits->seen().at(cycles - 1); }
  void next_cycle() { agent->report_wakeup.notify(); }

  std::string body_of(std::size_t report) {
    return service.requests_to(Endpoint::kReport).at(report).body;
  }

  // Adding an id that is already there replaces its entry; the test of the busy wait gives "p1" a
  // new state this way in each round.
  void add_printer(const std::string& id, PrinterKind kind, PrinterState state) {
    agent->printers.with([&](auto& printers) {
      auto entry = PrinterEntry::created({.id = id, .kind = kind, .name = id}, CancellationToken{});
      entry.status.state = state;
      printers.put(std::move(entry));
    });
  }
  // Goes through queue_job_report, so the queue's own merging applies: a later report of the same
  // job and status replaces the earlier one instead of being added.
  void queue(JobReport report) {
    agent->job_reports.with([&](auto& q) { queue_job_report(q, std::move(report)); });
  }
  std::vector<JobReport> queued() { return agent->job_reports.copy(); }
};

TEST_F(Report, EachReportTakesWhatWaitsAndCopiesTheLiveState) {
  agent->local_apps.with([](LocalApps& apps) {
    apps.bambu_connect = true;
    apps.slicers = {{.slicer = Slicer::Prusaslicer}, {.slicer = Slicer::Cura}};
  });
  agent->printers.with([](auto& printers) {
    auto voron = PrinterEntry::created(
        {.id = "p1", .kind = PrinterKind::Moonraker, .name = "Voron"}, CancellationToken{});
    // JSON has no NaN, so this progress must go out as null and not spoil the body.
    voron.status = {.state = PrinterState::Printing,
                    .progress = std::nan(""),
                    .time_left = 120,
                    .job_name = "benchy.gcode",
                    .outcome = PrintOutcome{}};
    printers.put(std::move(voron));
    printers.put(PrinterEntry::created({.id = "p2", .kind = PrinterKind::Prusalink, .name = "MK4"},
                                       CancellationToken{}));
  });
  start();
  ASSERT_TRUE(waiting_after(1));
  const auto first = service.requests_to(Endpoint::kReport).at(0);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.header("Authorization"), "Bearer tok");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  // p2 was only just created, so it goes out as offline with "Checking". There is no "discovered"
  // key, because the slot is empty; the second report has one with an empty list.
  EXPECT_EQ(first.body,
            R"({"appVersion":"0.1.2","bambuConnect":true,"slicers":["prusaslicer","cura"],)"
            R"("printers":[{"id":"p1","state":"printing","progress":null,"timeLeftSeconds":120,)"
            R"("jobName":"benchy.gcode","message":null},{"id":"p2","state":"offline",)"
            R"("progress":null,"timeLeftSeconds":null,"jobName":null,"message":"Checking"}],)"
            R"("jobs":[]})");

  // A discovery pass that found nothing is still a result, and the reports go out oldest first.
  agent->printers.with([](auto& printers) {
    // The printers are read afresh for each report: the new progress shows up and the erased p2 is
    // gone, without anything being queued for them.
    printers.update("p1", [](PrinterEntry& e) { e.status.progress = 0.25; });
    printers.erase("p2");
  });
  // emplace() puts an empty list in the slot, which is not the same as leaving the slot without a
  // value.
  agent->discovered_report.with([](auto& slot) { slot.emplace(); });
  auto timed = job("j1", JobStatus::Printing, 0.5);
  timed.time_left_seconds = 60;
  queue(timed);
  queue(JobReport::failed("j2", "Couldn't reach Voron"));
  next_cycle();
  ASSERT_TRUE(waiting_after(2));
  EXPECT_EQ(body_of(1),
            R"({"appVersion":"0.1.2","bambuConnect":true,"slicers":["prusaslicer","cura"],)"
            R"("printers":[{"id":"p1","state":"printing","progress":0.25,"timeLeftSeconds":120,)"
            R"("jobName":"benchy.gcode","message":null}],"discovered":[],)"
            R"("jobs":[{"id":"j1","status":"printing","progress":0.5,"timeLeftSeconds":60,)"
            R"("error":null},{"id":"j2","status":"failed","progress":null,)"
            R"("timeLeftSeconds":null,"error":"Couldn't reach Voron"}]})");
  EXPECT_TRUE(queued().empty());
  EXPECT_FALSE(agent->discovered_report.copy().has_value());
}

// The order of the cases matters, since an answer without an interval keeps the one before it. So
// 0 is raised to 5 and 3600 lowered to 600, the null and the missing value stay at 600, [true,42]
// sets 42, and the empty array keeps 42.
TEST_F(Report, TheServiceChoosesTheIntervalWithinFiveToSixHundredSeconds) {
  struct Case {
    const char* answer;
    std::uint64_t interval;
  } cases[] = {
      {R"({"ok":true,"reportIn":0})", 5},
      {R"({"ok":true,"reportIn":3600})", 600},
      {R"({"ok":true,"reportIn":null})", 600},
      {R"({"ok":true})", 600},
      {R"([true,42])", 42},
      {R"([])", 42},
      {R"({"reportIn":5})", 5},
  };
  // The forced answers are used up in order, one for each report, so case i answers report i.
  for (const auto& c : cases) service.force_once(Endpoint::kReport, reply_json(200, c.answer));
  start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(waiting_after(i + 1)) << cases[i].answer;
    EXPECT_EQ(agent->report_interval.load(), cases[i].interval) << cases[i].answer;
    EXPECT_EQ(wait_after(i + 1), std::chrono::seconds(cases[i].interval)) << cases[i].answer;
    next_cycle();
  }
}

// A 200 whose body can't be read counts as a failure just like a 500. Each time, the job report
// and the discovered list go back where they were, and the interval stays at 60 seconds.
TEST_F(Report, AFailedReportPutsBackWhatItTookAndKeepsTheInterval) {
  struct Case {
    const char* name;
    fakes::Handler answer;
  } cases[] = {
      {"server error", reply_text(500, "maintenance")},
      {"empty body", reply_json(200, "")},
      {"not JSON", reply_text(200, "<html>")},
      {"ok null", reply_json(200, R"({"ok":null})")},
      {"negative interval", reply_json(200, R"({"reportIn":-1})")},
      {"fractional interval", reply_json(200, R"({"ok":true,"reportIn":2.5})")},
  };
  log::ScopedCapture capture;
  for (const auto& c : cases) service.force_once(Endpoint::kReport, c.answer);
  queue(job("j1", JobStatus::Sending));
  agent->discovered_report.with([](auto& slot) { slot = std::vector{found("a")}; });
  start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(waiting_after(i + 1)) << cases[i].name;
    // The same report is taken and put back in every round, so this also shows that putting back
    // neither doubles nor loses it.
    EXPECT_EQ(queued(), std::vector{job("j1", JobStatus::Sending)}) << cases[i].name;
    EXPECT_EQ(agent->discovered_report.copy(), std::vector{found("a")}) << cases[i].name;
    EXPECT_EQ(wait_after(i + 1), std::chrono::seconds(60)) << cases[i].name;
    next_cycle();
  }
  EXPECT_TRUE(capture.contains(log::Level::info, "dira_core::agent",
                               "report: server answered 500: maintenance"));
  // The next report that gets through carries them once more and empties the queue.
  ASSERT_TRUE(waiting_after(std::size(cases) + 1));
  // Six forced failures fill the indexes 0 to 5, so index 6 is the first report to get the
  // service's normal answer.
  EXPECT_NE(body_of(std::size(cases)).find(R"("discovered":[{"key":"a",)"), std::string::npos);
  EXPECT_NE(body_of(std::size(cases)).find(R"("jobs":[{"id":"j1","status":"sending",)"),
            std::string::npos);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(agent->report_interval.load(), 60u);
}

// A finished job is written to the config as well as queued, while the progress of j2 is only
// queued. The 503 must leave the stored outcome in place, and the next accepted report removes it.
TEST_F(Report, AnOutcomeLeavesConfigJsonOnlyOnceTheServiceHasAcceptedIt) {
  auto host = make_runner_host(agent);
  host->watch({.job_id = "j1", .printer_id = "p1", .file_name = "cube.gcode"});
  host->job_update(job("j1", JobStatus::Done, 1.0));
  host->job_update(job("j2", JobStatus::Printing, 0.2));
  // Reads the stored config anew on each call, so the checks see what would be loaded and not what
  // the agent holds in memory.
  const auto pending = [&] { return load_settings(agent->config_json()).pending_outcomes; };
  EXPECT_EQ(pending(), std::vector{job("j1", JobStatus::Done, 1.0)});
  // The updates left a wake-up behind, which would send a second report straight after the first;
  // taken here, each report waits for the test's own.
  asio::co_spawn(rt.executor(), agent->report_wakeup.wait(), asio::use_future).get();
  service.force_once(Endpoint::kReport, reply_text(503, "down"));
  start();
  ASSERT_TRUE(waiting_after(1));
  EXPECT_EQ(pending(), std::vector{job("j1", JobStatus::Done, 1.0)});
  next_cycle();
  ASSERT_TRUE(waiting_after(2));
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(load_settings(agent->config_json()).watched_jobs.empty());
}

TEST_F(Report, WhatArrivesDuringAFailedReportIsKeptBehindThePutBack) {
  Gate gate;
  service.force_once(Endpoint::kReport, gate.answer(500, "busy"));
  queue(job("j1", JobStatus::Sending));
  queue(job("j1", JobStatus::Printing, 0.4));
  queue(job("j2", JobStatus::Printing, 0.1));
  agent->discovered_report.with([](auto& slot) { slot = std::vector{found("older")}; });
  start();
  // Once the request has arrived, its contents have already left the queue, so what is queued from
  // here on is new. The answer is held until go is set.
  ASSERT_TRUE(gate.wait_arrived());
  queue(job("j1", JobStatus::Printing, 0.6));
  queue(job("j2", JobStatus::Done));
  agent->discovered_report.with([](auto& slot) { slot = std::vector{found("newer")}; });
  gate.go.set_value();
  ASSERT_TRUE(waiting_after(1));
  // The three taken reports go back in front of the two new ones and are merged. The 0.6 of j1
  // replaces its 0.4, as both are "printing", while "sending" stays. For j2, "printing" and "done"
  // differ, so both are kept in order.
  EXPECT_EQ(queued(),
            (std::vector{job("j1", JobStatus::Sending), job("j1", JobStatus::Printing, 0.6),
                         job("j2", JobStatus::Printing, 0.1), job("j2", JobStatus::Done)}));
  // The slot holds a single list, so the newer result stays and the one from the failed report is
  // dropped.
  EXPECT_EQ(agent->discovered_report.copy(), std::vector{found("newer")});
}

// The wait is chosen from the live state after each report. A running job, or a printer that is
// printing or paused, gives the short wait; idle, finished and offline printers leave the normal
// interval.
TEST_F(Report, TheWaitIsShortWhileAJobRunsOrAPrinterPrints) {
  const Duration busy = agent->timings.report_busy_every;
  const Duration idle = std::chrono::seconds(60);
  struct Case {
    const char* name;
    bool job_running;
    PrinterState printer;
    Duration wait;
  } cases[] = {
      {"a job runs", true, PrinterState::Idle, busy},
      {"the job's task ended", false, PrinterState::Idle, idle},
      {"a printer prints", false, PrinterState::Printing, busy},
      {"a printer is paused", false, PrinterState::Paused, busy},
      {"a printer has finished", false, PrinterState::Finished, idle},
      {"a printer is offline", false, PrinterState::Offline, idle},
  };
  // p0 stays idle throughout, so the busy cases also show that one active printer among several is
  // enough.
  add_printer("p0", PrinterKind::Moonraker, PrinterState::Idle);
  start();
  ASSERT_TRUE(waiting_after(1));
  EXPECT_EQ(wait_after(1), idle);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Cleared in every round, so the job of the first case can't keep the later ones busy.
    agent->running_jobs.with([&](auto& jobs) {
      jobs.clear();
      if (c.job_running) jobs.emplace("j1", CancellationToken{});
    });
    add_printer("p1", PrinterKind::Octoprint, c.printer);
    next_cycle();
    // The wait before the loop over the cases was number 1, so case 0 is checked on wait 2.
    ASSERT_TRUE(waiting_after(i + 2)) << c.name;
    EXPECT_EQ(wait_after(i + 2), c.wait) << c.name;
  }
}

// A settle of 100 ms, in place of 1 ms, leaves room to cancel the link while the loop is still in
// it.
class ReportWithSettle : public Report {
  void customise(AgentOptions& o) override { o.timings.report_settle = 100ms; }
};

// Cancelling the link must not lose an outcome that is already queued: the loop sends one report
// and then ends without asking for a wait.
TEST_F(ReportWithSettle, ALinkCancelledDuringTheSettleStillSendsItsReportThenEnds) {
  queue(job("j1", JobStatus::Done));
  start();
  link.cancel();
  ASSERT_TRUE(ended());
  EXPECT_EQ(service.count(Endpoint::kReport), 1u);
  EXPECT_NE(body_of(0).find(R"("jobs":[{"id":"j1","status":"done",)"), std::string::npos);
  EXPECT_TRUE(log_of_waits->seen().empty());
}

// The service refuses the revoked token, which ends the link from its side: the loop stops after
// one report, the link token is cancelled and the queue emptied. The second try_recv shows that
// the user is told just once.
TEST_F(Report, UnauthorizedForgetsTheLinkOnceWithANotification) {
  service.revoke_token("tok");
  // Subscribed before the loop starts, so the notification can't be sent before anyone listens.
  auto notes = agent->notify_tx.subscribe();
  queue(job("j1", JobStatus::Printing, 0.3));
  start();
  ASSERT_TRUE(ended());
  EXPECT_EQ(service.count(Endpoint::kReport), 1u);
  EXPECT_TRUE(link.is_cancelled());
  EXPECT_TRUE(snapshot().unlinked_by_server);
  EXPECT_TRUE(queued().empty());
  auto note = notes.try_recv();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(std::get<Notification>(*note).title, "This computer was unlinked");
  EXPECT_FALSE(notes.try_recv().has_value());
}

// Once the link is forgotten, the answer to its last report no longer matters. A 401 must not show
// the unlinked notice, and a 500 must not put back data that belonged to the old link.
TEST_F(Report, AReportWhoseLinkWasForgottenMeanwhileEndsQuietly) {
  struct Case {
    int status;
    const char* body;
  } cases[] = {{401, R"({"error":"unauthorized"})"}, {500, "maintenance"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Gate gate;
    service.force_once(Endpoint::kReport, gate.answer(c.status, c.body));
    // The recorded requests are cleared for each case, so the count of 1 below covers this case
    // alone.
    service.server().clear_requests();
    auto notes = agent->notify_tx.subscribe();
    queue(job("j1", JobStatus::Printing, 0.3));
    agent->discovered_report.with([](auto& slot) { slot = std::vector{found("a")}; });
    start();
    ASSERT_TRUE(gate.wait_arrived());
    // Called while the answer is held back, so the loop learns that its link is gone only after
    // the report was sent.
    forget_dira(*agent, false);
    gate.go.set_value();
    ASSERT_TRUE(ended());
    EXPECT_EQ(service.count(Endpoint::kReport), 1u);
    EXPECT_FALSE(snapshot().unlinked_by_server);
    EXPECT_FALSE(notes.try_recv().has_value());
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(agent->discovered_report.copy().has_value());
    // A fresh link for the next case.
    link = agent->root_token.child();
    agent->dira_token.with([&](auto& slot) { slot = link; });
    agent->api->set_token("tok");
  }
}

// The failed report had taken j1 as done and j2 as sending. The new link has already reported j2
// as cancelled, so putting back "sending" would tell the service something out of date. Nobody has
// delivered j1's outcome, so it must return to the queue. A 401 for the old report must not unlink
// the new link either.
TEST_F(Report, AReportThatFailsAfterANewLinkStartedLeavesItsJobReportsToTheNewLink) {
  struct Case {
    int status;
    const char* body;
  } cases[] = {{500, "maintenance"}, {401, R"({"error":"unauthorized"})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Gate gate;
    service.force_once(Endpoint::kReport, gate.answer(c.status, c.body));
    service.server().clear_requests();
    // The waits of the previous case are cleared too, as waiting_after() counts from the start of
    // the record.
    log_of_waits->with([](auto& w) { w.clear(); });
    auto notes = agent->notify_tx.subscribe();
    queue(job("j1", JobStatus::Done));
    queue(job("j2", JobStatus::Sending));
    start();
    ASSERT_TRUE(gate.wait_arrived());
    // start() assigns to loop, so the old future is moved out first and can still be waited for.
    auto old_loop = std::move(loop);

    // A pairing approved meanwhile starts a new link in place of this one, whose loop reports
    // j2's end before the old report's answer comes.
    const auto old_link = std::exchange(link, agent->root_token.child());
    // The new token is in the slot before the old one is cancelled, so the old loop finds another
    // link in its place when it ends, not an empty slot.
    agent->dira_token.with([&](auto& slot) { slot = link; });
    old_link.cancel();
    queue(job("j2", JobStatus::Cancelled));
    start();
    // The new link's first report, with j2's end, must be through before the old answer is
    // released; that order is what the test is about.
    ASSERT_TRUE(waiting_after(1));
    gate.go.set_value();
    ASSERT_EQ(old_loop.wait_for(fakes::kSafetyTimeout), std::future_status::ready);
    // j1's outcome waits for the new link's next report; j2's older news is dropped.
    EXPECT_EQ(queued(), std::vector{job("j1", JobStatus::Done)});
    EXPECT_FALSE(snapshot().unlinked_by_server);
    EXPECT_TRUE(drain(notes).empty());

    next_cycle();
    ASSERT_TRUE(waiting_after(2));
    // Request 0 is the old link's report, 1 the new link's report of j2, and 2 the one that
    // carries j1's outcome.
    EXPECT_NE(body_of(2).find(R"("jobs":[{"id":"j1","status":"done",)"), std::string::npos);
    EXPECT_TRUE(queued().empty());
    // Ends the new loop as well, so the next case starts with a fresh token and no loop still
    // running.
    link.cancel();
    ASSERT_TRUE(ended());
    link = agent->root_token.child();
    agent->dira_token.with([&](auto& slot) { slot = link; });
  }
}

}  // namespace
}  // namespace dira::core
