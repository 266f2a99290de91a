/*
 * Exercises the agent's core against a fake service: how a service address becomes a profile and
 * its folders, what a new agent publishes, how printers, jobs, secrets and the link change that,
 * and how old job folders and discovery passes are handled. Fixture tests change the agent through
 * free functions and then read the result back from the published snapshot, the secret store or
 * the saved settings. Whatever an earlier run should have left behind must be seeded before the
 * agent is made, because creation reads it. Calls that start tasks go through on_runtime, while
 * publishing and removing are called straight from the test's thread. Two tests below lean on
 * threads or held passes to fix an order of events that would otherwise be left to chance.
 */
#include "dira-core/src/agent.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <random>

#include "dira-core/src/discovery/refresh.hpp"
#include "dira-core/src/events.hpp"
#include "dira-core/src/jobs.hpp"
#include "dira-core/src/lifecycle.hpp"
#include "dira-core/src/monitor.hpp"
#include "dira-core/src/printers.hpp"
#include "dira-core/src/runner.hpp"
#include "platform/async/select.hpp"
#include "platform/log/capture.hpp"
#include "tests/core/agent_kit.hpp"
#include "tests/core/runner_kit.hpp"

namespace dira::core {
namespace {

using namespace testing;

// The port joins the name only when it is not the scheme's default, so http on 80 and https on 443
// leave it out. The host is lowered, and a character such as a bracket, colon or percent sign
// becomes one hyphen each while dots stay: "[::1]" gives "---1-", and "-3000" after it makes
// "---1--3000". An address without a host falls back to "server".
TEST(Profile, HostPortAndCharacterRules) {
  struct Case {
    std::string url;
    std::string profile;
  } cases[] = {
      {"http://localhost:8787", "localhost-8787"},
      {"http://localhost:80", "localhost"},
      {"https://tillerform.example:443/dira/", "tillerform.example"},
      {"https://Tillerform.Example:8443", "tillerform.example-8443"},
      {"http://[::1]:3000", "---1--3000"},
      {"mailto:someone@example.com", "server"},
      {"file:///srv/tillerform", "server"},
      {"dira:///x", "server"},
      {"foo://h%C3%A9st/x", "h-C3-A9st"},
  };
  for (const auto& c : cases) {
    auto url = platform::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(profile_for(*url), c.profile) << c.url;
  }
}

// The scopes matter here: each ScopedEnv restores the old value when its block ends, so the
// override from the first block is gone before the XDG rules are tried.
TEST(Folders, OverrideHomeAndXdgRules) {
  {
    ScopedEnv own("TILLERFORM_DIRA_HOME", "");
    auto dirs = agent_dirs("p");
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->config_dir, std::filesystem::path("config/p"));
    EXPECT_EQ(dirs->cache_dir, std::filesystem::path("cache/p"));
  }
  // With nullopt the variable is removed rather than set, which is what lets HOME and the XDG
  // folders decide.
  ScopedEnv no_own("TILLERFORM_DIRA_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/ada");
  {
    // A relative XDG folder is ignored and the path falls back to .config under HOME, while the
    // absolute cache folder is taken as given. The two are judged separately, so one bad value
    // does not spoil the other.
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    ScopedEnv cache("XDG_CACHE_HOME", "/var/cache/ada");
    auto dirs = agent_dirs("p");
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->config_dir, std::filesystem::path("/home/ada/.config/com.tillerform.dira/p"));
    EXPECT_EQ(dirs->cache_dir, std::filesystem::path("/var/cache/ada/com.tillerform.dira/p"));
  }
}

