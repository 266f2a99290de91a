/*
 * Takes a job from its id to its last report: fetch from the service, download of the file, then a
 * slicer start or a printer upload and the watch of the print. The Jobs fixture runs an agent
 * against a fake service and a fake file server, with scripted printers or the agent's own
 * adapters. A test has to call start() before it starts a job or reads notes(), because start()
 * builds the agent and subscribes to it. Outcomes are then read from the queued reports, the
 * notifications, the files on disk and the requests the fakes counted.
 */
#include "dira-core/src/runner.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "dira-core/src/download.hpp"
#include "dira-core/src/lifecycle.hpp"
#include "dira-core/src/printers.hpp"
#include "platform/log/capture.hpp"
#include "tests/core/agent_kit.hpp"
#include "tests/core/runner_kit.hpp"
#include "tests/fakes/checksum.hpp"
#include "tests/fakes/moonraker.hpp"
#include "tests/fakes/octoprint.hpp"

namespace dira::core {
namespace {

using namespace testing;
using fakes::Endpoint;
using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::seconds;

// The first three kinds of error get a sentence built around the printer's name. The http and
// other kinds already carry a text for the user, which has to come through unchanged and without
// the name.
TEST(AdapterErrorMessage, NamesThePrinterOrPassesTheTextOn) {
  struct Case {
    AdapterError error;
    const char* sentence;
  } cases[] = {
      {AdapterError::unreachable("connection refused"),
       "Couldn't reach Voron. Check that it's on and on the same network as this computer."},
      {AdapterError::auth(), "Voron refused the password or API key. Update it on tillerform.com."},
      {AdapterError::busy(), "Voron is busy with another print."},
      {AdapterError::http("Moonraker answered 500: boom"), "Moonraker answered 500: boom"},
      {AdapterError::other("couldn't open Bambu Connect: no handler"),
       "couldn't open Bambu Connect: no handler"},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter_error_message(c.error, "Voron"), c.sentence);
}

TEST(EncodePathSegment, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(encode_path_segment("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(encode_path_segment("Az09-._~"), "Az09-._~");
  // The first character is é, two bytes in UTF-8, and each byte is escaped by itself: C3 A9
  // becomes %C3%A9. The percent sign has to be escaped too (%25), or an id that contains one would
  // be decoded into a different id.
  EXPECT_EQ(encode_path_segment("\xC3\xA9?#%"), "%C3%A9%3F%23%25");
}

// An opener whose slicer start can be made to fail.
class SlicerOpener : public FakeOpener {
 public:
  std::expected<void, std::string> open_in_slicer(const fs::path& file,
                                                  const SlicerInstall& slicer) override {
    std::lock_guard lock(mutex_);
    // Recorded before the error is looked at, so opened() also lists the starts that failed.
    opened_.emplace_back(file, slicer.slicer);
    if (error_) return std::unexpected(*error_);
    return {};
  }
  // The error stays set: once this is called, later open_in_slicer calls on the same opener fail
  // as well.
  void fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  // Returns a copy made under the lock, so a test can look at it while a job may still be adding
  // entries.
  std::vector<std::pair<fs::path, Slicer>> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<std::pair<fs::path, Slicer>> opened_;
};

class Jobs : public AgentFixture {
 protected:
  std::shared_ptr<RecordedWaits> waits = std::make_shared<RecordedWaits>();
  std::shared_ptr<ScriptedFactory> printers = std::make_shared<ScriptedFactory>();
  std::shared_ptr<SlicerOpener> slicers = std::make_shared<SlicerOpener>();
  fakes::FakeServer files;
  // Optional because there is nothing to subscribe to until start() has made the agent.
  std::optional<platform::BroadcastReceiver<Notification>> notes_rx;

  // Scripted printers, or the agent's own adapters (which talk to fake printers).
  void start(bool scripted_printers = true, Duration chunk_limit = std::chrono::milliseconds(100)) {
    auto o = options();
    o.opener = slicers;
    o.timings.sleep = RecordedWaits::sleep(waits);
    // How long a download may go without a new chunk. The short default lets a stalled download
    // fail quickly; a test that needs the download to hang passes a longer limit.
    o.timings.download_chunk_limit = chunk_limit;
    // Without the factory the options keep the adapters the agent normally uses, and the job's
    // printer then needs a host and port, or a kind, that leads to one of the fakes.
    if (scripted_printers) {
      o.adapter_factory = use_factory(printers);
    }
    make_agent(std::move(o));
    // The service and the agent's client have to hold the same token. The agent sends it as
    // "Bearer tok" when it fetches a job.
    service.issue_token("tok");
    agent->api->set_token("tok");
    // Subscribed before a test can start a job, so that the job's notifications are waiting when
    // notes() is called.
    notes_rx.emplace(agent->notify_tx.subscribe());
    files.on("GET", "/f/cube.gcode", fakes::reply_text(200, "G28\n"));
  }

  // Adds to the list of slicers the agent believes are installed. No such program needs to exist,
  // since SlicerOpener takes the start and launches nothing.
  void install_slicer(Slicer slicer) {
    agent->local_apps.with([&](LocalApps& apps) {
      apps.slicers.push_back(
          {.slicer = slicer, .launch = {SlicerLaunch::Path{.program = "/usr/bin/slicer"}}});
    });
  }

  std::string file_url(const std::string& path = "/f/cube.gcode") {
    return files.base_url() + path;
  }

  // Starts the job and waits for its task to end.
  void run(const std::string& id) {
    // The wait below has a meaning only if the job counts as running by the time on_runtime
    // returns; otherwise it would end at once. A failed ASSERT in this helper leaves the helper,
    // not the test that called it.
    on_runtime([&] { start_job(agent, id); });
    ASSERT_TRUE(eventually([&] { return !running(id); }));
  }

  void cancel(const std::string& id) {
    // The id must still be among the running jobs: at() does not add a missing one. Tests
    // therefore wait for a sign of progress before they cancel.
    agent->running_jobs.with([&](auto& jobs) { jobs.at(id).cancel(); });
  }

  // The queued reports as "status" or "status: error" or "status progress".
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    // Works on a copy and leaves the queue as it is, so a test that checks the reports of several
    // jobs in turn clears job_reports between them. A printing report with progress 0.5 becomes
    // "printing 0.5".
    for (const auto& r : agent->job_reports.copy()) {
      std::string line(wire_name(r.status));
      if (r.progress) line += fmt::format(" {}", *r.progress);
      if (r.error) line += ": " + *r.error;
      out.push_back(line);
    }
    return out;
  }

  // Takes the notifications out of the receiver, so a second call returns just those that came
  // after the first.
  std::vector<Notification> notes() { return drain(*notes_rx); }

  // Fits jobs that keep the default file name cube.gcode; a job with another service name is
  // stored under the name made for the printer.
  fs::path job_file(const std::string& job_id) {
    return agent->jobs_dir() / job_folder_name(job_id) / "cube.gcode";
  }
};

TEST_F(Jobs, AnIdWithASlashAndASpaceIsEncodedForTheFetchAndKeptReadableInTheFolder) {
  start();
  service.set_job("a/b c",
                  job_json("a/b c", file_url(),
                           {{"action", "open"}, {"slicer", "prusaslicer"}, {"printer", nullptr}}));
  run("a/b c");
  ASSERT_EQ(service.count(Endpoint::kJob), 1u);
  // An unescaped slash would split the id into two path segments and ask for a different address.
  EXPECT_EQ(service.requests_to(Endpoint::kJob)[0].target, "/api/dira/jobs/a%2Fb%20c");
  EXPECT_EQ(service.requests_to(Endpoint::kJob)[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(read_file(job_file("a/b c")), "G28\n");
  // The slash is replaced in the folder name while the space stays. The part after the dash keeps
  // ids apart that look the same once cleaned.
  EXPECT_TRUE(job_file("a/b c").parent_path().filename().string().starts_with("a_b c-"));
  // The file comes first; only then does the missing slicer fail the job.
  EXPECT_EQ(reports(), (std::vector<std::string>{
                           "sending", "failed: PrusaSlicer isn't installed on this computer"}));
  EXPECT_TRUE(notes().empty());
}

TEST_F(Jobs, ThePrinterGetsOnePlainFileNameAndTheUserTheServicesName) {
  start();
  // Each printer builds a path of its own from the name: ".." would climb out of PrusaDira's
  // upload address, a slash reach into another folder, a NUL cut the name short.
  struct Case {
    std::string service_name;
    std::string printer_name;
  } cases[] = {
      {"..", "model"},
      {"a/b.gcode", "a_b.gcode"},
      {std::string("cu\0be.gcode", 11), "cu_be.gcode"},
      {"/abs.gcode", "_abs.gcode"},
      {"../x.gcode", "_x.gcode"},
      {"Benchy ü.gcode", "Benchy ü.gcode"},
  };
  // Scripted once for the whole loop: each job makes a printer of its own from this script.
  // Answering the send with false leads to the Bambu Connect notification checked below instead of
  // a started print.
  printers->script("p1", {idle()}, [](ScriptedPrinter& p) { p.answer_send(false); });
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("j{}", ++n);
    service.set_job(id, job_json(id, file_url(), {{"file", {{"name", c.service_name}}}}));
    run(id);
    // Checked directly and again through a whole job, since the cleaned name has to be used both
    // for the file on disk and for the name given to the printer. For "../x.gcode" both are
    // "_x.gcode", while the notification still shows "../x.gcode".
    EXPECT_EQ(printer_file_name(c.service_name), c.printer_name);
    const auto made = printers->made();
    ASSERT_EQ(made.size(), static_cast<std::size_t>(n));
    const auto sent = made.back().printer->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second, c.printer_name);
    EXPECT_EQ(sent[0].first.filename().string(), c.printer_name);
    EXPECT_EQ(
        notes().back().body,
        c.service_name + ": check the plate and filament in Bambu Connect, then press Print.");
  }
}

TEST_F(Jobs, IdsThatCleanToOneNameKeepFoldersOfTheirOwn) {
  start();
  install_slicer(Slicer::Prusaslicer);
  // Different content from cube.gcode, so the final read shows whose file is in the folder and not
  // just that a file is there.
  files.on("GET", "/f/other.gcode", fakes::reply_text(200, "M104\n"));
  // "a_b" stays in its folder (opened in a slicer); "a/b" prints and ends, which deletes its
  // folder and must leave the other job's file alone.
  service.set_job("a_b", job_json("a_b", file_url("/f/other.gcode"),
                                  {{"action", "open"}, {"slicer", "prusaslicer"}}));
  run("a_b");
  printers->script("p1", {printing(0.5), in_state(PrinterState::Finished)});
  service.set_job("a/b", job_json("a/b", file_url()));
  run("a/b");
  EXPECT_EQ(reports(), (std::vector<std::string>{"sending", "handed_off", "sending", "printing 0.5",
                                                 "done 1"}));
  EXPECT_NE(job_file("a_b").parent_path(), job_file("a/b").parent_path());
  EXPECT_EQ(read_file(job_file("a_b")), "M104\n");
  EXPECT_FALSE(fs::exists(job_file("a/b").parent_path()));
}

TEST_F(Jobs, ASlicerJobOpensTheFileAndHandsItOff) {
  start();
  // Cura is put in the list first, so a job that simply took the first slicer found would open the
  // wrong one.
  install_slicer(Slicer::Cura);
  install_slicer(Slicer::Prusaslicer);
  service.set_job("j1",
                  job_json("j1", file_url(), {{"action", "open"}, {"slicer", "prusaslicer"}}));
  run("j1");
  EXPECT_EQ(reports(), (std::vector<std::string>{"sending", "handed_off"}));
  EXPECT_EQ(notes(), (std::vector<Notification>{{"Opened in PrusaSlicer", "cube.gcode"}}));
  EXPECT_EQ(slicers->opened(),
            (std::vector<std::pair<fs::path, Slicer>>{{job_file("j1"), Slicer::Prusaslicer}}));
  // The folder outlives the job here because the slicer has been given this path and may read the
  // file after the job has ended.
  EXPECT_TRUE(fs::exists(job_file("j1")));
  EXPECT_TRUE(agent->finished_jobs.copy().contains("j1"));
}

// A job that fails at the hand-over reports "sending" and then one failure with its reason. Just
// the failures that come from a printer also notify the user; a missing slicer, a slicer that
// won't start and a missing printer show up in the report alone.
TEST_F(Jobs, HandOverFailuresFailTheJob) {
  start();
  install_slicer(Slicer::Prusaslicer);
  struct Case {
    const char* name;
    json changes;
    std::optional<AdapterError> send_error;
    std::optional<std::string> opener_error;
    std::string report;
    std::vector<Notification> notes;
  } cases[] = {
      {"no slicer", {{"action", "open"}}, {}, {}, "failed: No slicer was chosen", {}},
      {"slicer not installed",
       {{"action", "open"}, {"slicer", "cura"}},
       {},
       {},
       "failed: UltiMaker Cura isn't installed on this computer",
       {}},
      {"the slicer does not start",
       {{"action", "open"}, {"slicer", "prusaslicer"}},
       {},
       "couldn't open PrusaSlicer: not found",
       "failed: couldn't open PrusaSlicer: not found",
       {}},
      {"no printer", {{"printer", nullptr}}, {}, {}, "failed: The job has no printer", {}},
      {"printer unreachable",
       json::object(),
       AdapterError::unreachable("connection refused"),
       {},
       "failed: Couldn't reach Voron. Check that it's on and on the same network as this "
       "computer.",
       {{"Couldn't print on Voron",
         "Couldn't reach Voron. Check that it's on and on the same network as this computer."}}},
      {"printer refuses the key",
       json::object(),
       AdapterError::auth(),
       {},
       "failed: Voron refused the password or API key. Update it on tillerform.com.",
       {{"Couldn't print on Voron",
         "Voron refused the password or API key. Update it on tillerform.com."}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("j{}", ++n);
    agent->job_reports.with([](auto& q) { q.clear(); });
    printers->script("p1", {idle()}, [send_error = c.send_error](ScriptedPrinter& p) {
      if (send_error) p.answer_send(std::unexpected(*send_error));
    });
    // The opener keeps failing from this case on, which does not disturb the later ones because
    // none of them opens a slicer.
    if (c.opener_error) slicers->fail_with(*c.opener_error);
    service.set_job(id, job_json(id, file_url(), c.changes));
    run(id);
    EXPECT_EQ(reports(), (std::vector<std::string>{"sending", c.report})) << c.name;
    EXPECT_EQ(notes(), c.notes) << c.name;
  }
  // None of these jobs got as far as a running print, so nothing may be left in the settings for
  // the agent to go on watching.
  EXPECT_TRUE(load_settings(agent->config_json()).watched_jobs.empty());
}

TEST_F(Jobs, ASendThatFailedBeforeAnyOfTheFileWentOutIsTriedAgain) {
  start();
  // The mark says that none of the file had gone out yet, which is what makes another try
  // acceptable. The mid_upload error below has the same kind but no mark: the printer may already
  // hold part of the file, so it is not sent again.
  const auto before = [] {
    return std::unexpected(AdapterError::unreachable("timed out").mark_before_upload());
  };
  const std::unexpected<AdapterError> mid_upload(
      AdapterError::unreachable("Send failure: Connection reset by peer"));
  const std::string unreachable =
      "failed: Couldn't reach Voron. Check that it's on and on the same network as this computer.";
  // With answers of failure, failure, success there are three sends, after waits of 2 and 5
  // seconds. A printer that stays off gets the first send and three more, after 2, 5 and 10
  // seconds; its single scripted answer serves all four.
  struct Case {
    const char* name;
    std::vector<std::expected<bool, AdapterError>> answers;
    std::size_t sends;
    std::vector<Duration> first_waits;
    std::string outcome;
  } cases[] = {
      {"a status call that hung twice",
       {before(), before(), true},
       3,
       {seconds(2), seconds(5)},
       "done 1"},
      {"a printer that is really off",
       {before()},
       4,
       {seconds(2), seconds(5), seconds(10)},
       unreachable},
      {"a connection lost during the upload", {mid_upload}, 1, {}, unreachable},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("r{}", ++n);
    agent->job_reports.with([](auto& q) { q.clear(); });
    printers->script("p1", {printing(0.5), idle(PrintOutcome::Finished)},
                     [&](ScriptedPrinter& p) { p.answer_sends(c.answers); });
    service.set_job(id, job_json(id, file_url()));
    waits->with([](auto& w) { w.clear(); });
    run(id);
    const auto made = printers->made();
    ASSERT_FALSE(made.empty()) << c.name;
    EXPECT_EQ(made.back().printer->sent().size(), c.sends) << c.name;
    EXPECT_EQ(reports().back(), c.outcome) << c.name;
    auto seen = waits->seen();
    // Waits from watching the print are recorded in the same list, so just the leading ones are
    // compared. The case without expected waits rests on its count of one send.
    seen.resize(std::min(seen.size(), c.first_waits.size()));
    EXPECT_EQ(seen, c.first_waits) << c.name;
  }
}

// A print of ours whose end the printer shows must have its outcome taken in before the next
// print covers it: after that, neither the printer nor, after a crash, this computer could tell.
TEST_F(Jobs, ASendWaitsForTheWatchOfAPrintThatEndedOnThePrinter) {
  start();
  const auto named = [](PrinterStatus status, const char* file) {
    status.job_name = file;
    return status;
  };
  auto host = make_runner_host(agent);
  // Stands in for an earlier job that printed vase.gcode on the same printer and whose end has not
  // been reported yet.
  host->watch({.job_id = "j1", .printer_id = "p1", .file_name = "vase.gcode"});
  // The order matters: the first status shows j1's print finished on the printer, the other two
  // belong to j2's cube.gcode after it has been sent. They end j2 with "done 1".
  printers->script("p1", {named(in_state(PrinterState::Finished), "vase.gcode"),
                          named(printing(0.5), "cube.gcode"),
                          named(in_state(PrinterState::Finished), "cube.gcode")});
  service.set_job("j2", job_json("j2", file_url()));
  on_runtime([&] { start_job(agent, "j2"); });
  // It waits, reading nothing more, while the other print is still watched.
  ASSERT_TRUE(eventually([&] {
    const auto seen = waits->seen();
    return std::ranges::count(seen, Duration(seconds(2))) >= 3;
  }));
  const auto made = printers->made();
  ASSERT_FALSE(made.empty());
  EXPECT_TRUE(made.back().printer->sent().empty());
  // This report ends the watch on j1, which is what j2 was waiting for; its file goes out after
  // that, and once.
  auto done = JobReport::make("j1", JobStatus::Done);
  host->job_update(done);
  ASSERT_TRUE(eventually([&] { return !running("j2"); }));
  EXPECT_EQ(made.back().printer->sent().size(), 1u);
  EXPECT_EQ(reports().back(), "done 1");
}

TEST_F(Jobs, AnExpiredLinkIsFetchedAgainOnce) {
  start();
  install_slicer(Slicer::Prusaslicer);
  files.on("GET", "/f/old", fakes::reply_text(403, "expired"));
  files.on("GET", "/f/gone", fakes::reply_text(410, "gone"));
  files.on("GET", "/f/new", fakes::reply_text(200, "M104\n"));
  // Both 403 and 410 from the file server count as a link that has run out. The job is then
  // fetched a second time for a new link, and a second expired link ends it. A 404 on that second
  // fetch is reported as a failure, unlike a 404 on the first fetch, which leaves no report.
  struct Case {
    const char* name;
    fakes::Handler second_fetch;
    std::string outcome;
  } cases[] = {
      {"the new link works",
       fakes::reply_json(
           200, job_json("j", file_url("/f/new"), {{"action", "open"}, {"slicer", "prusaslicer"}})
                    .dump()),
       "handed_off"},
      {"the new link has run out too",
       fakes::reply_json(200, job_json("j", file_url("/f/gone")).dump()),
       "failed: Couldn't download the file: the link ran out twice"},
      {"the job went away", fakes::reply_text(404, "no such job"), "failed: the job is gone"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("j{}", ++n);
    agent->job_reports.with([](auto& q) { q.clear(); });
    // Shared and atomic because the handler counts while serving requests and stays registered
    // with the service after this round of the loop is over.
    auto fetches = std::make_shared<std::atomic<int>>(0);
    const auto first =
        job_json(id, file_url("/f/old"), {{"action", "open"}, {"slicer", "prusaslicer"}});
    service.answer_job(id, [fetches, first, second = c.second_fetch](
                               const fakes::CapturedRequest& req, httplib::Response& res) {
      if ((*fetches)++ == 0) return fakes::reply_json(200, first.dump())(req, res);
      second(req, res);
    });
    run(id);
    // One fetch for the first link and one for its replacement; a third would mean that the limit
    // on new links is not kept.
    EXPECT_EQ(fetches->load(), 2) << c.name;
    EXPECT_EQ(reports(), (std::vector<std::string>{"sending", c.outcome})) << c.name;
  }
  EXPECT_EQ(read_file(job_file("j1")), "M104\n");
}

TEST_F(Jobs, DownloadFailuresFailTheJobWithTheirText) {
  start();
  files.on("GET", "/f/missing", fakes::reply_text(404, "nope"));
  struct Case {
    std::string url;
    std::string report;
  } cases[] = {
      {fmt::format("http://127.0.0.2:{}/f/cube.gcode", files.port()),
       "failed: Couldn't download the file: unexpected answer: refusing to download over http"},
      {file_url("/f/missing"), "failed: Couldn't download the file: not found"},
      {"mailto:someone",
       "failed: Couldn't download the file: unexpected answer: refusing to "
       "download over mailto"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("j{}", ++n);
    agent->job_reports.with([](auto& q) { q.clear(); });
    service.set_job(id, job_json(id, c.url));
    run(id);
    EXPECT_EQ(reports(), (std::vector<std::string>{"sending", c.report})) << c.url;
    // The download comes before the printer is set up, so a failed download must not make an
    // adapter at all.
    EXPECT_TRUE(printers->made().empty()) << c.url;
  }
  // Counted over all three cases. The refused links are turned down before a request is made, and
  // the 404 is not tried again, which leaves the one request for /f/missing.
  EXPECT_EQ(files.request_count(), 1u) << "only the loopback link was fetched";
}

TEST_F(Jobs, AStalledDownloadFailsAndLeavesItsPartFile) {
  start();
  fakes::StreamRoute stalling(200, "application/octet-stream");
  files.on("GET", "/f/cube.gcode", stalling.handler());
  service.set_job("j1", job_json("j1", file_url()));
  on_runtime([&] { start_job(agent, "j1"); });
  auto stream = stalling.next();
  ASSERT_TRUE(stream);
  // Four bytes arrive and then nothing more, so the 100 ms chunk limit ends the download. The part
  // file keeps those bytes, whereas a cancel deletes it.
  stream->push("G28\n");
  ASSERT_TRUE(eventually([&] { return !running("j1"); }));
  EXPECT_EQ(reports(), (std::vector<std::string>{
                           "sending", "failed: Couldn't download the file: the download stalled"}));
  EXPECT_EQ(read_file(part_path(job_file("j1"))), "G28\n");
}

TEST_F(Jobs, ACancelDuringTheDownloadDeletesThePartFile) {
  // A chunk limit long enough that only the cancel can end this download.
  start(true, seconds(30));
  log::ScopedCapture capture;
  fakes::StreamRoute stalling(200, "application/octet-stream");
  files.on("GET", "/f/cube.gcode", stalling.handler());
  service.set_job("j1", job_json("j1", file_url()));
  on_runtime([&] { start_job(agent, "j1"); });
  auto stream = stalling.next();
  ASSERT_TRUE(stream);
  stream->push("G28\n");
  // Waits until the four bytes are on disk; cancelled sooner, there might be no part file yet and
  // the check for its removal would prove nothing. With the error code, file_size gives a huge
  // value for a missing file instead of throwing, so the loop simply goes on.
  ASSERT_TRUE(eventually([&] {
    std::error_code ignored;
    return fs::file_size(part_path(job_file("j1")), ignored) == 4;
  }));
  cancel("j1");
  ASSERT_TRUE(eventually([&] { return !running("j1"); }));
  EXPECT_EQ(reports(), (std::vector<std::string>{"sending", "cancelled"}));
  EXPECT_FALSE(fs::exists(part_path(job_file("j1"))));
  EXPECT_TRUE(capture.contains(log::Level::info, "dira_core::runner", "job j1: cancelled"));
  EXPECT_TRUE(notes().empty());
}

TEST_F(Jobs, ACancelDuringTheUploadDropsItWithoutAskingThePrinter) {
  start();
  // Keeps the send from finishing, so the cancel is sure to arrive while the upload is still under
  // way.
  printers->script("p1", {idle()}, [](ScriptedPrinter& p) { p.hold_send(); });
  service.set_job("j1", job_json("j1", file_url()));
  on_runtime([&] { start_job(agent, "j1"); });
  ASSERT_TRUE(eventually([&] {
    auto made = printers->made();
    return !made.empty() && !made[0].printer->sent().empty();
  }));
  cancel("j1");
  ASSERT_TRUE(eventually([&] { return !running("j1"); }));
  EXPECT_EQ(reports(), (std::vector<std::string>{"sending", "cancelled"}));
  const auto made = printers->made();
  ASSERT_EQ(made.size(), 1u);
  // The print has not started at this point, so a cancel command to the printer could hit
  // something else that it is doing.
  EXPECT_EQ(made[0].printer->cancels(), 0u);
  EXPECT_EQ(made[0].printer->sent()[0],
            (std::pair<fs::path, std::string>{job_file("j1"), "cube.gcode"}));
  EXPECT_TRUE(notes().empty());
}

TEST_F(Jobs, TheFetchIsRetriedOnlyForFailuresThatMayPass) {
  start();
  log::ScopedCapture capture;
  struct Case {
    fakes::Handler answer;
    std::size_t fetches;
    std::vector<Duration> waits;
    std::string warning;
  } cases[] = {
      {fakes::reply_text(500, "maintenance"),
       4,
       {seconds(2), seconds(5), seconds(10)},
       "job j1: server answered 500: maintenance"},
      {fakes::reply_json(200, R"({"id":"j2"})"), 4, {seconds(2), seconds(5), seconds(10)}, ""},
      {fakes::reply_text(404, "no"), 1, {}, ""},
      {fakes::reply_text(410, "no"), 1, {}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("j{}", ++n);
    waits->with([](auto& w) { w.clear(); });
    service.server().clear_requests();
    service.answer_job(id, c.answer);
    run(id);
    EXPECT_EQ(service.count(Endpoint::kJob), c.fetches) << id;
    EXPECT_EQ(waits->seen(), c.waits) << id;
    // Not even "sending" is queued, because that report comes after the job has been fetched
    // successfully.
    EXPECT_TRUE(reports().empty()) << id;
    if (!c.warning.empty()) {
      std::size_t warnings = 0;
      // The capture runs across the cases, but the message names j1, so this counts the four
      // attempts of the first case, one warning for each.
      for (const auto& r : capture.records())
        warnings += r.level == log::Level::warn && r.message == c.warning;
      EXPECT_EQ(warnings, 4u);
    }
  }
  EXPECT_EQ(files.request_count(), 0u);
}

// The status from the service decides: a job already printing, handed off or done is neither
// downloaded nor reported again, so starting it twice does not print it twice.
TEST_F(Jobs, AJobPastSendingIsLeftAlone) {
  start();
  for (const char* status : {"printing", "handed_off", "done"}) {
    const std::string id = std::string("j-") + status;
    service.set_job(id, job_json(id, file_url(), {{"status", status}}));
    run(id);
  }
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(files.request_count(), 0u);
}

TEST_F(Jobs, AnUnauthorizedAnswerUnlinksTheComputerWithoutAReport) {
  struct Case {
    const char* name;
    bool fetch_refused;
  } cases[] = {{"the fetch", true}, {"the download", false}};
  for (const auto& c : cases) {
    // Inside the loop because the first case leaves the agent unlinked. The agent is stopped and
    // dropped at the end of the round, and the next one starts linked again.
    start();
    files.on("GET", "/f/cube.gcode", fakes::reply_text(401, ""));
    if (c.fetch_refused) {
      service.answer_job("j1", fakes::reply_text(401, ""));
    } else {
      service.set_job("j1", job_json("j1", file_url()));
    }
    run("j1");
    ASSERT_TRUE(eventually([&] { return snapshot().unlinked_by_server; })) << c.name;
    EXPECT_EQ(notes(), (std::vector<Notification>{{"This computer was unlinked",
                                                   "Open Tillerform Dira to link it again."}}))
        << c.name;
    // The job was cut off, not completed, so its id must not be remembered as finished. No report
    // may remain either, although a job that reaches the download has normally queued "sending" by
    // then.
    EXPECT_FALSE(agent->finished_jobs.copy().contains("j1")) << c.name;
    EXPECT_TRUE(reports().empty()) << c.name;
    stop_agent(agent);
    agent.reset();
  }
}

TEST_F(Jobs, ABambuConnectPrinterGetsTheFileAndNothingIsWatched) {
  start(false);
  service.set_job("j1", job_json("j1", file_url(),
                                 {{"printer", {{"kind", "bambu_connect"}, {"serial", "01S00A"}}}}));
  run("j1");
  EXPECT_EQ(reports(), (std::vector<std::string>{"sending", "handed_off"}));
  EXPECT_EQ(notes(), (std::vector<Notification>{
                         {"Sent to Bambu Connect",
                          "cube.gcode: check the plate and filament in Bambu Connect, then press "
                          "Print."}}));
  ASSERT_EQ(slicers->urls().size(), 1u);
  EXPECT_TRUE(slicers->urls()[0].starts_with("bambu-connect://import-file?path="));
  // The link opened above hands over a path, not the content, so the file has to stay after the
  // job has ended.
  EXPECT_TRUE(fs::exists(job_file("j1")));
  EXPECT_TRUE(load_settings(agent->config_json()).watched_jobs.empty());
}

TEST_F(Jobs, AFullPrintOnAMoonrakerPrinter) {
  fakes::FakeMoonraker moonraker;
  start(false);
  const std::uint64_t before = now_unix();
  service.set_job("j1",
                  job_json("j1", file_url(),
                           {{"printer", {{"host", "127.0.0.1"}, {"port", moonraker.port()}}}}));
  on_runtime([&] { start_job(agent, "j1"); });

  ASSERT_TRUE(eventually([&] { return moonraker.print().state == "printing"; }));
  // The printer can show "printing" before the agent has saved the watched job, so this is waited
  // for separately. The saved entry holds what is needed to recognise the print later: job,
  // printer, file name and start time.
  ASSERT_TRUE(
      eventually([&] { return !load_settings(agent->config_json()).watched_jobs.empty(); }));
  const auto watched = load_settings(agent->config_json()).watched_jobs;
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0].job_id, "j1");
  EXPECT_EQ(watched[0].printer_id, "p1");
  EXPECT_EQ(watched[0].file_name, "cube.gcode");
  EXPECT_GE(watched[0].started_at_unix, before);
  ASSERT_EQ(moonraker.files().size(), 1u);
  EXPECT_EQ(moonraker.files()[0].sha256, fakes::sha256_hex("G28\n"));

  moonraker.set_print(
      {.state = "printing", .filename = "cube.gcode", .print_duration = 60, .progress = 0.5});
  // The half-way report has to be seen before the printer is set to complete, or the watch could
  // go straight to the end and leave "printing 0.5" out.
  ASSERT_TRUE(eventually([&] {
    const auto r = reports();
    return std::find(r.begin(), r.end(), "printing 0.5") != r.end();
  }));
  moonraker.set_print(
      {.state = "complete", .filename = "cube.gcode", .print_duration = 120, .progress = 1});
  ASSERT_TRUE(eventually([&] { return !running("j1"); }));

  EXPECT_EQ(reports(), (std::vector<std::string>{"sending", "printing 0.5", "done 1"}));
  // The printer gives a print_duration of 120 seconds, yet the text says "under a minute": the
  // time shown to the user is not taken from that field.
  EXPECT_EQ(notes(),
            (std::vector<Notification>{{"Started on Voron", "cube.gcode"},
                                       {"Finished on Voron", "cube.gcode (under a minute)"}}));
  EXPECT_TRUE(load_settings(agent->config_json()).watched_jobs.empty());
  EXPECT_FALSE(fs::exists(agent->jobs_dir() / job_folder_name("j1")));
  EXPECT_EQ(moonraker.count(fakes::MoonrakerCall::kCancel), 0u);
}

TEST_F(Jobs, APrintCancelledOnOctoPrintsOwnPageEndsCancelled) {
  // OctoPrint shows "Cancelling" for about half a second and then "Operational" with no
  // completion; the watch may or may not catch the moment in between.
  fakes::FakeOctoPrint octoprint;
  octoprint.accept_key("k");
  start(false);
  // The key is stored under the printer id p1 and matches the one the fake accepts, so the agent's
  // own adapter can log in.
  ASSERT_TRUE(save_credentials(*store, agent->dirs.profile, "p1", {.api_key = "k"}));
  int n = 0;
  // With 0 ms the watch has no "Cancelling" state to see, with 500 ms it may catch it. Both ways
  // have to end as cancelled.
  for (const auto cancelling : {std::chrono::milliseconds(0), std::chrono::milliseconds(500)}) {
    const std::string id = fmt::format("j{}", ++n);
    agent->job_reports.with([](auto& q) { q.clear(); });
    // Called to throw away what the previous round left, so that back() below belongs to this job.
    notes();
    octoprint.set_job({});
    octoprint.set_cancelling_time(cancelling);
    service.set_job(id, job_json(id, file_url(),
                                 {{"printer",
                                   {{"kind", "octoprint"},
                                    {"host", "127.0.0.1"},
                                    {"port", octoprint.server().port()}}}}));
    // The fake counts requests over both rounds, so the wait is for two more than there were
    // before this job started.
    const std::size_t polls = octoprint.count(fakes::OctoEndpoint::kJob);
    on_runtime([&] { start_job(agent, id); });
    // The watch has seen the print going.
    ASSERT_TRUE(octoprint.wait_for(fakes::OctoEndpoint::kJob, polls + 2));
    ASSERT_EQ(octoprint.job().state, "Printing");
    octoprint.cancel_on_own_page();
    ASSERT_TRUE(eventually([&] { return !running(id); }));
    // Just the start is compared, because the report may also carry the progress reached, which
    // depends on when the last poll came.
    EXPECT_TRUE(reports().back().starts_with("cancelled")) << reports().back();
    EXPECT_EQ(notes().back(), (Notification{"Cancelled on Voron", "cube.gcode"}));
    // The user cancelled at the printer, so the agent takes note of it and sends no job command of
    // its own.
    EXPECT_EQ(octoprint.count(fakes::OctoEndpoint::kJobCommand), 0u);
  }
}

}  // namespace
}  // namespace dira::core
