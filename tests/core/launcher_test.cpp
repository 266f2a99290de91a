/*
 * Checks how the launcher hands files and addresses to other programs: the system's openers,
 * PowerShell under WSL and installed slicers. The fixture puts shell scripts in a folder of its
 * own and makes that the whole PATH; each script records its arguments, its environment and its
 * call in files. A test writes the scripts it needs, calls open_with_system or SystemOpener, and
 * then reads the records back. Openers given a long grace have ended by then, while started
 * slicers run on their own, so their records are polled for. Path conversion, the cleaned
 * environment and launch comparison are checked without starting a program.
 */
#include "dira-core/src/launcher.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/platform/process/kit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dira::core;
using namespace dira::testing;
using namespace std::chrono_literals;

// For programs that end at once: so long that only a broken run could reach it, so the exit is
// always the one that decides.
const SystemOpenOptions kPatient{.under_wsl = false, .grace = kSafetyLimit};

std::string result_text(const std::expected<void, std::string>& result) {
  return result ? "ok" : result.error();
}

// Every test runs with a PATH of its own folder only, so only the programs it wrote are found.
class LauncherTest : public ::testing::Test {
 protected:
  // The AppImage variables are removed so that a run from inside an AppImage behaves like any
  // other; the tests about them set their own.
  LauncherTest() {
    env_.set("PATH", bin().string());
    env_.unset("APPDIR");
    env_.unset("APPIMAGE");
  }

  fs::path dir() const { return temp_.path(); }
  fs::path bin() const { return dir() / "bin"; }

  // A program that records its arguments and environment, adds its name to the calls, then
  // runs `rest`.
  void fake(const fs::path& path, const std::string& name, const std::string& rest) {
    // Arguments and environment are overwritten and so show the last call, while the calls file is
    // appended to and shows the order. All is written before `rest`, so a script that hangs or
    // kills itself has left its records. env is given by its full path because PATH holds only the
    // test's folder. printf puts one argument on each line, so an argument with a line feed would
    // read back as two.
    write_script(path, "printf '%s\\n' \"$@\" > '" + record(name, "args") + "'\n" +
                           "/usr/bin/env > '" + record(name, "env") + "'\n" + "echo " + name +
                           " >> '" + (dir() / "calls").string() + "'\n" + rest);
  }
  void fake(const std::string& name, const std::string& rest) { fake(bin() / name, name, rest); }

  // For "gio" and "args" this is the file gio.args in the test's folder.
  std::string record(const std::string& name, const std::string& kind) const {
    return (dir() / (name + "." + kind)).string();
  }
  std::vector<std::string> args_of(const std::string& name) const {
    return lines_of(read_file(record(name, "args")));
  }
  std::map<std::string, std::string> env_of(const std::string& name) const {
    return env_map(lines_of(read_file(record(name, "env"))));
  }
  // The names in call order, joined by spaces, such as "xdg-open gio"; empty when nothing has been
  // called.
  std::string calls() const {
    std::string all;
    for (const std::string& line : lines_of(read_file(dir() / "calls"))) {
      all += (all.empty() ? "" : " ") + line;
    }
    return all;
  }
  // For programs left running on their own: whether `name` has been called by now.
  bool called(const std::string& name) const {
    // The spaces on both sides make whole names match: "kde-open" is not found in " kde-open6 ".
    return eventually(
        [&] { return (" " + calls() + " ").find(" " + name + " ") != std::string::npos; });
  }

  // Declared before env_ and therefore destroyed after it, so the folder that PATH names outlives
  // the changed environment.
  TempDir temp_;
  ScopedEnv env_;
};