TEST(Folders, NoHomeFolderAtAllFailsEvenWithXdgFolders) {
  // Only root may switch to an arbitrary user id, so the test cannot run for an ordinary user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to become a user without a home folder";
  // A child process takes a user id the user database does not know, so neither HOME nor the
  // database names a home folder.
  const pid_t child = ::fork();
  // The environment changes and the new user id stay in the child, so later tests are not touched.
  // It leaves by _exit, which skips the exit handlers and buffered output it inherited from the
  // test program.
  if (child == 0) {
    ::unsetenv("TILLERFORM_DIRA_HOME");
    ::unsetenv("HOME");
    ::setenv("XDG_CONFIG_HOME", "/tmp/x-config", 1);
    ::setenv("XDG_CACHE_HOME", "/tmp/x-cache", 1);
    // Exit code 3 tells a failed switch of user apart from 1, a wrong answer from agent_dirs.
    if (::setuid(54321) != 0) ::_exit(3);
    auto dirs = agent_dirs("p");
    ::_exit(!dirs && dirs.error() == "no home folder" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // WIFEXITED rules out a child killed by a signal. The raw status is printed on failure; on Linux
  // the exit code sits in its second byte, so code 3 shows as 768 and code 1 as 256.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Declaring make_agent here would hide both overloads of the base. The using line brings back the
// one that takes options, while the version without arguments is replaced by the one below.
class Agents : public AgentFixture {
 protected:
  using AgentFixture::make_agent;
  // The printers these tests add never answer their monitors, so what the snapshot shows is what
  // the agent itself set.
  void make_agent() {
    auto o = options();
    o.adapter_factory = silent_printers();
    AgentFixture::make_agent(std::move(o));
  }
};

TEST_F(Agents, FirstSnapshotIsUnlinkedOfflineAndEmpty) {
  make_agent();
  const auto s = snapshot();
  EXPECT_EQ(s.server, service.base_url());
  EXPECT_EQ(s.device_name, "Workshop PC");
  EXPECT_EQ(s.dira, DiraState::Unlinked);
  EXPECT_EQ(s.connection, ConnectionState::Offline);
  // The optionals are tested for holding a value at all, not for what they hold.
  EXPECT_FALSE(s.pairing || s.pairing_error || s.account);
  EXPECT_TRUE(s.printers.empty() && s.discovered.empty() && s.slicers.empty());
  EXPECT_FALSE(s.scanning || s.scanned_once || s.bambu_connect || s.bambu_connect_for_this_os ||
               s.unlinked_by_server);
  EXPECT_EQ(s.active_jobs, 0u);
  // Creating the agent also makes its folders, so a caller need not do it first.
  EXPECT_TRUE(std::filesystem::is_directory(agent->dirs.config_dir));
  EXPECT_TRUE(std::filesystem::is_directory(agent->dirs.cache_dir));
}

// The folders hold the link's token when there is no keyring; only the user may enter them.
TEST_F(Agents, TheFoldersMadeAtCreationAreTheUsersAlone) {
  make_agent();
  // The parents are checked as well, since a closed profile folder inside an open parent would
  // still show its name to others.
  for (const auto& folder : {agent->dirs.config_dir.parent_path(), agent->dirs.config_dir,
                             agent->dirs.cache_dir.parent_path(), agent->dirs.cache_dir}) {
    // Masking with perms::all keeps the nine permission bits only, so a set-group-id bit inherited
    // from the parent folder does not fail the comparison.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0700))
        << folder;
  }
}

TEST_F(Agents, PublishesOnlyRealChanges) {
  make_agent();
  // A new subscription counts the current value as seen, so has_changed reports only what is
  // published from here on.
  auto rx = agent->state_tx.subscribe();
  publish_state(*agent);
  EXPECT_FALSE(rx.has_changed());
  // A change the snapshot does not show (a printer's host) wakes nobody either.
  on_runtime([&] {
    upsert_printer(agent, {.id = "p1", .kind = PrinterKind::Moonraker, .name = "Voron"}, false);
  });
  // Adding the printer does change the snapshot. Taking the value marks it as seen, without which
  // the check after the host change would still report this one.
  ASSERT_TRUE(rx.has_changed());
  (void)rx.borrow_and_update();
  // The host differs, so the entry is replaced and its status starts over, yet the view comes out
  // equal to the one already published.
  on_runtime([&] {
    upsert_printer(
        agent, {.id = "p1", .kind = PrinterKind::Moonraker, .name = "Voron", .host = "10.0.0.9"},
        false);
  });
  EXPECT_FALSE(rx.has_changed());
  publish_state(*agent);
  publish_state(*agent);
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(Agents, PrintersAreSortedByLowerCaseName) {
  make_agent();
  on_runtime([&] {
    upsert_printer(agent, {.id = "1", .kind = PrinterKind::Prusalink, .name = "Beta"}, false);
    upsert_printer(agent, {.id = "2", .kind = PrinterKind::Moonraker, .name = "alpha"}, false);
    upsert_printer(agent, {.id = "3", .kind = PrinterKind::BambuConnect, .name = "Émile"}, false);
    upsert_printer(agent, {.id = "4", .kind = PrinterKind::Octoprint, .name = "émilie"}, false);
  });
  // Lowered, the names are alpha, beta, émile and émilie. The last two part at their fifth letter,
  // e before i, and both follow the ASCII names.
  const auto printers = snapshot().printers;
  ASSERT_EQ(printers.size(), 4u);
  EXPECT_EQ(printers[0].name, "alpha");
  EXPECT_EQ(printers[1].name, "Beta");
  EXPECT_EQ(printers[2].name, "Émile");
  EXPECT_EQ(printers[3].name, "émilie");
  EXPECT_EQ(printers[0].state, PrinterState::Offline);
  EXPECT_EQ(printers[0].message, "Checking");
  // A Bambu Connect printer starts out idle with no message, whereas the others show "Checking"
  // until a monitor reports.
  EXPECT_EQ(printers[2].state, PrinterState::Idle);
  EXPECT_FALSE(printers[2].message);
}

// The list the window gets is kept between publications rather than sorted anew each time; after
// every step of a long mixed run it must still be exactly the list made from scratch: every
// printer's view, sorted by its lower-cased name, printers whose lowered names are equal by id.
TEST_F(Agents, ThePrinterListStaysExactThroughAddsRenamesRemovalsAndStatuses) {
  make_agent();
  // Names equal but for case, letters beyond ASCII whose lower case is longer or shorter than
  // they are, and names that sort between the others once lowered.
  const std::vector<std::string> names = {
      "alpha",    "Alpha", "ALPHA", "Émile", "émile",  "Ärger",  "ärger",   "zebra", "İstanbul",
      "istanbul", "ΣΟΦΙΑ", "σοφια", "Beta",  "beta 2", "Straße", "STRASSE", ""};
  // The fixed seed repeats the same run with the same standard library, so a failing step number
  // can be reached again.
  std::mt19937 random(20240611);
  // The bounds are inclusive, hence n - 1. An n of zero would wrap around to the largest value, so
  // callers pass at least 1.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  // Builds the reference from the printer table itself, bypassing the kept list, so a mistake in
  // keeping the list cannot hide in both sides.
  const auto expected = [&] {
    std::vector<PrinterView> views;
    agent->printers.with([&](const PrinterTable& printers) {
      for (const auto& [id, entry] : printers) views.push_back(view_of(entry));
    });
    sort_by_name(views);
    return views;
  };
  const auto configured = [&](const std::string& id) {
    return agent->printers.with(
        [&](const PrinterTable& printers) { return printers.contains(id); });
  };

  // Twelve ids against 600 steps make sure that additions often meet a printer already there, and
  // that removals and statuses hit both present and absent ones.
  for (int step = 0; step < 600; ++step) {
    const std::string id = fmt::format("p{}", pick(12));
    const std::string name = names[pick(names.size())];
    std::string what;
    // Values 2 and 3 both land in the default branch, so about half of the steps are statuses, a
    // quarter upserts and a quarter removals.
    switch (pick(4)) {
      case 0:  // added, or renamed when it is there already
        what = fmt::format("upsert {} as {:?}", id, name);
        on_runtime([&] {
          upsert_printer(agent, {.id = id, .kind = PrinterKind::Moonraker, .name = name}, false);
        });
        break;
      case 1:
        what = fmt::format("remove {}", id);
        remove_printer(*agent, id);
        break;
      default: {  // a status, for a printer that may or may not be there
        // Few distinct values are drawn, progress being 0, 0.25, 0.5, 0.75 or 1 and the job one of
        // three, so the same status can also arrive twice in a row.
        PrinterStatus status{.state = PrinterState::Printing,
                             .progress = static_cast<double>(pick(5)) / 4,
                             .job_name = fmt::format("part {}", pick(3))};
        if (pick(3) == 0) status = PrinterStatus::offline("Couldn't reach it");
        // The text is made before the status is set, so it tells whether the printer was there
        // when the step began.
        what = fmt::format("status of {}{}", id, configured(id) ? "" : " (not configured)");
        set_printer_status(*agent, id, std::move(status));
        break;
      }
    }
    // Compared after each step and stopped at the first difference, because later steps would only
    // build on a list that is already wrong.
    ASSERT_EQ(snapshot().printers, expected()) << "after step " << step << ": " << what;
  }
  // A rename moves the printer at once, also to the very back and front (no lowered name above
  // that of 龍 is used here, and none below the empty one, which ties go to by id).
  on_runtime([&] {
    upsert_printer(agent, {.id = "p0", .kind = PrinterKind::Moonraker, .name = "龍"}, false);
  });
  EXPECT_EQ(snapshot().printers.back().id, "p0");
  on_runtime([&] {
    upsert_printer(agent, {.id = "p0", .kind = PrinterKind::Moonraker, .name = ""}, false);
  });
  EXPECT_EQ(snapshot().printers.front().id, "p0");
  EXPECT_EQ(snapshot().printers, expected());
}

TEST_F(Agents, UpsertReplacesOnlyOnChangeOrForce) {
  make_agent();
  const PrinterConfig voron{.id = "p1", .kind = PrinterKind::Moonraker, .name = "Voron"};
  on_runtime([&] { upsert_printer(agent, voron, false); });
  // Copies of a token share one cancelled state, so this copy still tells what became of the first
  // entry after the entry itself has been replaced.
  const auto first = agent->printers.with([](auto& m) { return m.at("p1").token; });
  // The planted status is a marker: an entry that is kept still shows Printing, while a replaced
  // one is back at "Checking".
  agent->printers.with([](auto& m) {
    m.update("p1",
             [](PrinterEntry& e) { e.status = PrinterStatus{.state = PrinterState::Printing}; });
  });

  on_runtime([&] { upsert_printer(agent, voron, false); });
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_EQ(agent->printers.with([](auto& m) { return m.at("p1").status.state; }),
            PrinterState::Printing);

  // Force replaces the entry although nothing differs. The old token is cancelled, which ends what
  // was started for the old entry, and the status starts over.
  on_runtime([&] { upsert_printer(agent, voron, true); });
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_EQ(agent->printers.with([](auto& m) { return m.at("p1").status; }),
            PrinterStatus::offline("Checking"));

  auto with_port = voron;
  with_port.port = 7125;
  // The token has to be fetched again here, since the one taken first was cancelled by the forced
  // replacement and would prove nothing.
  const auto second = agent->printers.with([](auto& m) { return m.at("p1").token; });
  on_runtime([&] { upsert_printer(agent, with_port, false); });
  EXPECT_TRUE(second.is_cancelled());
}

TEST_F(Agents, RemovingAPrinterDeletesItsSecretEvenWhenUnknown) {
  make_agent();
  ASSERT_TRUE(save_credentials(*store, agent->dirs.profile, "p1", {.api_key = "k"}));
  // This secret belongs to an id that has no printer, as if the printer had gone without its
  // secret.
  ASSERT_TRUE(save_credentials(*store, agent->dirs.profile, "ghost", {}));
  on_runtime([&] {
    upsert_printer(agent, {.id = "p1", .kind = PrinterKind::Octoprint, .name = "O"}, false);
  });
  const auto token = agent->printers.with([](auto& m) { return m.at("p1").token; });
  remove_printer(*agent, "p1");
  remove_printer(*agent, "ghost");
  EXPECT_TRUE(token.is_cancelled());
  // An empty store shows that both secrets went, including the one whose id the printer table
  // never held.
  EXPECT_TRUE(store->entries().empty());
  EXPECT_TRUE(snapshot().printers.empty());
}

TEST_F(Agents, CredentialsRoundTripAndBadTextsLoadAsNothing) {
  make_agent();
  const auto& profile = agent->dirs.profile;
  ASSERT_TRUE(save_credentials(*store, profile, "a", {.api_key = "k1"}));
  // The key is the profile, "/printer/" and the id, so agents for different services can share one
  // store. A credential that is not set is left out of the JSON altogether.
  EXPECT_EQ(store->entries().at(profile + "/printer/a"), R"({"apiKey":"k1"})");
  ASSERT_TRUE(save_credentials(*store, profile, "b", {}));
  EXPECT_EQ(store->entries().at(profile + "/printer/b"), "{}");
  EXPECT_EQ(load_credentials(*store, profile, "a"), (Credentials{.api_key = "k1"}));
  EXPECT_EQ(load_credentials(*store, profile, "b"), Credentials{});
  // Three ways to be bad: no JSON at all, a valid object with text after it, and a number where a
  // string belongs. Each must load as nothing rather than as credentials filled in halfway.
  for (const char* bad : {"not json", R"({"apiKey":"k"} trailing)", R"({"apiKey":1})"}) {
    ASSERT_TRUE(store->set(profile + "/printer/c", bad));
    EXPECT_FALSE(load_credentials(*store, profile, "c").has_value()) << bad;
  }
  // A missing entry also gives nothing, which differs from a stored "{}": that one loads as
  // credentials with no field set.
  EXPECT_FALSE(load_credentials(*store, profile, "missing").has_value());
}

TEST(RemoveConfiguredPrinters, MatchesByKindHostPortAndSerial) {
  auto found = [](std::string key, PrinterKind kind, std::string host,
                  std::optional<std::uint16_t> port,
                  std::optional<std::string> serial = std::nullopt) {
    return DiscoveredPrinter{.key = std::move(key),
                             .kind = kind,
                             .name = "x",
                             .host = std::move(host),
                             .port = port,
                             .serial = std::move(serial),
                             .needs = PrinterNeeds::Nothing};
  };
  const std::vector<DiscoveredPrinter> discovered{
      found("bambu:S1", PrinterKind::BambuConnect, "10.0.0.2", std::nullopt, "S1"),
      found("moonraker:10.0.0.3:7125", PrinterKind::Moonraker, "10.0.0.3", 7125),
      found("moonraker:10.0.0.3:7126", PrinterKind::Moonraker, "10.0.0.3", 7126),
      found("moonraker:10.0.0.4:7126", PrinterKind::Moonraker, "10.0.0.4", 7126),
      found("octoprint:10.0.0.5", PrinterKind::Octoprint, "10.0.0.5", std::nullopt),
  };
  // With no printer configured the list comes back whole and in the same order.
  EXPECT_EQ(remove_configured_printers(discovered, {}), discovered);
  const std::vector<PrinterConfig> configured{
      {.id = "b", .kind = PrinterKind::BambuConnect, .name = "B", .serial = "S1"},
      {.id = "m", .kind = PrinterKind::Moonraker, .name = "M", .host = "10.0.0.3"},
      {.id = "m2", .kind = PrinterKind::Moonraker, .name = "M2", .host = "10.0.0.4", .port = 7125},
      {.id = "o", .kind = PrinterKind::Octoprint, .name = "O", .host = "10.0.0.5", .port = 80},
  };
  // The Bambu printer goes by its serial, though its configuration names no host. M has no port,
  // so it takes away both 7125 and 7126 on 10.0.0.3.
  const auto left = remove_configured_printers(discovered, configured);
  std::vector<std::string> keys;
  for (const auto& d : left) keys.push_back(d.key);
  // M2 shares the host but asks for port 7125 while 7126 was found, so that one stays. The
  // OctoPrint one stays too, since a find without a port is not taken to be on port 80.
  EXPECT_EQ(keys, (std::vector<std::string>{"moonraker:10.0.0.4:7126", "octoprint:10.0.0.5"}));
}

TEST_F(Agents, JobsAreClaimedOnceAndNeverAgainAfterTheyEnd) {
  // The job stays in its download until forgetting the link cancels it.
  HeldFiles held;
  held.hold(service, "j1");
  service.issue_token("tok");
  make_agent();
  agent->api->set_token("tok");
  on_runtime([&] { start_job(agent, "j1"); });
  EXPECT_EQ(snapshot().active_jobs, 1u);
  // The id is refused while its job is still running; the next claim shows the same refusal for a
  // job already recorded as finished.
  EXPECT_FALSE(claim_job(*agent, "j1").has_value());
  agent->finished_jobs.with([](auto& f) { f.insert("j2"); });
  EXPECT_FALSE(claim_job(*agent, "j2").has_value());
  // Without a link the job gets a token of its own, which forgetting the link still cancels.
  auto claimed = claim_job(*agent, "j3");
  ASSERT_TRUE(claimed.has_value());
  // A job whose cancel has been asked for still counts until its task has ended.
  claimed->first.cancel();
  // Cancelling a token by itself changes no snapshot, so one is published by hand. The count of 2
  // is j1, held in its download, and j3.
  publish_state(*agent);
  EXPECT_EQ(snapshot().active_jobs, 2u);
  forget_dira(*agent, false);
  EXPECT_TRUE(claimed->first.is_cancelled());
  // The count is polled, since j1's task needs a moment to come to its end after the cancel.
  EXPECT_TRUE(eventually([&] { return snapshot().active_jobs == 0; }));
}

TEST_F(Agents, StartingNewLinkTasksEndsTheEarlierOnes) {
  make_agent();
  // The events loop of each link connects; a token the service knows keeps it connected.
  service.issue_token("tok");
  agent->api->set_token("tok");
  on_runtime([&] { start_dira_tasks(agent); });
  // Copied out before the second start puts another token in its place.
  const auto first = *agent->dira_token.copy();
  on_runtime([&] { start_dira_tasks(agent); });
  const auto second = *agent->dira_token.copy();
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(second.is_cancelled());
  // TearDown stops the agent once more, so stopping has to bear being called twice.
  stop_agent(agent);
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_TRUE(agent->root_token.is_cancelled());
  EXPECT_FALSE(agent->dira_token.copy().has_value());
}

TEST_F(Agents, ForgettingTheLinkUndoesEverythingItSetUp) {
  // A failed ASSERT inside a helper only returns from that helper; this wrapper makes it end the
  // test as well. The seeding comes before make_agent because the agent reads its settings and
  // token when it is created.
  ASSERT_NO_FATAL_FAILURE(
      seed_home({.agent_id = "agent-1",
                 .account = Account{"Ada"},
                 .start_at_login = true,
                 .watched_jobs = {{.job_id = "j1", .printer_id = "p1", .file_name = "cube.gcode"}}},
                "tok"));
  // The link's events loop takes in the service's printer list; it lists the one set up below.
  service.set_printers({{{"id", "p1"}, {"kind", "moonraker"}, {"name", "M"}}});
  make_agent();
  ASSERT_TRUE(is_linked(*agent));
  EXPECT_EQ(snapshot().account, Account{"Ada"});
  ASSERT_TRUE(save_credentials(*store, agent->dirs.profile, "p1", {.api_key = "k"}));
  on_runtime([&] {
    start_dira_tasks(agent);
    upsert_printer(agent, {.id = "p1", .kind = PrinterKind::Moonraker, .name = "M"}, false);
    start_job(agent, "j9");
  });
  const auto link = *agent->dira_token.copy();
  // The waiting reports are planted directly. The discovered report is set to an empty list, which
  // still counts as a report to send, unlike nullopt.
  agent->job_reports.with([](auto& q) { q.push_back(JobReport::make("j9", JobStatus::Sending)); });
  agent->discovered_report.with([](auto& r) { r = std::vector<DiscoveredPrinter>{}; });
  // A receiver gets only what is sent after it subscribed, so this has to come before the link is
  // forgotten.
  auto notes = agent->notify_tx.subscribe();

  forget_dira(*agent, true);

  EXPECT_TRUE(link.is_cancelled());
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(agent->api->has_token());
  const auto saved = load_settings(agent->config_json());
  // Only the start at login choice survives; the agent id, the account and the watched jobs are
  // gone from the saved file.
  EXPECT_EQ(saved, (Settings{.start_at_login = true}));
  const auto s = snapshot();
  EXPECT_EQ(s.dira, DiraState::Unlinked);
  EXPECT_FALSE(s.account);
  EXPECT_TRUE(s.unlinked_by_server);
  EXPECT_TRUE(s.printers.empty());
  EXPECT_TRUE(agent->job_reports.copy().empty());
  EXPECT_FALSE(agent->discovered_report.copy().has_value());
  auto note = notes.try_recv();
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(std::get<Notification>(*note),
            (Notification{"This computer was unlinked", "Open Tillerform Dira to link it again."}));

  // Forgetting with false clears the mark that the server had unlinked this computer, and it sends
  // no notification.
  forget_dira(*agent, false);
  EXPECT_FALSE(snapshot().unlinked_by_server);
  EXPECT_FALSE(notes.try_recv().has_value());
}

// The store holds a token, but no settings name an account. The agent then neither counts as
// linked nor hands the token to its API client, and it leaves the stored token where it is.
TEST_F(Agents, ATokenWithoutAnAccountStartsUnlinkedAndStaysStored) {
  const auto profile = profile_of(service.base_url());
  ASSERT_TRUE(store->set(profile + "/token", "tok"));
  make_agent();
  EXPECT_FALSE(is_linked(*agent));
  EXPECT_FALSE(agent->api->has_token());
  EXPECT_EQ(store->entries().at(profile + "/token"), "tok");
}

TEST_F(Agents, StartAtLoginIsRecordedInConfigJson) {
  make_agent();
  // The setting has three states: never chosen, on and off. Choosing off must therefore be written
  // down as false and not left out.
  EXPECT_FALSE(load_settings(agent->config_json()).start_at_login.has_value());
  set_start_at_login(*agent, false);
  EXPECT_EQ(load_settings(agent->config_json()).start_at_login, false);
}

TEST_F(Agents, TheStoreIsChosenByTheEnvironmentOrByProbingTheKeyring) {
  // No session bus reachable: the keyring cannot answer the probe.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/dira-test-bus");
  ScopedEnv display("DISPLAY", std::nullopt);
  // The choice is matched by its exact spelling, so "Keychain" with a capital is treated like no
  // choice: the keyring is probed, the probe fails, and the file store is used with a warning.
  // Naming "keychain" exactly takes the keyring without falling back.
  struct Case {
    std::optional<std::string> choice;
    std::string_view store;
    bool warned;
  } cases[] = {
      {"file", "file", false},
      {"keychain", "keychain", false},
      {"Keychain", "file", true},
      {std::nullopt, "file", true},
  };
  for (const auto& c : cases) {
    ScopedEnv choice("TILLERFORM_DIRA_SECRETS", c.choice);
    // Made anew in each round and before the agent, so the records belong to this case alone.
    log::ScopedCapture capture;
    auto o = options();
    // The fixture's options bring a memory store; without one, create_agent has to choose.
    o.secrets = nullptr;
    auto made = create_agent(std::move(o));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)->secrets->name(), c.store) << c.choice.value_or("unset");
    bool warned = false;
    for (const auto& r : capture.records()) {
      // Only the start and the end of the message are compared, because the reason between the
      // brackets comes from the failed probe.
      warned |= r.level == log::Level::warn && r.target == "dira_core::store" &&
                r.message.starts_with("no keychain (") &&
                r.message.ends_with("), keeping secrets in a private file");
    }
    EXPECT_EQ(warned, c.warned) << c.choice.value_or("unset");
  }
}

// A bare word has no scheme, so it cannot be parsed as an address, and creation hands back the
// error text instead of an agent.
TEST_F(Agents, ABadServiceUrlFailsCreation) {
  auto o = options();
  o.server_url = "tillerform";
  auto made = create_agent(std::move(o));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "unexpected answer: tillerform: relative URL without a base");
}

void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point when) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // The first entry is the access time and the second the modification time; both get the same
  // value. The nanoseconds are split into whole seconds and a rest, so 1,500,000,000 becomes 1 s
  // and 500,000,000 ns. This holds for times from 1970 on.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  // Not following links stamps the link itself, as the "link" case below needs, and leaves its
  // target's time alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(JobsFolder, OnlyFolderTreesOlderThanAWeekGo) {
  TempDir dir;
  const auto jobs = dir.path() / "jobs";
  // One reading of the clock serves both the stamps and the cleaning, otherwise the folder of
  // exactly a week would have grown older by the time it is judged.
  const auto now = std::chrono::system_clock::now();
  const auto week = std::chrono::seconds(604800);
  std::filesystem::create_directories(jobs / "old" / "inner");
  std::ofstream(jobs / "old" / "inner" / "f.gcode") << "x";
  std::filesystem::create_directories(jobs / "exactly-a-week");
  std::filesystem::create_directories(jobs / "fresh");
  std::ofstream(jobs / "plain.gcode") << "x";
  std::filesystem::create_directories(dir.path() / "target");
  std::ofstream(dir.path() / "target" / "keep") << "x";
  std::filesystem::create_directory_symlink(dir.path() / "target", jobs / "link");
  std::filesystem::create_directories(jobs / "future");

  // The times are set after all the contents are in place, since creating an entry inside a folder
  // renews that folder's modification time.
  set_mtime(jobs / "old", now - week - std::chrono::nanoseconds(1));
  // One nanosecond separates this from "old" and pins the limit: a folder must be older than a
  // week, not merely that old.
  set_mtime(jobs / "exactly-a-week", now - week);
  set_mtime(jobs / "fresh", now - std::chrono::hours(1));
  set_mtime(jobs / "plain.gcode", now - week * 4);
  set_mtime(jobs / "link", now - week * 4);
  // A time ahead of now, as after the clock was set back, must not be mistaken for a great age.
  set_mtime(jobs / "future", now + std::chrono::hours(1));
  clean_jobs_folder(jobs, now);

  EXPECT_FALSE(std::filesystem::exists(jobs / "old"));
  EXPECT_TRUE(std::filesystem::exists(jobs / "exactly-a-week"));
  EXPECT_TRUE(std::filesystem::exists(jobs / "fresh"));
  // Four weeks old, but a plain file, so its age does not count.
  EXPECT_TRUE(std::filesystem::exists(jobs / "plain.gcode"));
  // Asked with is_symlink because exists would follow the link and report on the target instead.
  // The next check shows that only the link was removed and the folder behind it kept its file.
  EXPECT_FALSE(std::filesystem::is_symlink(jobs / "link"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "target" / "keep"));
  EXPECT_TRUE(std::filesystem::exists(jobs / "future"));
  clean_jobs_folder(dir.path() / "missing");  // nothing to list: nothing happens
}

