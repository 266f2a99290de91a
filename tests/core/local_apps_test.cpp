/*
 * Checks how installed slicers and the bambu-connect link handler are detected, by laying out
 * small fake programs, Flatpak folders and AppImages and comparing what is found. The first tests
 * call the name functions and find_slicer directly; the later ones run refresh_local_apps on an
 * agent and follow its result into the local_apps record, the published state and the report
 * wake-up. The last test lets the agent's own loop do the detection, paced by a replaced sleep
 * function. Environment variables and the working folder belong to the whole process, so these
 * tests must not run side by side in one process.
 */
#include "dira-core/src/local_apps.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "dira-core/src/lifecycle.hpp"
#include "tests/core/agent_kit.hpp"
#include "tests/core/runner_kit.hpp"
#include "tests/platform/process/kit.hpp"

namespace dira::core {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Launch = std::optional<SlicerLaunch>;

// "path <program>", "flatpak <id>" or "none", so that a failure shows what was found.
std::string describe(const Launch& launch) {
  if (!launch) return "none";
  if (const auto* path = std::get_if<SlicerLaunch::Path>(&launch->form)) {
    return "path " + path->program.string();
  }
  if (const auto* flatpak = std::get_if<SlicerLaunch::Flatpak>(&launch->form)) {
    return "flatpak " + flatpak->id;
  }
  // Reached only for a launch that is neither Path nor Flatpak. If the variant gained a fourth
  // form, std::get would throw here instead of describing it.
  return "app " + std::get<SlicerLaunch::App>(launch->form).name;
}

// Builds the expected text in the format of describe(), so that a found launch and an expected
// path can be compared as plain strings.
std::string path_of(const fs::path& program) {
  return "path " + program.string();
}

// Read once and shared, so two files given the same offset from it get exactly equal times. The
// tie between AppImages depends on that; two separate clock readings would differ.
const auto kNow = fs::file_time_type::clock::now();

// A desktop made up in a scratch folder: HOME, PATH, the user's data folder and the system's
// Flatpak root all lead into it, and nothing of the real computer is searched.
class Desktop {
 public:
  Desktop() {
    // Only bin is made here. The home, data and system folders come into being when a test puts
    // something in them, so searches also meet roots that do not exist.
    fs::create_directories(root() / "bin");
    env.set("PATH", (root() / "bin").string());
    env.set("HOME", home_dir().string());
    env.set("XDG_DATA_HOME", (root() / "data").string());
    env.set("FLATPAK_SYSTEM_DIR", system_root().string());
    // A value inherited from the real environment would replace the flatpak folder under
    // XDG_DATA_HOME, and user_root() would no longer be the folder that is searched.
    env.unset("FLATPAK_USER_DIR");
  }

  [[nodiscard]] const fs::path& root() const { return dir_.path(); }
  [[nodiscard]] fs::path home_dir() const { return root() / "home"; }
  [[nodiscard]] fs::path system_root() const { return root() / "system"; }
  // Matches the XDG_DATA_HOME set in the constructor with "flatpak" appended; it holds only while
  // FLATPAK_USER_DIR is unset and a test has not changed the data folder.
  [[nodiscard]] fs::path user_root() const { return root() / "data" / "flatpak"; }

  // Callers pass folders that nothing has created yet, such as "more" in the search order test, so
  // this counts on write_script to make them.
  fs::path program(const fs::path& folder, const std::string& name) {
    dira::testing::write_script(folder / name, "exit 0\n");
    return folder / name;
  }
  // Laid out as flatpak does it: "current" is a link to the active branch.
  void flatpak(const fs::path& flatpak_root, const std::string& id, bool dangling = false) {
    const fs::path app = flatpak_root / "app" / id;
    // For a dangling install only the app folder is made, so "current" exists as a link but leads
    // nowhere.
    fs::create_directories(dangling ? app : app / "x86_64" / "stable");
    // The target is relative and is resolved from the folder that holds the link, so it leads to
    // x86_64/stable beside it whatever the working folder is.
    fs::create_directory_symlink("x86_64/stable", app / "current");
  }
  fs::path appimage(const std::string& folder, const std::string& name, fs::file_time_type time,
                    fs::perms perms = fs::perms(0755)) {
    const fs::path path = home_dir() / folder / name;
    dira::testing::write_script(path, "exit 0\n", perms);
    // Has to come after the file is written, because writing sets the modification time to the
    // present.
    fs::last_write_time(path, time);
    return path;
  }
  void xdg_mime(const std::string& body) {
    dira::testing::write_script(root() / "bin" / "xdg-mime", body);
  }

