/*
 * Checks how an agent that starts again takes up the prints it was watching before. A job is
 * claimed first, and then its watch looks for the job's printer until that is configured or a
 * deadline passes. The fixture seeds config.json before the agent is made, scripts the printers'
 * readings and shortens the waits. The tests then add printers in a chosen order, or let the agent
 * fetch them from the fake service, and look at the claims, the queued reports, the notices and
 * the entries left in config.json.
 */
#include "dira-core/src/resume.hpp"

#include <gtest/gtest.h>

#include "dira-core/src/jobs.hpp"
#include "dira-core/src/lifecycle.hpp"
#include "dira-core/src/printers.hpp"
#include "tests/core/agent_kit.hpp"
#include "tests/core/runner_kit.hpp"

namespace dira::core {
namespace {

using namespace testing;

class Resume : public AgentFixture {
 protected:
  std::shared_ptr<ScriptedFactory> printers = std::make_shared<ScriptedFactory>();
  std::shared_ptr<RecordedWaits> waits = std::make_shared<RecordedWaits>();
  const std::vector<WatchedJob> watched{
      {.job_id = "j1", .printer_id = "p1", .file_name = "cube.gcode", .started_at_unix = 1},
      {.job_id = "j2", .printer_id = "p2", .file_name = "vase.gcode", .started_at_unix = 2}};

  // An unlinked home that watches both jobs.
  AgentOptions resume_options(Duration deadline = std::chrono::seconds(30)) {
    seed_home({.watched_jobs = watched}, std::nullopt);
    return watching_options(deadline);
  }
  // The options for a home seeded already.
  AgentOptions watching_options(Duration deadline) {
    // Home and options are separate steps because seeding must come before the agent is made. Each
    // wait is recorded and lasts a millisecond, whatever length the agent asked for.
    auto o = options();
    o.adapter_factory = use_factory(printers);
    o.timings.sleep = RecordedWaits::sleep(waits);
    o.timings.resume_deadline = deadline;
    return o;
  }

  static PrinterConfig printer(const std::string& id, const std::string& name) {
    return {.id = id, .kind = PrinterKind::Moonraker, .name = name, .host = "127.0.0.1"};
  }

  // A refused claim fails the test with EXPECT, since ASSERT can't be used in a function that
  // returns a value; the default tokens just let the caller go on.
  std::pair<CancellationToken, CancellationToken> claim(const WatchedJob& job) {
    auto claimed = claim_for_resumption(*agent, job.job_id);
    EXPECT_TRUE(claimed.has_value()) << job.job_id;
    return claimed.value_or(std::pair<CancellationToken, CancellationToken>{});
  }
  void resume(const WatchedJob& job) {
    // The claim is an argument of the task, so it is held before the task is spawned and not first
    // when it runs.
    on_runtime(
        [&] { spawn_task(resume_watched_jobs(agent, job, claim(job)), "resume " + job.job_id); });
  }

  // Read from the file and not from memory, because the file is what the next start would find.
  std::vector<std::string> saved_watch_ids() {
    std::vector<std::string> ids;
    for (const auto& w : load_settings(agent->config_json()).watched_jobs) ids.push_back(w.job_id);
    return ids;
  }

