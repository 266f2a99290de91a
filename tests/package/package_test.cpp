// The built packages as a user's machine has them, each case under a display and a session bus of
// its own (tests/harness/display.sh): the deb installed into a throwaway root by dpkg itself,
// where its files land and what its program says of itself, its URL scheme as the desktop's own
// tools see it, and the whole road of an update, from the feed through the tray's "Install
// update" to the restart as the new version. The rpm is looked into without installing it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.hpp"
#include "tests/fakes/server.hpp"
#include "tests/fakes/service.hpp"
#include "tests/platform/process/kit.hpp"
#include "tests/shell/bus_kit.hpp"
#include "tests/shell/sni_kit.hpp"

namespace dira {
namespace {

namespace fs = std::filesystem;
using platform::process::Command;
using testing::read_file;
using testing::TempDir;
using testing::write_script;

constexpr char kAppId[] = "com.tillerform.dira";

// Runs a command to its end: its standard output, or the failure with everything it said.
std::string run(Command command) {
  auto output = command.output();
  if (!output) {
    ADD_FAILURE() << "couldn't run " << command.program() << ": " << output.error();
    return {};
  }
  if (!output->status.success()) {
    ADD_FAILURE() << command.program() << " ended with " << output->status.text() << ":\n"
                  << output->out << output->err;
  }
  return output->out;
}

fs::path built(const char* extension) {
  for (const auto& entry : fs::directory_iterator(DIRA_PACKAGES)) {
    if (entry.path().extension() == extension) return entry.path();
  }
  ADD_FAILURE() << "no " << extension << " package in " << DIRA_PACKAGES;
  return {};
}

// The package kind written into a copy of the program, as the update service reads it.
std::string kind_section(const fs::path& program, const fs::path& scratch) {
  const fs::path section = scratch / "kind.bin";
  run(std::move(Command("objcopy")
                    .arg("-O")
                    .arg("binary")
                    .arg("--only-section=.dira_bundle_type")
                    .arg(program.string())
                    .arg(section.string())));
  std::string kind = read_file(section);
  return kind.substr(0, kind.find('\0'));
}

// A throwaway root with an empty dpkg database, into which dpkg installs as it would into "/".
// Nothing of the package's is run: it has no maintainer scripts.
class Root {
 public:
  Root() {
    for (const char* folder : {"var/lib/dpkg/updates", "var/lib/dpkg/info", "var/log"}) {
      fs::create_directories(path() / folder);
    }
    testing::write_file(path() / "var/lib/dpkg/status", "");
  }

  [[nodiscard]] const fs::path& path() const { return dir_.path(); }

  // The options that the pkexec stand-in gives dpkg too: this root, its own log, no checks of
  // dependencies (the root's database knows no other package), and no need to be root.
  [[nodiscard]] std::string dpkg_options() const {
    return "--root=" + path().string() + " --log=" + (path() / "var/log/dpkg.log").string() +
           " --force-not-root --force-depends";
  }

  void install(const fs::path& deb) const {
    Command dpkg("dpkg");
    for (const auto& option :
         {"--root=" + path().string(), "--log=" + (path() / "var/log/dpkg.log").string(),
          std::string("--force-not-root"), std::string("--force-depends")}) {
      dpkg.arg(option);
    }
    run(std::move(dpkg.arg("--install").arg(deb.string()).set_env("PATH", kSystemPath)));
  }

  [[nodiscard]] std::string installed_version() const {
    return run(std::move(Command("dpkg-query")
                             .arg("--admindir=" + (path() / "var/lib/dpkg").string())
                             .arg("--show")
                             .arg("--showformat=${Version}")
                             .arg("tillerform-dira")));
  }

  static constexpr const char* kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