TEST_F(Agents, PublicationsThatMeetEndOnTheNewestState) {
  make_agent();
  // Readers that copy the snapshot all the time keep the channel's lock busy, so that two
  // publications often meet there; the older one must not replace the newer.
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done) (void)current_state(*agent);
    });
  }
  // Stale rounds are counted rather than asserted on, because leaving the test early would destroy
  // reader threads that are still joinable, which ends the whole program.
  int stale = 0;
  for (int round = 0; round < 4000; ++round) {
    std::atomic<int> ready{0};
    // Each thread reports in and then spins until both have, so the two calls start as close
    // together as possible.
    auto publish = [&](ConnectionState connection) {
      ++ready;
      while (ready < 2) {
      }
      set_connection(*agent, connection);
    };
    std::thread a(publish, ConnectionState::Connecting);
    std::thread b(publish, ConnectionState::Online);
    a.join();
    b.join();
    // Either thread may come last, so no particular connection is expected. What counts is that
    // the snapshot agrees with the state the agent itself holds once both are done.
    const auto held = agent->state.with([](const AgentState& s) { return s.connection; });
    if (snapshot().connection != held) ++stale;
  }
  // The readers loop until this is set, so joining them first would wait forever.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(stale, 0) << "rounds that ended on an older snapshot";
}