  // The queue can hold several reports of one job, such as printing and then done; the newest is
  // returned, or nothing if there is none.
  std::optional<JobReport> last_report_of(const std::string& id) {
    std::optional<JobReport> found;
    for (const auto& r : agent->job_reports.copy()) {
      if (r.id == id) found = r;
    }
    return found;
  }
};

TEST_F(Resume, EachWatchedJobWaitsForItsOwnPrinter) {
  // An adapter copies its script when it is made, so the scripts have to be set before the
  // printers are added. The last reading repeats for as long as it is asked for.
  printers->script("p1", {idle(PrintOutcome::Finished)});
  printers->script("p2", {printing(0.5), idle(PrintOutcome::Finished)});
  make_agent(resume_options());
  auto notes = agent->notify_tx.subscribe();
  resume(watched[0]);
  resume(watched[1]);
  // Both look for their printers for a while before any is configured.
  ASSERT_TRUE(eventually([&] { return waits->seen().size() >= 20; }));
  // A printer that isn't configured yet is no outcome: after twenty waits nothing has been
  // reported.
  EXPECT_TRUE(agent->job_reports.copy().empty());

  on_runtime([&] { upsert_printer(agent, printer("p2", "Ender"), false); });
  ASSERT_TRUE(eventually([&] {
    return last_report_of("j2").has_value() && last_report_of("j2")->status == JobStatus::Done;
  }));
  // The claim may be released a moment after the report is queued, so it is waited for separately.
  ASSERT_TRUE(eventually([&] { return !running("j2"); }));
  // Claimed from the start, while it still waits for its printer.
  EXPECT_TRUE(running("j1"));
  EXPECT_EQ(saved_watch_ids(), std::vector<std::string>{"j1"});

  on_runtime([&] { upsert_printer(agent, printer("p1", "Voron"), false); });
  ASSERT_TRUE(eventually([&] { return last_report_of("j1").has_value(); }));
  ASSERT_TRUE(eventually([&] { return !running("j1"); }));
  EXPECT_EQ(last_report_of("j1")->status, JobStatus::Done);
  // No reading of p1 carries a progress; the full 1.0 comes with the outcome.
  EXPECT_EQ(last_report_of("j1")->progress, 1.0);
  EXPECT_TRUE(saved_watch_ids().empty());
  EXPECT_EQ(snapshot().active_jobs, 0u);

  std::vector<std::string> titles;
  for (const auto& note : drain(notes)) titles.push_back(note.title);
  // In the order in which the printers were added, not the order in which the jobs were resumed.
  EXPECT_EQ(titles, (std::vector<std::string>{"Finished on Ender", "Finished on Voron"}));
}

TEST_F(Resume, AWatchWhosePrinterNeverComesIsDroppedAtTheDeadline) {
  make_agent(resume_options(std::chrono::milliseconds(50)));
  auto notes = agent->notify_tx.subscribe();
  // Runs the watch to its end on this thread, so the checks below need no polling.
  rt.block_on(resume_watched_jobs(agent, watched[0], claim(watched[0])));
  // Only j1 was resumed, so dropping it must leave the entry of j2 alone, both in the file and in
  // memory.
  EXPECT_EQ(saved_watch_ids(), std::vector<std::string>{"j2"});
  EXPECT_EQ(agent->settings.copy().watched_jobs.size(), 1u);
  EXPECT_TRUE(agent->job_reports.copy().empty());
  EXPECT_FALSE(notes.try_recv().has_value());
  EXPECT_TRUE(printers->made().empty());
}

TEST_F(Resume, AJobThatRunsIsLeftToItsTaskAndOneThatEndedHereIsForgotten) {
  // Both printers show a finished print, so a job taken up by mistake would have an outcome to
  // report.
  printers->script("p1", {idle(PrintOutcome::Finished)});
  printers->script("p2", {idle(PrintOutcome::Finished)});
  make_agent(resume_options());
  const auto running_claim = claim_job(*agent, "j1");
  ASSERT_TRUE(running_claim.has_value());
  agent->finished_jobs.with([](auto& finished) { finished.insert("j2"); });
  on_runtime([&] {
    upsert_printer(agent, printer("p1", "Voron"), false);
    upsert_printer(agent, printer("p2", "Ender"), false);
    take_up_prints(agent);
  });
  // The running job keeps its claim and its entry; the one that ended has no entry left to be
  // reported from at the next start.
  EXPECT_EQ(saved_watch_ids(), std::vector<std::string>{"j1"});
  // The same token as before: a second claim would have put another in its place.
  EXPECT_EQ(agent->running_jobs.with([](auto& jobs) { return jobs.at("j1"); }),
            running_claim->first);
  EXPECT_FALSE(running("j2"));
  EXPECT_TRUE(agent->job_reports.copy().empty());
}

TEST_F(Resume, AClaimThatIsEndingIsTakenOver) {
  make_agent(resume_options());
  const auto old_link = CancellationToken();
  // Puts a claim in by hand whose token is a child of the old link's, so that cancelling the link
  // ends the claim while its entry is still in the map.
  agent->running_jobs.with([&](auto& jobs) { jobs.emplace("j1", old_link.child()); });
  old_link.cancel();
  auto taken = claim_for_resumption(*agent, "j1");
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(taken->first.is_cancelled());
  // The map must hold the new token, or the resumed job couldn't be reached through its entry.
  EXPECT_EQ(agent->running_jobs.with([](auto& jobs) { return jobs.at("j1"); }), taken->first);
  // A live claim is nobody's to take.
  EXPECT_FALSE(claim_for_resumption(*agent, "j1").has_value());
}

TEST_F(Resume, AStartedLinkTakesUpItsWatchedPrintsWhenThePrinterListArrives) {
  printers->script("p1", {idle()});
  ASSERT_NO_FATAL_FAILURE(seed_home(
      {.agent_id = "agent-1", .account = Account{"Ada"}, .watched_jobs = {watched[0]}}, "tok"));
  // The printer is known to the service alone; the watch can't go on until the agent has fetched
  // this list.
  service.set_printers({{{"id", "p1"}, {"kind", "moonraker"}, {"name", "Voron"}}});
  // Not resume_options, which would seed the home again without a token and so unlink it.
  make_agent(watching_options(std::chrono::seconds(30)));
  ASSERT_TRUE(is_linked(*agent));
  auto notes = agent->notify_tx.subscribe();
  on_runtime([&] { start_dira_tasks(agent); });
  // The printer shows no print and no outcome: after a restart nobody can tell how it ended.
  ASSERT_TRUE(eventually([&] { return agent->finished_jobs.copy().contains("j1"); }));
  ASSERT_TRUE(eventually([&] { return saved_watch_ids().empty(); }));
  std::optional<Notification> note;
  ASSERT_TRUE(eventually([&] {
    // Draining takes the notes out of the receiver, so the last one is kept across the polls.
    if (auto got = drain(notes); !got.empty()) note = got.back();
    return note.has_value();
  }));
  EXPECT_EQ(*note, (Notification{"Print failed on Voron",
                                 "Tillerform Dira restarted during the print and couldn't tell how "
                                 "it ended"}));
}

}  // namespace
}  // namespace dira::core