 private:
  TempDir dir_;
};

// The installed program, started as a desktop would start it, its output in a log file. Ended
// when the test ends.
class Running {
 public:
  Running(const fs::path& program, std::vector<std::pair<std::string, std::string>> env,
          const fs::path& log)
      : log_(log) {
    // Through a shell only for the redirection: it replaces itself with the program.
    Command command("sh");
    command.arg("-c").arg("exec \"$0\" --background >>\"$1\" 2>&1").arg(program.string());
    command.arg(log.string());
    for (auto& [name, value] : env) command.set_env(name, value);
    auto child = command.spawn();
    if (!child) {
      ADD_FAILURE() << "couldn't start " << program << ": " << child.error();
      return;
    }
    child_.emplace(std::move(*child));
  }
  ~Running() {
    if (!child_) return;
    ::kill(child_->id(), SIGTERM);
    (void)child_->wait();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  [[nodiscard]] std::string log() const { return read_file(log_); }
  [[nodiscard]] bool logged(const std::string& text) const {
    return testing::eventually([&] { return log().find(text) != std::string::npos; });
  }
  [[nodiscard]] std::optional<pid_t> pid() const {
    return child_ ? std::optional<pid_t>(child_->id()) : std::nullopt;
  }

 private:
  fs::path log_;
  std::optional<platform::process::Child> child_;
};

// ---- The session bus, as the desktop's shell sees the program on it ----------------------------

// One method call on the test's own connection; the reply, or null (with the failure) on error.
GVariant* call(const std::string& destination, const std::string& path, const char* interface,
               const char* method, GVariant* parameters, const GVariantType* reply_type) {
  GDBusConnection* bus = shell::testing::connect_session_bus();
  if (bus == nullptr) return nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, destination.c_str(), path.c_str(), interface,
                                                method, parameters, reply_type,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) g_clear_error(&error);
  g_object_unref(bus);
  return reply;
}

bool name_has_owner(const std::string& name) {
  GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"));
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

// The desktop's side of the tray: Debian's StatusNotifierWatcher and a host of the test's own;
// the program's tray item registers with the watcher, and its menu is then read and clicked
// through com.canonical.dbusmenu, as a panel does.
class TrayHost {
 public:
  // The id of the menu entry with this label, once the registered item's menu shows one.
  std::optional<gint32> find(const std::string& label) {
    std::optional<gint32> found;
    testing::eventually([&] {
      found = entry(label);
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return found.has_value();
    });
    return found;
  }

  // What a panel sends when the user clicks the entry.
  void click(gint32 id) {
    auto item = host_.item();
    ASSERT_TRUE(item);
    ASSERT_TRUE(host_.click(*item, id)) << "the click did not reach the menu";
  }

 private:
  std::optional<gint32> entry(const std::string& label) {
    auto item = host_.item();
    if (!item) return std::nullopt;
    for (const auto& shown : host_.menu(*item)) {
      if (shown.label == label) return shown.id;
    }
    return std::nullopt;
  }

  shell::testing::Watcher watcher_;
  shell::testing::Host host_;
};

// ---- The cases --------------------------------------------------------------------------------

TEST(Packages, TheDebInstallsItsFilesWhereTheDesktopLooksAndTheRpmHoldsTheSame) {
  Root root;
  root.install(built(".deb"));
  EXPECT_EQ(root.installed_version(), DIRA_THIS_VERSION);

  const std::vector<fs::path> files = {
      "usr/bin/tillerform-dira",
      fs::path("usr/share/applications") / (std::string(kAppId) + ".desktop"),
      fs::path("usr/share/icons/hicolor/32x32/apps") / (std::string(kAppId) + ".png"),
      fs::path("usr/share/icons/hicolor/128x128/apps") / (std::string(kAppId) + ".png"),
      fs::path("usr/share/icons/hicolor/128x128@2/apps") / (std::string(kAppId) + ".png"),
      fs::path("usr/share/icons/hicolor/256x256/apps") / (std::string(kAppId) + ".png"),
      "usr/share/doc/tillerform-dira/copyright",
      "usr/share/doc/tillerform-dira/changelog.gz",
  };
  for (const auto& file : files) EXPECT_TRUE(fs::is_regular_file(root.path() / file)) << file;
  EXPECT_EQ(fs::status(root.path() / files[0]).permissions() & fs::perms::all, fs::perms(0755));
  const fs::path entry = root.path() / files[1];
  EXPECT_EQ(run(std::move(Command("desktop-file-validate").arg(entry.string()))), "");
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("\nExec=tillerform-dira %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/tillerform-link;\n"), std::string::npos);
  EXPECT_EQ(kind_section(root.path() / files[0], root.path()), "deb");

  // The rpm, unpacked, holds the same files with its own kind.
  TempDir rpm;
  run(std::move(Command("sh")
                    .arg("-c")
                    .arg("cd \"$1\" && rpm2cpio \"$2\" | cpio -idm --quiet")
                    .arg("unpack")
                    .arg(rpm.path().string())
                    .arg(built(".rpm").string())));
  for (const auto& file : files) EXPECT_TRUE(fs::is_regular_file(rpm.path() / file)) << file;
  EXPECT_EQ(kind_section(rpm.path() / files[0], rpm.path()), "rpm");
}

// With the package's own entry in place of the run-time registration that only AppImages make:
// xdg-mime and GIO both name it for the scheme, and xdg-open of a link reaches the running
// program, which starts pairing.
TEST(Packages, TheInstalledEntryTakesTheSchemeAndALinkReachesTheRunningProgram) {
  Root root;
  root.install(built(".deb"));
  // What the desktop-file-utils trigger does on a real system after an install.
  run(std::move(
      Command("update-desktop-database").arg((root.path() / "usr/share/applications").string())));

  TempDir scratch;
  const fs::path bin = scratch.path() / "bin";
  // The program's opener writes down what it was asked to open instead of starting a browser.
  write_script(bin / "xdg-open",
               "printf '%s\\n' \"$1\" >> \"" + (scratch.path() / "opened").string() + "\"\n");
  const std::string path = (root.path() / "usr/bin").string() + ":" + std::getenv("PATH");
  const std::string data_dirs = (root.path() / "usr/share").string() + ":/usr/share";
  auto desktop = [&](Command command) {
    return run(std::move(command.set_env("PATH", path)
                             .set_env("XDG_DATA_DIRS", data_dirs)
                             .remove_env("XDG_CURRENT_DESKTOP")));
  };
  const std::string handler = std::string(kAppId) + ".desktop";
  EXPECT_EQ(
      desktop(std::move(
          Command("xdg-mime").arg("query").arg("default").arg("x-scheme-handler/tillerform-link"))),
      handler + "\n");
  EXPECT_NE(desktop(std::move(Command("gio").arg("mime").arg("x-scheme-handler/tillerform-link")))
                .find(handler),
            std::string::npos);

  fakes::FakeService service;
  Running program(root.path() / "usr/bin/tillerform-dira",
                  {{"PATH", bin.string() + ":" + path},
                   {"TILLERFORM_URL", service.base_url()},
                   {"TILLERFORM_DIRA_HOME", (scratch.path() / "dira").string()},
                   {"TILLERFORM_DIRA_SECRETS", "file"},
                   {"TILLERFORM_DIRA_LOG", "debug"},
                   {"https_proxy", "http://127.0.0.1:9"},
                   {"no_proxy", "127.0.0.1,localhost,::1"}},
                  scratch.path() / "program.log");
  EXPECT_TRUE(program.logged("package kind: deb")) << program.log();
  ASSERT_TRUE(testing::eventually([] {
    return name_has_owner(std::string(kAppId) + ".SingleInstance");
  })) << program.log();

  desktop(std::move(Command("/usr/bin/xdg-open").arg("tillerform-link://dira")));
  EXPECT_TRUE(service.wait_for(fakes::Endpoint::kPair, 1)) << program.log();
  EXPECT_TRUE(testing::eventually([&] {
    return read_file(scratch.path() / "opened") ==
           service.base_url() + "/dira/link?code=WXYZ-2345\n";
  })) << read_file(scratch.path() / "opened");
}

// The feed's answers, in the order the program asks: first an older release that a replaying
// feed passes off as a newer one, then the real next version; the next version itself asks
// once more and hears that nothing is newer.
struct Feed {
  Feed(const fs::path& replayed, const fs::path& next) {
    const std::string feed = DIRA_ROAD_FEED;
    const std::string site = feed.substr(0, feed.find("/dira/"));
    auto release = [&](const std::string& version, const fs::path& deb) {
      const std::string url = site + "/packages/" + deb.filename().string();
      server.on("GET", url, fakes::reply_text(200, read_file(deb), "application/octet-stream"));
      // Only the entry for deb copies, so that a copy that did not know its kind finds none.
      return "{\"version\":\"" + version + "\",\"platforms\":{\"linux-x86_64-deb\":{\"url\":\"" +
             url + "\",\"signature\":\"" + signature_of(deb) + "\"}}}";
    };
    const std::string replay = release("0.1.9", replayed);
    const std::string newer = release(DIRA_NEXT_VERSION, next);
    server.on(
        "GET", feed,
        [this, replay, newer](const fakes::CapturedRequest& request, httplib::Response& response) {
          const auto agent = request.header("User-Agent").value_or("");
          std::lock_guard lock(mutex);
          agents.push_back(agent);
          if (agent != std::string("tillerform-dira-updater/") + DIRA_THIS_VERSION) {
            response.status = 204;
            return;
          }
          response.set_content(agents.size() == 1 ? replay : newer, "application/json");
        });
  }