// A linked agent whose discovery passes count themselves; from the second on, each waits until
// the test lets it finish.
class Discovering : public AgentFixture {
 protected:
  std::shared_ptr<RecordedWaits> waits = std::make_shared<RecordedWaits>();
  // Shared with the discovery function by a copy of the pointer, so the count stays valid however
  // long the agent keeps that function.
  std::shared_ptr<std::atomic<int>> passes = std::make_shared<std::atomic<int>>(0);
  CancellationToken finish_passes;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(seed_home({.agent_id = "agent-1", .account = Account{"Ada"}}, "tok"));
    auto o = options();
    o.adapter_factory = silent_printers();
    o.timings.sleep = RecordedWaits::sleep(waits);
    // The captured token shares its state with finish_passes, so cancelling the member releases a
    // waiting pass. Captures live in the function object and not in the coroutine's frame, so that
    // object has to outlive each pass it started.
    o.timings.discovery_pass = [passes = passes,
                                finish = finish_passes](Duration) -> Task<Discovery> {
      // The first pass makes the count 1 and returns at once; the second makes it 2 and waits.
      if (++*passes > 1) co_await finish.cancelled();
      co_return Discovery{};
    };
    make_agent(std::move(o));
  }
  void TearDown() override {
    // Released before the agent is stopped, since a loop with a pass under way does not end until
    // that pass returns.
    finish_passes.cancel();
    AgentFixture::TearDown();
  }
};