TEST_F(LauncherTest, OpenersAreTriedInOrderUntilOneHolds) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> fakes;
    // Expected result: "ok", or the error of the last opener that was tried. When all fail,
    // kde-open exits with 3 and the others with 4, so the 3 shows whose error was kept.
    std::string want;
    std::string calls;
  };
  const std::vector<Case> cases = {
      {"xdg-open works", {{"xdg-open", "exit 0\n"}, {"gio", "exit 0\n"}}, "ok", "xdg-open"},
      {"gio after a failing xdg-open",
       {{"xdg-open", "exit 4\n"}, {"gio", "exit 0\n"}, {"kde-open", "exit 0\n"}},
       "ok",
       "xdg-open gio"},
      {"missing ones are passed over",
       {{"xdg-open", "exit 4\n"}, {"kde-open", "exit 0\n"}},
       "ok",
       "xdg-open kde-open"},
      {"all fail: the last one's error",
       {{"xdg-open", "exit 4\n"},
        {"gio", "exit 4\n"},
        {"gnome-open", "exit 4\n"},
        {"kde-open6", "exit 4\n"},
        {"kde-open5", "exit 4\n"},
        {"kde-open", "exit 3\n"}},
       "kde-open exited with exit status: 3",
       "xdg-open gio gnome-open kde-open6 kde-open5 kde-open"},
      {"the last one killed",
       {{"kde-open", "kill -9 $$\n"}},
       "kde-open exited with signal: 9 (SIGKILL)",
       "kde-open"},
      {"none installed", {}, "No such file or directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts and calls of the case before would otherwise count in this one; a left-over
    // xdg-open, for example, would make "none installed" succeed.
    fs::remove_all(bin());
    fs::remove(dir() / "calls");
    for (const auto& [name, rest] : c.fakes) fake(name, rest);
    EXPECT_EQ(result_text(open_with_system("https://tillerform.test/p?q=1", kPatient)), c.want);
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(LauncherTest, TargetsThatLookLikeOptionsStayTargets) {
  for (const char* name : {"xdg-open", "gio", "gnome-open", "kde-open6", "kde-open5", "kde-open"}) {
    // All of them fail, so a single call goes through the whole list and leaves a record of each
    // opener's arguments.
    fake(name, "exit 1\n");
  }
  for (const std::string target : {"-x.3mf", "/home/u/a b.3mf"}) {
    SCOPED_TRACE(target);
    // Openers called without "--" get "./-x.3mf", which no longer looks like an option. The KDE
    // ones get "--" and the target unchanged. An absolute path needs neither.
    const std::string plain = target.starts_with('-') ? "./" + target : target;
    EXPECT_EQ(result_text(open_with_system(target, kPatient)),
              "kde-open exited with exit status: 1");
    EXPECT_EQ(args_of("xdg-open"), (std::vector<std::string>{plain}));
    EXPECT_EQ(args_of("gio"), (std::vector<std::string>{"open", plain}));
    EXPECT_EQ(args_of("gnome-open"), (std::vector<std::string>{plain}));
    for (const char* kde : {"kde-open6", "kde-open5", "kde-open"}) {
      EXPECT_EQ(args_of(kde), (std::vector<std::string>{"--", target})) << kde;
    }
  }
}

TEST_F(LauncherTest, AnOpenerStillRunningHoldsAndIsReapedLater) {
  // The script stays alive until the hold is released, which makes it an opener that does not
  // return by itself.
  const Hold hold(dir() / "hold");
  fake("xdg-open", hold.body());
  fake("gio", "exit 0\n");
  // Uses the default grace, not kPatient: an opener still running when the grace is over counts as
  // having worked, so gio is not tried.
  EXPECT_EQ(result_text(open_with_system("https://tillerform.test/")), "ok");
  const auto pid = hold.pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(calls(), "xdg-open");
  ASSERT_TRUE(hold.release());
  // The launcher must still collect the exit status after open_with_system has returned, or the
  // ended opener would remain as a zombie.
  EXPECT_TRUE(reaped(*pid));
}

TEST_F(LauncherTest, UnderWslPowerShellGetsTheWindowsFormInItsEnvironment) {
  struct Case {
    std::string name;
    std::optional<std::string> wslenv;
    std::string powershell;
    // WSLENV lists the variables that cross into Windows, separated by colons. The target's name
    // goes in front of an earlier list, as in "TILLERFORM_DIRA_OPEN_TARGET:FOO/p"; an empty list
    // counts as none, so no colon is left at the end.
    std::string want_wslenv;
    std::string calls;
  };
  const std::vector<Case> cases = {
      {"earlier WSLENV kept", "FOO/p", "exit 0\n", "TILLERFORM_DIRA_OPEN_TARGET:FOO/p",
       "powershell.exe"},
      {"no WSLENV", std::nullopt, "exit 0\n", "TILLERFORM_DIRA_OPEN_TARGET", "powershell.exe"},
      {"empty WSLENV, PowerShell fails", "", "exit 1\n", "TILLERFORM_DIRA_OPEN_TARGET",
       "powershell.exe xdg-open"},
  };
  // Nothing of the target may end up in the script's text.
  const std::string target = "/home/u/a'; Remove-Item -Recurse ~ #.3mf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir() / "calls");
    fake("powershell.exe", c.powershell);
    fake("xdg-open", "exit 0\n");
    env_.set("WSL_DISTRO_NAME", "Ubuntu");
    if (c.wslenv) {
      env_.set("WSLENV", *c.wslenv);
    } else {
      env_.unset("WSLENV");
    }
    // In the last case PowerShell fails and the "ok" comes from xdg-open, which shows that the
    // usual openers follow after it.
    EXPECT_EQ(result_text(open_with_system(target, {.under_wsl = true, .grace = kSafetyLimit})),
              "ok");
    EXPECT_EQ(calls(), c.calls);
    const auto args = args_of("powershell.exe");
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(std::vector(args.begin(), args.begin() + 3),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
    EXPECT_EQ(args[3].find("Remove-Item"), std::string::npos) << args[3];
    // The script's text only names the variable; the path itself travels in the environment.
    EXPECT_NE(args[3].find("$env:TILLERFORM_DIRA_OPEN_TARGET"), std::string::npos) << args[3];
    const auto env = env_of("powershell.exe");
    // Slashes become backslashes below the distribution's share. The quote and the rest of the
    // name arrive unchanged.
    EXPECT_EQ(env.at("TILLERFORM_DIRA_OPEN_TARGET"),
              "\\\\wsl$\\Ubuntu\\home\\u\\a'; Remove-Item -Recurse ~ #.3mf");
    EXPECT_EQ(env.at("WSLENV"), c.want_wslenv);
  }
}

TEST(WindowsForm, OfPathsAndOtherTargets) {
  struct Case {
    std::string target;
    std::optional<std::string_view> distribution;
    std::string want;
  };
  // A single letter after /mnt/ is a drive and needs no distribution: "/mnt/e/Users/a.3mf" becomes
  // "E:\Users\a.3mf". "ab" and "1" are not drives, so those paths go through the distribution's
  // share like any other absolute path. Addresses, relative paths, bytes that are not UTF-8 and
  // paths without a known distribution are returned as they are.
  const std::vector<Case> cases = {
      {"/home/u/a.3mf", "Ubuntu", "\\\\wsl$\\Ubuntu\\home\\u\\a.3mf"},
      {"/mnt/e/Users/a.3mf", "Ubuntu", "E:\\Users\\a.3mf"},
      {"/mnt/d", "Ubuntu", "D:\\"},
      {"/mnt/c/", std::nullopt, "C:\\"},
      {"https://tillerform.test/a", "Ubuntu", "https://tillerform.test/a"},
      {"bambu-connect://import-file?path=/a", "Ubuntu", "bambu-connect://import-file?path=/a"},
      {"/mnt/ab/x", "Ubuntu", "\\\\wsl$\\Ubuntu\\mnt\\ab\\x"},
      {"/mnt/1/x", "Ubuntu", "\\\\wsl$\\Ubuntu\\mnt\\1\\x"},
      {"/home/u", std::nullopt, "/home/u"},
      {"/home/u", "Ub\xffuntu", "/home/u"},
      {"/home/\xff", "Ubuntu", "/home/\xff"},
      {"relative/a.3mf", "Ubuntu", "relative/a.3mf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windows_form(c.target, c.distribution), c.want) << c.target;
  }
}

TEST_F(LauncherTest, CleanChildEnvTakesTheAppImageOutOfTheChildsEnvironment) {
  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    std::string name;
    Vars set;
    Vars want;  // in the child; nothing means absent
  };
  // APPDIR ends in a slash here, while some values below name the folder without one; both must be
  // recognised as the same folder.
  const Vars appimage = {{"APPDIR", "/tmp/.mount_x/"}, {"APPIMAGE", "/home/u/x.AppImage"}};
  const auto with = [](Vars base, const Vars& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // In a list that names the mount, its folders and empty entries go and the last of equal entries
  // stays: "/tmp/.mount_x/usr/bin:/usr/bin:/bin:/usr/bin" becomes "/bin:/usr/bin". A list left
  // empty is removed. ".mount_xy" is a different folder and stays, and a list without the mount
  // keeps even its duplicates. Without APPIMAGE nothing is changed. An APPDIR of "/" must not
  // match, or each absolute folder would be dropped.
  const std::vector<Case> cases = {
      {"the AppImage's own variables and folders",
       with(appimage,
            {{"ARGV0", "x"},
             {"OWD", "/home/u"},
             {"PATH", "/tmp/.mount_x/usr/bin:/usr/bin:/bin:/usr/bin"},
             {"LD_LIBRARY_PATH", "/tmp/.mount_x/usr/lib"},
             {"GTK_THEME", ""},
             {"XDG_DATA_DIRS", "/tmp/.mount_x/usr/share::/usr/share:/opt/share:/usr/share"},
             {"PYTHONHOME", "/tmp/.mount_x"},
             {"DIRA_NEIGHBOUR", "/tmp/.mount_xy/bin:/tmp/.mount_x"},
             {"DIRA_UNTOUCHED", "/opt/a::/opt/a"},
             {"DIRA_BYTES", "/tmp/.mount_x/lib:/opt/\xff"}}),
       {{"APPDIR", std::nullopt},
        {"APPIMAGE", std::nullopt},
        {"ARGV0", std::nullopt},
        {"OWD", std::nullopt},
        {"PATH", "/bin:/usr/bin"},
        {"LD_LIBRARY_PATH", std::nullopt},
        {"GTK_THEME", std::nullopt},
        {"XDG_DATA_DIRS", "/opt/share:/usr/share"},
        {"PYTHONHOME", std::nullopt},
        {"DIRA_NEIGHBOUR", "/tmp/.mount_xy/bin"},
        {"DIRA_UNTOUCHED", "/opt/a::/opt/a"},
        {"DIRA_BYTES", "/opt/\xEF\xBF\xBD"}}},
      {"not from an AppImage",
       {{"APPDIR", "/tmp/.mount_x"},
        {"ARGV0", "x"},
        {"GTK_THEME", ""},
        {"PATH", "/tmp/.mount_x/usr/bin:/usr/bin"}},
       {{"APPDIR", "/tmp/.mount_x"},
        {"ARGV0", "x"},
        {"GTK_THEME", ""},
        {"PATH", "/tmp/.mount_x/usr/bin:/usr/bin"}}},
      {"a chosen theme is kept",
       with(appimage, {{"GTK_THEME", "Adwaita:dark"}}),
       {{"GTK_THEME", "Adwaita:dark"}}},
      {"an APPDIR of / names no folder",
       {{"APPDIR", "/"}, {"APPIMAGE", "/x.AppImage"}, {"PATH", "/usr/bin:/bin"}},
       {{"APPDIR", std::nullopt}, {"PATH", "/usr/bin:/bin"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A scope for each case, so the variables of one case are not seen by the next.
    ScopedEnv env;
    for (const auto& [name, value] : c.set) env.set(name, *value);
    // Reads the environment prepared for the child; nothing is started, so "x" need not exist.
    const auto child = env_map(child_command("x").environment());
    for (const auto& [name, value] : c.want) {
      if (value) {
        EXPECT_EQ(child.contains(name) ? child.at(name) : "(absent)", *value) << name;
      } else {
        EXPECT_FALSE(child.contains(name)) << name;
      }
    }
    // The cleaning is for the child alone: the test's own process must still have the values it
    // set.
    for (const auto& [name, value] : c.set) {
      EXPECT_STREQ(std::getenv(name.c_str()), value->c_str()) << "our own " << name;
    }
  }
}

TEST_F(LauncherTest, OpenersAreLookedUpInTheCleanedPath) {
  const fs::path mount = dir() / "mount";
  env_.set("APPDIR", mount.string());
  env_.set("APPIMAGE", (dir() / "x.AppImage").string());
  env_.set("PATH", (mount / "usr" / "bin").string() + ":" + bin().string());
  // The bundled program has the same file name but records another one. A search along the
  // uncleaned PATH would find it first and show up as "bundled-xdg-open" in the calls.
  fake(mount / "usr" / "bin" / "xdg-open", "bundled-xdg-open", "exit 0\n");
  fake("xdg-open", "exit 0\n");
  EXPECT_EQ(result_text(open_with_system("https://tillerform.test/", kPatient)), "ok");
  EXPECT_EQ(calls(), "xdg-open");
  const auto env = env_of("xdg-open");
  EXPECT_EQ(env.at("PATH"), bin().string());
  EXPECT_FALSE(env.contains("APPDIR"));
  EXPECT_FALSE(env.contains("APPIMAGE"));
}

TEST_F(LauncherTest, SlicersAreStartedInTheirForms) {
  const fs::path file = dir() / "jobs" / "j1" / "model.3mf";
  write_file(file, "solid");
  struct Case {
    std::string name;
    SlicerInstall install;
    fs::path program;
    std::vector<std::string> want;
  };
  // The three ways to start a slicer. With --file-forwarding, Flatpak opens the file between the
  // two "@@" marks to the sandboxed program; the App form goes through `open -a`; a plain path
  // gets the file as its only argument.
  const std::vector<Case> cases = {
      {"flatpak",
       {Slicer::Prusaslicer, {SlicerLaunch::Flatpak{"com.prusa3d.PrusaSlicer"}}},
       bin() / "flatpak",
       {"run", "--file-forwarding", "com.prusa3d.PrusaSlicer", "@@", file.string(), "@@"}},
      {"open",
       {Slicer::Cura, {SlicerLaunch::App{"UltiMaker Cura"}}},
       bin() / "open",
       {"-a", "UltiMaker Cura", file.string()}},
      {"path",
       {Slicer::Orcaslicer, {SlicerLaunch::Path{dir() / "apps" / "orca-slicer"}}},
       dir() / "apps" / "orca-slicer",
       {file.string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake(c.program, c.name, "exit 0\n");
    SystemOpener opener;
    EXPECT_EQ(result_text(opener.open_in_slicer(file, c.install)), "ok");
    // The opener does not wait for the slicer, so its call is polled for. The script writes its
    // arguments before its call, so they are complete once this holds.
    ASSERT_TRUE(called(c.name));
    EXPECT_EQ(args_of(c.name), c.want);
  }
}

TEST_F(LauncherTest, AStartedSlicerRunsOnAndIsReapedWhenItEnds) {
  const Hold hold(dir() / "hold");
  write_script(dir() / "apps" / "prusa-slicer", hold.body());
  SystemOpener opener;
  // Returns "ok" while the slicer is still running; its end is collected later, without a caller
  // waiting for it.
  EXPECT_EQ(result_text(opener.open_in_slicer(
                dir() / "a.3mf",
                {Slicer::Prusaslicer, {SlicerLaunch::Path{dir() / "apps" / "prusa-slicer"}}})),
            "ok");
  const auto pid = hold.pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(hold.release());
  EXPECT_TRUE(reaped(*pid));
}

TEST_F(LauncherTest, SlicerStartFailuresNameTheSlicer) {
  SystemOpener opener;
  // Both starts fail at once: the first path does not exist, and no flatpak is in the test's PATH.
  // The message has the slicer's display name, not the file's.
  EXPECT_EQ(result_text(opener.open_in_slicer(
                dir() / "a.3mf",
                {Slicer::Prusaslicer, {SlicerLaunch::Path{dir() / "nowhere" / "prusa-slicer"}}})),
            "couldn't open PrusaSlicer: No such file or directory");
  EXPECT_EQ(result_text(opener.open_in_slicer(
                dir() / "a.3mf", {Slicer::Orcaslicer, {SlicerLaunch::Flatpak{"io.x.Orca"}}})),
            "couldn't open OrcaSlicer: No such file or directory");
}

// Nothing can be put under /snap in a test, so the snap program never starts; the copy that
// comes before its start is what these cases look at.
TEST_F(LauncherTest, SnapSlicersGetACopyInTheDownloadFolder) {
  const SlicerInstall snap{Slicer::BambuStudio,
                           {SlicerLaunch::Path{"/snap/dira-test-missing/bin/bambu-studio"}}};
  const std::string not_started = "couldn't open Bambu Studio: No such file or directory";
  struct Case {
    std::string name;
    std::optional<std::string> home;        // under the test's folder
    std::optional<std::string> xdg_config;  // under the test's folder
    std::optional<std::string> user_dirs;   // where, under the test's folder; "@" is that folder
    std::string user_dirs_text;
    std::string want;  // the folder of the copy, under the test's folder, or the error
  };
  // XDG_CONFIG_HOME, when set, replaces $HOME/.config as the place of user-dirs.dirs. In that file
  // $HOME is expanded and \" becomes a plain quote, so the first case ends in a folder called Down
  // "loads". An absolute folder works without HOME. When the file names none, the copy goes under
  // HOME itself; when HOME is needed but absent, there is an error.
  const std::vector<Case> cases = {
      {"named, under HOME", "home", std::nullopt, "home/.config/user-dirs.dirs",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Down \\\"loads\\\"\"\n",
       "home/Down \"loads\"/Tillerform Dira"},
      {"named in XDG_CONFIG_HOME, absolute", "home", "cfg", "cfg/user-dirs.dirs",
       "XDG_DOWNLOAD_DIR=\"@/dl\"\n", "dl/Tillerform Dira"},
      {"named, no HOME", std::nullopt, "cfg", "cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"@/dl\"\n",
       "dl/Tillerform Dira"},
      {"none named: HOME", "home", std::nullopt, std::nullopt, "", "home/Tillerform Dira"},
      {"named after HOME, but no HOME", std::nullopt, "cfg", "cfg/user-dirs.dirs",
       "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", "couldn't open Bambu Studio: no home folder"},
      {"no HOME at all", std::nullopt, std::nullopt, std::nullopt, "",
       "couldn't open Bambu Studio: no home folder"},
  };
  write_file(dir() / "real.3mf", "first");
  const fs::path file = dir() / "jobs" / "model.3mf";
  fs::create_directories(file.parent_path());
  // The job's file is a link, so the copy has to take its contents from real.3mf, while its name
  // comes from the link: model.3mf.
  fs::create_symlink(dir() / "real.3mf", file);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    for (const auto& [name, value] :
         {std::pair{"HOME", c.home}, std::pair{"XDG_CONFIG_HOME", c.xdg_config}}) {
      if (value) {
        env.set(name, (dir() / *value).string());
      } else {
        env.unset(name);
      }
    }
    fs::remove_all(dir() / "home");
    fs::remove_all(dir() / "cfg");
    fs::remove_all(dir() / "dl");
    if (c.user_dirs) {
      std::string text = c.user_dirs_text;
      // The test's folder is known only at run time, so "@" in the table is replaced by it here.
      if (const auto at = text.find('@'); at != std::string::npos) {
        text.replace(at, 1, dir().string());
      }
      write_file(dir() / *c.user_dirs, text);
    }

    SystemOpener opener;
    // The case before left "second" in the file, so its contents are put back.
    write_file(dir() / "real.3mf", "first");
    const auto first = result_text(opener.open_in_slicer(file, snap));
    // Without a folder for the copy the launcher stops with this error before it tries to start
    // the program, so there is no copy to look at.
    if (c.want.starts_with("couldn't")) {
      EXPECT_EQ(first, c.want);
      continue;
    }
    EXPECT_EQ(first, not_started);
    const fs::path copy = dir() / c.want / "model.3mf";
    EXPECT_EQ(read_file(copy), "first");
    write_file(dir() / "real.3mf", "second");
    // Opening the same model again must replace the older copy, not fail on it or keep it.
    EXPECT_EQ(result_text(opener.open_in_slicer(file, snap)), not_started);
    EXPECT_EQ(read_file(copy), "second");
  }
}

TEST(SlicerLaunch, PathsCompareByComponents) {
  struct Case {
    SlicerLaunch a;
    SlicerLaunch b;
    bool equal;
  };
  // A doubled slash, a "." and a trailing slash make no difference, though std::filesystem::path
  // itself would tell the last two apart. A relative path never equals an absolute one, and two
  // forms with the same text, such as Flatpak and App, are different.
  const std::vector<Case> cases = {
      {{SlicerLaunch::Path{"/opt//x/bin/"}}, {SlicerLaunch::Path{"/opt/x/bin"}}, true},
      {{SlicerLaunch::Path{"/opt/./x"}}, {SlicerLaunch::Path{"/opt/x"}}, true},
      {{SlicerLaunch::Path{"/opt/x"}}, {SlicerLaunch::Path{"/opt/y"}}, false},
      {{SlicerLaunch::Path{"/opt/x"}}, {SlicerLaunch::Path{"opt/x"}}, false},
      {{SlicerLaunch::Flatpak{"com.x"}}, {SlicerLaunch::Flatpak{"com.x"}}, true},
      {{SlicerLaunch::Flatpak{"com.x"}}, {SlicerLaunch::App{"com.x"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.form.index() << " vs " << c.b.form.index();
  }
}

}  // namespace