 private:
  // Declared before env on purpose: members are destroyed in reverse order, so env goes first,
  // while the folder its values point into is still held.
  dira::testing::TempDir dir_;

 public:
  dira::testing::ScopedEnv env;
};

// Normalising lowers ASCII letters, keeps digits and drops each other byte, including invalid
// UTF-8: the bytes after "Orca Slicer " leave just the "n", giving "orcaslicernappimage". The
// slicer is then decided by how the result begins, so "myprusaslicer..." matches nothing although
// it contains a known name.
TEST(AppImageNames, NormalisedFormDecidesTheSlicer) {
  struct Case {
    std::string name;
    std::string normalised;
    std::optional<Slicer> slicer;
  } cases[] = {
      {"PrusaSlicer-2.8.0+linux-x64-GTK3.AppImage", "prusaslicer280linuxx64gtk3appimage",
       Slicer::Prusaslicer},
      {"UltiMaker-Cura-5.7.2-linux-X64.AppImage", "ultimakercura572linuxx64appimage", Slicer::Cura},
      {"Bambu_Studio_linux_ubuntu.AppImage", "bambustudiolinuxubuntuappimage", Slicer::BambuStudio},
      {"Cura-4.13.AppImage", "cura413appimage", Slicer::Cura},
      {"OrcaSlicer_Linux_V2.1.0.AppImage", "orcaslicerlinuxv210appimage", Slicer::Orcaslicer},
      {"MyPrusaSlicer.AppImage", "myprusaslicerappimage", std::nullopt},
      {"Orca Slicer \xC3\xBCn\xC3\xAF\xFF.AppImage", "orcaslicernappimage", Slicer::Orcaslicer},
      {"Bambu-Stu.AppImage", "bambustuappimage", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalised_app_name(c.name), c.normalised) << c.name;
    EXPECT_EQ(appimage_slicer(c.name), c.slicer) << c.name;
  }
}

TEST(FindSlicer, SearchPathThenFlatpakThenAppImage) {
  Desktop d;
  const fs::path first = d.root() / "bin";
  const fs::path second = d.root() / "more";
  d.env.set("PATH", first.string() + ":" + second.string());
  // The variables are called after the order in which the names are tried, not after the folders:
  // "prusa-slicer" is tried first but sits in the later folder.
  const fs::path second_name = d.program(first, "PrusaSlicer");
  const fs::path first_name = d.program(second, "prusa-slicer");
  d.flatpak(d.system_root(), "com.prusa3d.PrusaSlicer");
  const fs::path image = d.appimage("Downloads", "PrusaSlicer-2.8.AppImage", kNow);

  // The first name anywhere on the search path comes before the second name.
  EXPECT_EQ(describe(find_slicer(Slicer::Prusaslicer)), path_of(first_name));
  // Everything is installed at once, and each removal takes away the current winner to uncover the
  // next source. An order that differed anywhere would show up at the step where it matters.
  fs::remove(first_name);
  EXPECT_EQ(describe(find_slicer(Slicer::Prusaslicer)), path_of(second_name));
  fs::remove(second_name);
  EXPECT_EQ(describe(find_slicer(Slicer::Prusaslicer)), "flatpak com.prusa3d.PrusaSlicer");
  fs::remove_all(d.system_root());
  EXPECT_EQ(describe(find_slicer(Slicer::Prusaslicer)), path_of(image));
  fs::remove(image);
  EXPECT_EQ(describe(find_slicer(Slicer::Prusaslicer)), "none");
}

TEST(FindSlicer, ASnapProgramKeepsThePathOfItsLinkOnTheSearchPath) {
  Desktop d;
  const fs::path snap_bin = d.root() / "snap" / "bin";
  d.env.set("PATH", (d.root() / "bin").string() + ":" + snap_bin.string());
  // Snap commands are links to the one snap program, which picks the application by the name it
  // was called with. Resolving the link would give a launch of snap itself, so the expected path
  // is that of the link.
  const fs::path snap = d.program(d.root() / "usr" / "bin", "snap");
  fs::create_directories(snap_bin);
  fs::create_symlink(snap, snap_bin / "orca-slicer");
  EXPECT_EQ(describe(find_slicer(Slicer::Orcaslicer)), path_of(snap_bin / "orca-slicer"));
}

TEST(FindSlicer, FlatpakRootsFromTheEnvironment) {
  // Values and folders relative to the scratch folder; the working folder is its "cwd".
  struct Case {
    const char* what;
    std::optional<std::string> system_dir, user_dir, data_home, home;
    std::string installed_in;
    bool found;
    bool dangling = false;
  } cases[] = {
      {"the system root", "system", std::nullopt, "data", "home", "system", true},
      {"FLATPAK_USER_DIR", "system", "user", "data", "home", "user", true},
      {"FLATPAK_USER_DIR replaces the data folder", "system", "user", "data", "home",
       "data/flatpak", false},
      {"the data folder", "system", std::nullopt, "data", "home", "data/flatpak", true},
      {"the data folder replaces HOME's", "system", std::nullopt, "data", "home",
       "home/.local/share/flatpak", false},
      {"HOME's data folder", "system", std::nullopt, std::nullopt, "home",
       "home/.local/share/flatpak", true},
      {"an empty FLATPAK_SYSTEM_DIR is the working folder", "", std::nullopt, "data", "home", "cwd",
       true},
      {"no user root without the three variables", "system", std::nullopt, std::nullopt,
       std::nullopt, "home/.local/share/flatpak", false},
      {"a dangling current link", "system", std::nullopt, "data", "home", "system", false, true},
  };
  const fs::path before = fs::current_path();
  for (const auto& c : cases) {
    // A fresh desktop for each case keeps an install made for one case from being found by the
    // next.
    Desktop d;
    // Tells three settings apart: no value unsets the variable, an empty value sets it to an empty
    // string, and anything else becomes a path under the scratch folder.
    const auto set = [&](const char* name, const std::optional<std::string>& value) {
      if (!value) return d.env.unset(name);
      d.env.set(name, value->empty() ? "" : (d.root() / *value).string());
    };
    set("FLATPAK_SYSTEM_DIR", c.system_dir);
    set("FLATPAK_USER_DIR", c.user_dir);
    set("XDG_DATA_HOME", c.data_home);
    set("HOME", c.home);
    d.flatpak(d.root() / c.installed_in, "com.ultimaker.cura", c.dangling);
    fs::create_directories(d.root() / "cwd");
    // Matters for the empty FLATPAK_SYSTEM_DIR: the root is then a relative path, so
    // app/com.ultimaker.cura is looked up under "cwd", where that case installed it.
    fs::current_path(d.root() / "cwd");
    EXPECT_EQ(describe(find_slicer(Slicer::Cura)), c.found ? "flatpak com.ultimaker.cura" : "none")
        << c.what;
    // Must run before the case ends, so that the process is not left in a scratch folder that is
    // going away. The check above is an EXPECT for this reason: an ASSERT would return early and
    // skip this line.
    fs::current_path(before);
  }
}

TEST(FindSlicer, WhichAppImageFilesAreCandidates) {
  enum class Kind { File, Folder, Link };
  struct Case {
    const char* what;
    std::string folder, name;
    Slicer slicer;
    bool found;
    Kind kind = Kind::File;
    // The mode 0641 in the table gives execute permission to others but not to the owner or group,
    // yet the file counts: one execute bit of the three is enough. With 0644 there is none and the
    // file is passed over.
    fs::perms perms = fs::perms(0755);
  } cases[] = {
      {"in Applications", "Applications", "PrusaSlicer-2.8.0+linux-x64-GTK3.AppImage",
       Slicer::Prusaslicer, true},
      {"in AppImages", "AppImages", "UltiMaker-Cura-5.7.2-linux-X64.AppImage", Slicer::Cura, true},
      {"Cura-4.13 counts as UltiMaker Cura, in .local/bin", ".local/bin", "Cura-4.13.AppImage",
       Slicer::Cura, true},
      {"an upper-case extension", "Downloads", "OrcaSlicer_V2.1.APPIMAGE", Slicer::Orcaslicer,
       true},
      {"only others may run it", "Downloads", "Bambu_Studio_linux_ubuntu.AppImage",
       Slicer::BambuStudio, true, Kind::File, fs::perms(0641)},
      {"no execute bit", "Downloads", "PrusaSlicer.AppImage", Slicer::Prusaslicer, false,
       Kind::File, fs::perms(0644)},
      {"a folder named like an AppImage", "Downloads", "PrusaSlicer.AppImage", Slicer::Prusaslicer,
       false, Kind::Folder},
      {"a link to an AppImage", "Downloads", "PrusaSlicer.AppImage", Slicer::Prusaslicer, false,
       Kind::Link},
      {"a zip archive of an AppImage", "Downloads", "PrusaSlicer.AppImage.zip", Slicer::Prusaslicer,
       false},
      {"no .AppImage extension", "Downloads", "PrusaSlicer-appimage", Slicer::Prusaslicer, false},
      {"the prefix must begin the name", "Downloads", "MyPrusaSlicer.AppImage", Slicer::Prusaslicer,
       false},
      {"another slicer's AppImage", "Downloads", "PrusaSlicer.AppImage", Slicer::Orcaslicer, false},
      {"not one of the four folders", "Desktop", "PrusaSlicer.AppImage", Slicer::Prusaslicer,
       false},
  };
  for (const auto& c : cases) {
    Desktop d;
    const fs::path path = d.home_dir() / c.folder / c.name;
    switch (c.kind) {
      case Kind::File:
        d.appimage(c.folder, c.name, kNow, c.perms);
        break;
      case Kind::Folder:
        // A new folder normally carries execute bits, so it is the file type, not the permissions,
        // that has to rule it out.
        fs::create_directories(path);
        break;
      case Kind::Link:
        fs::create_directories(path.parent_path());
        // The target is a runnable script with a matching name, so being a link is the only reason
        // left to reject it.
        fs::create_symlink(d.program(d.root() / "elsewhere", c.name), path);
        break;
    }
    EXPECT_EQ(describe(find_slicer(c.slicer)), c.found ? path_of(path) : "none") << c.what;
  }
}

TEST(FindSlicer, TheNewestAppImageWinsAndTheLaterOneOnATie) {
  Desktop d;
  const fs::path older = d.appimage("Applications", "PrusaSlicer-2.7.AppImage", kNow - 48h);
  const fs::path newer = d.appimage("Downloads", "PrusaSlicer-2.8.AppImage", kNow - 1h);
  // Newest of all, but it may not run.
  d.appimage("AppImages", "PrusaSlicer-2.9.AppImage", kNow, fs::perms(0644));
  EXPECT_EQ(describe(find_slicer(Slicer::Prusaslicer)), path_of(newer));

  // Reverses the ages: the former winner becomes the oldest at 72 hours, and the file in
  // Applications moves to 2 hours. The one added next in .local/bin has the same 2 hours and must
  // win the tie.
  fs::last_write_time(newer, kNow - 72h);
  fs::last_write_time(older, kNow - 2h);
  const fs::path same_time = d.appimage(".local/bin", "PrusaSlicer-2.8.1.AppImage", kNow - 2h);
  EXPECT_EQ(describe(find_slicer(Slicer::Prusaslicer)), path_of(same_time));
}

// Desktop comes first among the bases, so the variables already point into the scratch folder when
// AgentFixture is built, and they stay so until it has been destroyed.
class LocalAppsAgent : public Desktop, public AgentFixture {
 protected:
  // Whether a wake-up for the report loop is stored. Without one the wait runs out: a stored
  // wake-up is taken at once, so the short limit never hides one.
  bool woken() {
    // A true answer uses up the stored wake-up, so each call reports only what has happened since
    // the last one. A false answer costs the full 50 ms.
    return rt.block_on(platform::with_timeout(agent->report_wakeup.wait(), 50ms)).has_value();
  }
  void refresh() { refresh_local_apps(*agent); }
  bool bambu_connect() { return agent->local_apps.copy().bambu_connect; }
};

// Installed means that xdg-mime exits with 0 and writes something other than white space to
// standard output. The first script also checks the arguments: if they differ, the bracket test
// fails, nothing is printed and the exit status is not 0.
TEST_F(LocalAppsAgent, BambuConnectIsInstalledWhenXdgMimeNamesTheLinkHandler) {
  make_agent();
  const std::string named = "echo bambu-connect.desktop\n";
  struct Case {
    const char* what;
    std::optional<std::string> script;
    bool installed;
  } cases[] = {
      {"asked for the handler of the link scheme",
       "[ \"$*\" = 'query default x-scheme-handler/bambu-connect' ] && echo b.desktop\n", true},
      {"a name without a line break", "printf b.desktop\n", true},
      {"only a line break", "echo\n", false},
      {"only white space", "printf ' \\t\\r\\f\\n'\n", false},
      {"nothing", "exit 0\n", false},
      {"a name but exit status 1", named + "exit 1\n", false},
      {"a name on standard error only", "echo b.desktop >&2\n", false},
      {"no xdg-mime", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Each case starts from the other answer, so that it must change the record.
    xdg_mime(c.installed ? "exit 1\n" : named);
    refresh();
    // Stops the test if the opposite answer was not recorded, since the check after the second
    // refresh could then pass without detection having done anything.
    ASSERT_EQ(bambu_connect(), !c.installed) << c.what;
    if (c.script) {
      xdg_mime(*c.script);
    } else {
      // PATH holds only this bin folder, so an xdg-mime installed on the real computer cannot take
      // its place.
      fs::remove(root() / "bin" / "xdg-mime");
    }
    refresh();
    EXPECT_EQ(bambu_connect(), c.installed) << c.what;
  }
}

TEST_F(LocalAppsAgent, OnlyAChangedResultIsPublishedAndReported) {
  make_agent();
  EXPECT_FALSE(woken());
  auto states = agent->state_tx.subscribe();

  xdg_mime("echo bambu-connect.desktop\n");
  const fs::path prusa = program(root() / "bin", "prusa-slicer");
  flatpak(system_root(), "com.ultimaker.cura");
  // The same application in both Flatpak roots must still give a single Cura entry in the expected
  // record.
  flatpak(user_root(), "com.ultimaker.cura");
  const fs::path bambu = appimage("Downloads", "Bambu_Studio_linux_ubuntu.AppImage", kNow);
  refresh();
  // The comparison covers the order of the slicers too. It is not the order of installation above:
  // Bambu Studio was added last but is listed first.
  const LocalApps expected{
      .bambu_connect = true,
      .slicers = {{Slicer::BambuStudio, {SlicerLaunch::Path{bambu}}},
                  {Slicer::Prusaslicer, {SlicerLaunch::Path{prusa}}},
                  {Slicer::Cura, {SlicerLaunch::Flatpak{"com.ultimaker.cura"}}}}};
  EXPECT_EQ(agent->local_apps.copy(), expected);
  ASSERT_TRUE(states.has_changed());
  // Also marks the state as seen, so the later has_changed() calls answer only for what is
  // published after this point.
  const StateSnapshot shown = states.borrow_and_update();
  EXPECT_TRUE(shown.bambu_connect);
  EXPECT_EQ(shown.slicers,
            (std::vector<Slicer>{Slicer::BambuStudio, Slicer::Prusaslicer, Slicer::Cura}));
  EXPECT_TRUE(woken());

  // Nothing on the desktop has changed, so the detection gives an equal record and must neither
  // publish nor wake the report loop.
  refresh();
  EXPECT_FALSE(states.has_changed());
  EXPECT_FALSE(woken());

  // Paths are compared component by component: a record that differs only in its separators is
  // the same result and stays as it is.
  const fs::path spelled = (root() / "bin").string() + "//prusa-slicer/";
  agent->local_apps.with([&](LocalApps& apps) {
    std::get<SlicerLaunch::Path>(apps.slicers[1].launch.form).program = spelled;
  });
  refresh();
  EXPECT_EQ(std::get<SlicerLaunch::Path>(agent->local_apps.copy().slicers[1].launch.form).program,
            spelled);
  EXPECT_FALSE(woken());

  // A slicer whose AppImage is gone is dropped at the next detection.
  fs::remove(bambu);
  refresh();
  EXPECT_EQ(agent->local_apps.copy().slicers.size(), 2u);
  ASSERT_TRUE(states.has_changed());
  EXPECT_EQ(states.borrow_and_update().slicers,
            (std::vector<Slicer>{Slicer::Prusaslicer, Slicer::Cura}));
  EXPECT_TRUE(woken());
}

// The loop's waits go through a clock of the test's own: each one is recorded and lasts until the
// test ticks.
class LocalAppsLoop : public LocalAppsAgent {
 protected:
  // The sleep function has to be in the options before make_agent, because the agent is built from
  // them.
  void SetUp() override {
    auto o = options();
    // Captures the fixture, so no wait may still be running when the fixture is destroyed. It
    // returns true after a tick and false if the token is cancelled first.
    o.timings.sleep = [this](Duration d, CancellationToken token) -> Task<bool> {
      // Recorded before the waiting starts: a count of n means that the loop has entered its n-th
      // wait, not that it has finished it.
      waits_.record(d);
      const auto ticked = co_await platform::unless_cancelled(tick_.wait(), token);
      co_return ticked.has_value();
    };
    make_agent(std::move(o));
  }
  std::vector<Duration> waits() { return waits_.seen(); }
  void tick() { tick_.notify(); }

 private:
  // Members of this class are destroyed before its bases, and so before the agent held there. A
  // test has to see the loop end before it returns, or a wait could touch these too late.
  RecordedWaits waits_;
  platform::WakeSignal tick_;
};

TEST_F(LocalAppsLoop, DetectsAfterEachWaitUntilTheAgentStops) {
  // Installed before the agent starts, so a detection made ahead of the first wait would already
  // have found it and the list below would not be empty.
  program(root() / "bin", "orca-slicer");
  on_runtime([&] { start_agent(agent); });
  ASSERT_TRUE(eventually([&] { return waits().size() == 1; }));
  // The loop began with a wait, not with a detection.
  EXPECT_TRUE(agent->local_apps.copy().slicers.empty());

  tick();
  ASSERT_TRUE(eventually([&] { return snapshot().slicers == std::vector{Slicer::Orcaslicer}; }));
  // The second wait begins after the detection, so seeing it shows that one tick led to one round
  // and that the loop went on.
  ASSERT_TRUE(eventually([&] { return waits().size() == 2; }));
  // Parentheses matter: this is two elements of 600 seconds each, the same wait before the first
  // detection as after it.
  EXPECT_EQ(waits(), (std::vector<Duration>(2, std::chrono::seconds(600))));

  // Once the loop has ended, it no longer holds the agent.
  stop_agent(agent);
  // A count of 1 leaves only the fixture's own pointer. The end of the loop comes some time after
  // the stop, hence the polling.
  EXPECT_TRUE(eventually([&] { return agent.use_count() == 1; }));
  // The cancelled wait must end the loop; had it been taken for a tick, another round would have
  // recorded a third wait.
  EXPECT_EQ(waits().size(), 2u);
}

}  // namespace
}  // namespace dira::core