TEST_F(Discovering, TheLoopPassesEveryFiveMinutesAndEndsOnlyAfterThePassUnderWay) {
  // A child of the root token lets the test end this loop alone while the agent goes on running.
  const auto link = agent->root_token.child();
  auto loop = asio::co_spawn(rt.executor(), discovery_loop(agent, link), asio::use_future);
  // Reaching this point means that the first pass is over, one wait has gone by, and the second
  // pass is being held.
  ASSERT_TRUE(eventually([&] { return *passes == 2 && snapshot().scanning; }));
  // Exactly one wait of 300 s, the five minutes between passes. The sleep is replaced by one that
  // records the length asked for.
  EXPECT_EQ(waits->seen(), std::vector<Duration>{std::chrono::seconds(300)});
  EXPECT_TRUE(snapshot().scanned_once);

  link.cancel();
  // The short wait can only miss a loop that ends too late to be noticed; it cannot fail a loop
  // that behaves.
  EXPECT_EQ(loop.wait_for(20ms), std::future_status::timeout) << "the pass is finished first";
  finish_passes.cancel();
  ASSERT_EQ(loop.wait_for(fakes::kSafetyTimeout), std::future_status::ready);
  // Still 2, so the loop saw the cancelled link after the pass and did not begin another.
  EXPECT_EQ(*passes, 2);
  EXPECT_FALSE(snapshot().scanning);
}

TEST_F(Discovering, ARescanRunsOnePass) {
  finish_passes.cancel();
  *passes = 1;
  // Passes are already released and the count was put at 1, so this one takes the waiting branch,
  // goes straight through and brings the count to 2.
  on_runtime([&] { rescan(agent); });
  EXPECT_TRUE(eventually([&] { return *passes == 2 && snapshot().scanned_once; }));
  // Checked without polling, so the snapshot that first shows scanned_once must already have
  // scanning switched off.
  EXPECT_FALSE(snapshot().scanning);
}

}  // namespace
}  // namespace dira::core
