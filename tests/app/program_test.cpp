// The program on a display and a session bus of its own (tests/harness/display.sh), against the
// fake service: the real executable for the window at start and a second launch with a link, and
// the program's own shell set-up in this process with a page that reports what it was answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config.hpp"
#include "app/src/commands.hpp"
#include "app/src/run.hpp"
#include "app/src/snapshot_json.hpp"
#include "dira-core/src/agent.hpp"
#include "dira-core/src/lifecycle.hpp"
#include "platform/process/process.hpp"
#include "shell/core.hpp"
#include "tests/app/program_kit.hpp"
#include "tests/fakes/service.hpp"
#include "tests/platform/process/kit.hpp"
#include "tests/shell/page_kit.hpp"
#include "tests/shell/sni_kit.hpp"

extern char** environ;

namespace dira::app {
namespace {

using namespace testing;
using shell::testing::FixedAssets;

// The real executable, started with `args`; its standard error goes to `errors` when given.
class Program {
 public:
  explicit Program(std::vector<std::string> args, const std::optional<fs::path>& errors = {}) {
    std::vector<char*> argv;
    args.insert(args.begin(), DIRA_PROGRAM);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (errors) {
      posix_spawn_file_actions_addopen(&actions, 2, errors->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    if (::posix_spawn(&pid_, DIRA_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      (void)wait();
    }
  }
  [[nodiscard]] bool started() const { return pid_ > 0; }
  // The exit status, or -1 for a signal.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

TEST(Program, UnlinkedStartShowsTheWindowAndASecondLaunchWithALinkStartsPairing) {
  fakes::FakeService service;
  Profile profile;
  profile.apply(service.base_url());

  Program first({});
  ASSERT_TRUE(first.started());
  EXPECT_TRUE(eventually([] { return window_map_state() == "IsViewable"; })) << window_map_state();

  // The second launch hands its link over and ends; the first starts pairing and opens the
  // verification page in the browser.
  Program second({"tillerform-link://dira"});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(service.wait_for(fakes::Endpoint::kPair, 1));
  const std::string verification = service.base_url() + "/dira/link?code=WXYZ-2345\n";
  EXPECT_TRUE(eventually([&] { return profile.opened() == verification; })) << profile.opened();
}

TEST(Program, LinksThatArriveWhileAPairingIsAskedForJoinIt) {
  fakes::FakeService service;
  Profile profile;
  profile.apply(service.base_url());
  // The service takes its time to answer the pairing request, as a slow network does.
  std::mutex mutex;
  std::condition_variable changed;
  bool answer = false;
  service.handle(fakes::Endpoint::kPair,
                 [&](const fakes::CapturedRequest&, httplib::Response& res) {
                   std::unique_lock lock(mutex);
                   changed.wait(lock, [&] { return answer; });
                   nlohmann::ordered_json body{
                       {"code", "WXYZ-2345"},
                       {"pairId", "pair-1"},
                       {"pollSecret", "secret-1"},
                       {"verificationUrl", service.base_url() + "/dira/link?code=WXYZ-2345"},
                       {"expiresIn", 600}};
                   res.set_content(body.dump(), "application/json");
                 });

  Program first({"--background"});
  ASSERT_TRUE(first.started());
  // The later launches hand over only once the first owns the single-instance name.
  GDBusConnection* bus = shell::testing::connect_session_bus();
  const std::string name = std::string(kIdentifier) + ".SingleInstance";
  EXPECT_TRUE(eventually([&] { return shell::testing::Watcher::has_owner(bus, name.c_str()); }));
  if (bus != nullptr) g_object_unref(bus);
  Program opener({"tillerform-link://dira"});
  EXPECT_EQ(opener.wait(), 0);
  ASSERT_TRUE(service.wait_for(fakes::Endpoint::kPair, 1));
  // Each later launch ends only once the running program has handled its link.
  for (int i = 0; i < 4; ++i) {
    Program again({"tillerform-link://dira"});
    EXPECT_EQ(again.wait(), 0);
  }
  {
    std::lock_guard lock(mutex);
    answer = true;
  }
  changed.notify_all();

  const std::string verification = service.base_url() + "/dira/link?code=WXYZ-2345\n";
  EXPECT_TRUE(eventually([&] { return profile.opened() == verification; })) << profile.opened();
  EXPECT_EQ(service.count(fakes::Endpoint::kPair), 1U);
}

TEST(Program, LinkedStartStaysHiddenConnectsAndTurnsOnStartAtLogin) {
  fakes::FakeService service;
  service.issue_token("token-1");
  Profile profile;
  profile.apply(service.base_url());
  profile.link(service.base_url(), "token-1");

  Program program({});
  ASSERT_TRUE(program.started());
  EXPECT_TRUE(service.wait_for(fakes::Endpoint::kEvents, 1));

  const fs::path autostart =
      fs::path(std::getenv("HOME")) / ".config" / "autostart" / "Tillerform Dira.desktop";
  EXPECT_TRUE(eventually([&] {
    return read_file(profile.config_json(service.base_url())).find("\"startAtLogin\": true") !=
           std::string::npos;
  })) << read_file(profile.config_json(service.base_url()));
  EXPECT_NE(read_file(autostart).find("--background"), std::string::npos);
  // By now set-up has long finished: the window was never shown (GTK may not even have made
  // its X window yet, which gives no map state at all).
  EXPECT_NE(window_map_state(), "IsViewable");
}

TEST(Program, BackgroundStartStaysInTheTrayAndTheIconShowsTheWindow) {
  fakes::FakeService service;
  Profile profile;
  profile.apply(service.base_url());
  shell::testing::Watcher watcher;
  shell::testing::Host host;

  Program program({"--background"});
  ASSERT_TRUE(program.started());
  const auto item = host.item();
  ASSERT_TRUE(item.has_value()) << "the program's tray never registered";
  // The menu is exported from the main loop once set-up has returned, so by now the window's
  // fate at start is decided: an unlinked computer started in the background stays hidden.
  const auto menu = host.menu(*item);
  ASSERT_FALSE(menu.empty());
  EXPECT_EQ(menu[0].label, "Not linked to Tillerform");
  EXPECT_EQ(host.tooltip(*item), "Tillerform Dira");
  EXPECT_EQ(host.string_property(*item, "Title"), "Tillerform Dira");
  EXPECT_FALSE(eventually([] { return window_map_state() == "IsViewable"; }, 1s));

  EXPECT_TRUE(host.activate(*item));
  EXPECT_TRUE(eventually([] { return window_map_state() == "IsViewable"; })) << window_map_state();
}

TEST(Program, AFailingSetUpEndsWithTheHooksMessage) {
  fakes::FakeService service;
  Profile profile;
  profile.apply(service.base_url());
  // The agent's folders cannot be made below a plain file.
  write_file(profile.root() / "plain", "");
  ScopedEnv env;
  env.set("TILLERFORM_DIRA_HOME", (profile.root() / "plain").string());

  const fs::path errors = profile.root() / "stderr";
  Program program({}, errors);
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait(), 101);
  EXPECT_EQ(read_file(errors),
            "Failed to setup app: error encountered during setup hook: Not a directory\n");
}

// ---- The program's shell set-up in this process, with a page of the test's own ----

constexpr std::string_view kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/page.js"></script></head>
<body>page test</body></html>)";

constexpr std::string_view kPage = R"(
const call = async (command, args = {}) => {
  const r = await fetch("ipc://localhost/" + encodeURIComponent(command), {
    method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(args)});
  return {status: r.status, body: await r.json()};
};
window.__diraIpc = { emit(id, message) { if (id === 1) call("test_event", message); } };
(async () => {
  const report = {};
  report.state = await call("get_state");
  report.listen = await call("plugin:event|listen",
                             {event: "dira://state", target: {kind: "Any"}, handler: 1});
  report.wrongCase = await call("Get_state");
  report.openWithout = await call("open");
  report.openUnknown = await call("open", {page: "nowhere"});
  report.cancel = await call("cancel_pairing");
  await call("test_report", report);
  report.pairing = await call("start_pairing");
  await call("test_pairing", report.pairing);
})();
)";

TEST(Program, PageCommandsAreAnsweredAndStateEventsReachThePage) {
  fakes::FakeService service;
  Profile profile;
  profile.apply(service.base_url());

  std::optional<shell::App> handle;
  shell::Json report;
  shell::Json pairing;
  std::vector<shell::Json> events;
  std::string state_when_reported;
  bool shown_at_start = false;

  // Ends the loop once both the reply of start_pairing and the pairing's event have come, in
  // whichever order.
  auto finish_when_both = [&] {
    bool seen = !events.empty() && events.back()["payload"]["dira"] == "pairing";
    if (seen && !pairing.is_null()) handle->exit(0);
  };

  shell::Builder builder;
  configure(builder, false);
  // The page's reports reach the test; every other call goes to the program's own table.
  builder.commands([&](shell::App& app, shell::Call&& call) {
    const std::string name = call.name();
    if (name == "test_report") {
      report = shell::Json(call.args());
      shown_at_start = main_window(*handle)->is_visible();
      state_when_reported = json_text(state_snapshot_json(core::current_state(*agent_of(*handle))));
      call.resolve(nullptr);
      return true;
    }
    if (name == "test_pairing") {
      pairing = shell::Json(call.args());
      call.resolve(nullptr);
      finish_when_both();
      return true;
    }
    if (name == "test_event") {
      events.push_back(shell::Json(call.args()));
      call.resolve(nullptr);
      finish_when_both();
      return true;
    }
    return dispatch_command(app, std::move(call));
  });

  static char name[] = "tillerform-dira";
  static char* argv[] = {name, nullptr};
  auto page = std::make_unique<FixedAssets>(
      FixedAssets::Files{{"/index.html", std::string(kIndex)}, {"/page.js", std::string(kPage)}});
  auto built = builder.build(app_context(std::move(page)), 1, argv);
  ASSERT_TRUE(built) << built.error();
  handle = std::move(*built);
  EXPECT_EQ(shell::detail::run_loop(*handle, handle_run_event), 0);

  EXPECT_TRUE(shown_at_start);
  EXPECT_EQ(report["state"]["status"], 200);
  EXPECT_EQ(report["state"]["body"]["dira"], "unlinked");
  EXPECT_EQ(report["state"]["body"]["server"], service.base_url());
  // The page's report comes back through a parser that does not keep key order (the order is
  // the snapshot test's business); the values must be those of the published snapshot.
  EXPECT_EQ(nlohmann::json(report["state"]["body"]), nlohmann::json::parse(state_when_reported));
  EXPECT_EQ(report["listen"]["status"], 200);
  EXPECT_EQ(report["wrongCase"]["body"], "Command Get_state not found");
  EXPECT_EQ(report["openWithout"]["body"], "command open missing required key page");
  for (const auto* key : {"openUnknown", "cancel"}) {
    EXPECT_EQ(report[key]["status"], 200) << key;
    EXPECT_TRUE(report[key]["body"].is_null()) << key;
  }

  // start_pairing answers with the pairing object; the published state reached the page as an
  // event carrying the same pairing, and the browser was sent to its verification page.
  ASSERT_EQ(pairing["status"], 200) << pairing.dump();
  EXPECT_EQ(pairing["body"]["code"], "WXYZ-2345");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "dira://state");
  EXPECT_EQ(events.back()["payload"]["pairing"], pairing["body"]);
  EXPECT_EQ(profile.opened(), service.base_url() + "/dira/link?code=WXYZ-2345\n");
  if (auto agent = agent_of(*handle)) core::stop_agent(agent);
  handle->runtime().stop();
}

}  // namespace
}  // namespace dira::app