  // The minisign signature of the file, in the feed's form: the base64 of the .minisig text.
  static std::string signature_of(const fs::path& file) {
    run(std::move(
        Command("minisign").arg("-S").arg("-s").arg(DIRA_ROAD_KEY).arg("-m").arg(file.string())));
    return run(std::move(Command("base64").arg("-w0").arg(file.string() + ".minisig")));
  }

  [[nodiscard]] std::vector<std::string> asked_by() {
    std::lock_guard lock(mutex);
    return agents;
  }

  fakes::FakeServer server;
  std::mutex mutex;
  std::vector<std::string> agents;
};

TEST(Packages, AnUpdateGoesFromTheFeedThroughTheTrayToTheRestartAsTheNextVersion) {
  TempDir scratch;
  const fs::path tmp = scratch.path() / "tmp";
  fs::create_directories(tmp);
  auto repack = [&](const char* program, const std::string& version) {
    const fs::path deb = scratch.path() / ("tillerform-dira_" + version + "_amd64.deb");
    run(std::move(Command(DIRA_SOURCE_DIR "/tests/package/repack-deb.sh")
                      .arg(built(".deb").string())
                      .arg(program)
                      .arg(version)
                      .arg(deb.string())
                      .set_env("TMPDIR", tmp.string())));
    return deb;
  };
  const fs::path installed = repack(DIRA_ROAD_THIS, DIRA_THIS_VERSION);
  const fs::path replayed = repack(DIRA_ROAD_THIS, "0.1.1");
  const fs::path next = repack(DIRA_ROAD_NEXT, DIRA_NEXT_VERSION);

  Root root;
  root.install(installed);
  Feed feed(replayed, next);
  TrayHost tray;

  // pkexec for the test: no prompt, and dpkg installs into the throwaway root.
  const fs::path bin = scratch.path() / "bin";
  const fs::path pkexec_log = scratch.path() / "pkexec.log";
  write_script(bin / "pkexec", "echo \"$*\" >> \"" + pkexec_log.string() +
                                   "\"\n"
                                   "[ \"$1\" = dpkg ] || exit 127\nshift\n"
                                   "PATH=" +
                                   std::string(Root::kSystemPath) + " exec dpkg " +
                                   root.dpkg_options() + " \"$@\"\n");
  Running program(root.path() / "usr/bin/tillerform-dira",
                  {{"PATH", bin.string() + ":" + std::getenv("PATH")},
                   {"TMPDIR", tmp.string()},
                   {"TILLERFORM_URL", feed.server.base_url()},
                   {"TILLERFORM_DIRA_HOME", (scratch.path() / "dira").string()},
                   {"TILLERFORM_DIRA_SECRETS", "file"},
                   {"http_proxy", feed.server.base_url()},
                   {"https_proxy", "http://127.0.0.1:9"},
                   {"no_proxy", "127.0.0.1,localhost,::1"}},
                  scratch.path() / "program.log");
  const auto pid = program.pid();
  ASSERT_TRUE(pid);

  // The replayed release is validly signed, but its package says it is older: refused.
  EXPECT_TRUE(program.logged(
      "update download: the package holds version 0.1.1, which is not "
      "newer than the running version " DIRA_THIS_VERSION ", so it is not installed"))
      << program.log();
  // The next version waits for the user in the tray.
  EXPECT_TRUE(program.logged("downloaded update " DIRA_NEXT_VERSION)) << program.log();
  const auto install = tray.find("Install update " DIRA_NEXT_VERSION);
  ASSERT_TRUE(install) << program.log();
  EXPECT_FALSE(fs::exists(pkexec_log)) << "installed before the user asked";
  tray.click(*install);

  // The package tool got the package through pkexec, installed it, and the program started
  // again in the same process as the next version, which asks the feed in its own name.
  const std::string next_agent = std::string("tillerform-dira-updater/") + DIRA_NEXT_VERSION;
  EXPECT_TRUE(testing::eventually([&] {
    const auto agents = feed.asked_by();
    return !agents.empty() && agents.back() == next_agent;
  })) << program.log();
  EXPECT_EQ(root.installed_version(), DIRA_NEXT_VERSION);
  const std::string pkexec = read_file(pkexec_log);
  EXPECT_TRUE(pkexec.starts_with("dpkg -i " + (tmp / "tillerform-dira-update-").string()))
      << pkexec;
  EXPECT_EQ(::kill(*pid, 0), 0) << "the program's process ended instead of starting again";
  EXPECT_TRUE(program.logged("restarting ")) << program.log();
  // No copy of the package is left behind.
  EXPECT_TRUE(testing::eventually([&] { return fs::is_empty(tmp); }));
}

}  // namespace
}  // namespace dira
