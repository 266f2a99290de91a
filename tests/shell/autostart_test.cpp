/*
 * Exercises the desktop entry that starts the program at login: its text, its place, its
 * permissions and what happens when it cannot be written. The fixture points HOME and
 * XDG_CONFIG_HOME into a temporary folder before a test calls make_autostart, so enable,
 * is_enabled and disable work on files there. The command in the entry is checked from three
 * sides: the line as written, the arguments read back as a desktop would, and the verdict of
 * desktop-file-validate. The last tests force failures by putting a folder or a file where
 * something else is needed.
 */
#include "shell/services.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "platform/process/process.hpp"
#include "tests/platform/process/kit.hpp"

namespace dira::shell {
namespace {

namespace fs = std::filesystem;
using dira::testing::read_file;
using dira::testing::ScopedEnv;
using dira::testing::TempDir;
using dira::testing::write_file;

const PackageInfo kPackage{.name = "Tillerform Dira",
                           .version = "0.1.2",
                           .description = "",
                           .package_name = "tillerform-link"};

// How a desktop reads the entry's command: the string escapes, the field-code '%%', then the
// shell-like quoting of the Exec key.
std::vector<std::string> read_exec(const fs::path& entry) {
  GKeyFile* keys = g_key_file_new();
  std::vector<std::string> argv;
  // An entry that does not load leaves argv empty, so the caller's comparison with the expected
  // command fails.
  if (g_key_file_load_from_file(keys, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    // This getter already undoes the key file's backslash escapes, so the loop below sees one
    // level of escaping less than the file holds.
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    std::string command;
    // Copies one character and skips the second of a '%%' pair: 100%%/dira becomes 100%/dira.
    // Looking at c[1] stays in bounds, since a '%' is followed at least by the closing zero.
    for (const char* c = exec; *c != '\0'; ++c) {
      command += *c;
      if (c[0] == '%' && c[1] == '%') ++c;
    }
    g_free(exec);
    gchar** parsed = nullptr;
    if (g_shell_parse_argv(command.c_str(), nullptr, &parsed, nullptr)) {
      for (gchar** a = parsed; *a != nullptr; ++a) argv.emplace_back(*a);
      g_strfreev(parsed);
    }
  }
  g_key_file_unref(keys);
  return argv;
}

// What desktop-file-validate, the freedesktop checker, says of the entry: empty when it is sound.
std::string validation_of(const fs::path& entry) {
  auto checked = platform::process::Command("desktop-file-validate").arg(entry.string()).output();
  if (!checked) return "couldn't run desktop-file-validate: " + checked.error();
  // Standard output is returned on success too, so warnings printed there show up even when the
  // check does not fail.
  return checked->status.success() ? checked->out : checked->out + checked->err + "(failed)";
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home().string());
    env_.set("XDG_CONFIG_HOME", config().string());
  }

  [[nodiscard]] const fs::path& home() const { return home_.path(); }
  [[nodiscard]] fs::path config() const { return home() / "elsewhere"; }
  [[nodiscard]] fs::path entry() const {
    return config() / "autostart" / "Tillerform Dira.desktop";
  }

  // Members are destroyed in reverse order, so env_ goes before the folder its variables point to.
  TempDir home_;
  ScopedEnv env_;
};

TEST_F(AutostartTest, EnableWritesTheEntryWholeAndDisableRemovesIt) {
  auto autostart =
      make_autostart(kPackage, {.args = {"--background"}}, fs::path("/opt/dira/Dira.AppImage"));
  EXPECT_EQ(autostart->is_enabled(), false);

  // An older entry is replaced whole, not merged.
  write_file(entry(), "[Desktop Entry]\nHidden=true\nX-Old=1\n");
  ASSERT_TRUE(autostart->enable().has_value());
  // The whole text is compared: Hidden and X-Old must be gone, and no newline follows the last
  // line. Version is 1.0 here, not the package's own version.
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Tillerform Dira\n"
            "Comment=Tillerform Dira startup script\n"
            "Exec=/opt/dira/Dira.AppImage --background\n"
            "StartupNotify=false\n"
            "Terminal=false");
  EXPECT_EQ(autostart->is_enabled(), true);

  ASSERT_TRUE(autostart->disable().has_value());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(autostart->is_enabled(), false);
  EXPECT_TRUE(autostart->disable().has_value()) << "turning off what is off";
}

TEST_F(AutostartTest, EnableCreatesTheMissingFoldersAndNamesTheRunningProgram) {
  // No AppImage path is given, so the command must name the executable behind /proc/self/exe.
  auto autostart = make_autostart(kPackage, {.args = {"--background"}}, std::nullopt);
  ASSERT_TRUE(autostart->enable().has_value());
  EXPECT_EQ(read_exec(entry()), (std::vector<std::string>{
                                    fs::read_symlink("/proc/self/exe").string(), "--background"}));
  // Made for the user alone, as folders under the configuration folder should be.
  for (const auto& folder : {config(), config() / "autostart"}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0700)) << folder;
  }
}

TEST_F(AutostartTest, TheEntryGoesWhereDesktopsLookForIt) {
  struct Case {
    const char* what;
    std::optional<std::string> config_home;
    fs::path folder;  // under the home folder
  };
  const Case cases[] = {
      {"the configuration folder", (home() / "conf").string(), "conf/autostart"},
      {"no configuration folder set", std::nullopt, ".config/autostart"},
      {"an empty one", "", ".config/autostart"},
      {"a relative one, which the base-directory rules ignore", "conf", ".config/autostart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one round and changes XDG_CONFIG_HOME from what SetUp chose. HOME stays as it was,
    // so the fallback still lands in the temporary home.
    ScopedEnv config_home;
    if (c.config_home) {
      config_home.set("XDG_CONFIG_HOME", *c.config_home);
    } else {
      config_home.unset("XDG_CONFIG_HOME");
    }
    auto autostart = make_autostart(kPackage, {.args = {"--background"}}, std::nullopt);
    ASSERT_TRUE(autostart->enable().has_value());
    const fs::path file = home() / c.folder / "Tillerform Dira.desktop";
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(autostart->is_enabled(), true);
    // Three of the cases share .config/autostart; without this removal a case could pass on the
    // entry left by the one before.
    ASSERT_TRUE(autostart->disable().has_value());
    EXPECT_FALSE(fs::exists(file));
  }
}

struct ExecCase {
  const char* name;
  std::string program;
  std::vector<std::string> args;
  std::string line;  // the Exec line as written
  // GoogleTest finds this through the argument's type and uses it to show the case by name.
  friend void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.name; }
};

class AutostartExec : public AutostartTest, public ::testing::WithParamInterface<ExecCase> {};

TEST_P(AutostartExec, QuotesThePathAndArgumentsForTheDesktop) {
  const auto& param = GetParam();
  auto autostart = make_autostart(kPackage, {.args = param.args}, fs::path(param.program));
  ASSERT_TRUE(autostart->enable().has_value());

  // The raw line is taken from the file, since a key file reader would undo the very escapes being
  // compared.
  std::istringstream lines(read_file(entry()));
  std::string line;
  std::string exec;
  while (std::getline(lines, line)) {
    if (line.starts_with("Exec=")) exec = line;
  }
  EXPECT_EQ(exec, param.line);
  std::vector<std::string> expected{param.program};
  expected.insert(expected.end(), param.args.begin(), param.args.end());
  EXPECT_EQ(read_exec(entry()), expected) << "as a desktop reads it back";
  EXPECT_EQ(validation_of(entry()), "");
}

// In the Escaped case a '$' in the path is written as two backslashes and '$', and a single
// backslash as four: the quoting makes two of it and the string escapes double those. A '%' is
// doubled but does not call for quotes, so the Percent line stays unquoted, while a blank, '&',
// ';' or parentheses bring quotes around the whole path.
INSTANTIATE_TEST_SUITE_P(
    Programs, AutostartExec,
    ::testing::Values(
        ExecCase{"Plain", "/opt/dira/dira", {"--background"}, "Exec=/opt/dira/dira --background"},
        ExecCase{"Blank",
                 "/home/ada/Apps/Tillerform Dira.AppImage",
                 {"--background"},
                 "Exec=\"/home/ada/Apps/Tillerform Dira.AppImage\" --background"},
        ExecCase{"Percent",
                 "/home/ada/100%/dira",
                 {"--background"},
                 "Exec=/home/ada/100%%/dira --background"},
        ExecCase{"Reserved",
                 "/home/ada/a&b;(c)",
                 {"--background"},
                 "Exec=\"/home/ada/a&b;(c)\" --background"},
        // Inside the quotes '"', '`', '$' and '\' take a backslash, and the backslashes are then
        // doubled by the string escapes.
        ExecCase{"Escaped",
                 "/home/ada/$x`y\"z\\w",
                 {"--background"},
                 "Exec=\"/home/ada/\\\\$x\\\\`y\\\\\"z\\\\\\\\w\" --background"},
        ExecCase{"Arguments",
                 "/opt/dira/dira",
                 {"--name", "two words", ""},
                 "Exec=/opt/dira/dira --name \"two words\" \"\""}),
    [](const auto& info) { return info.param.name; });

// The entry is replaced through a temporary file and a rename: whatever happens, the folder
// holds the old entry or the new one, and no temporary file stays behind.
TEST_F(AutostartTest, TheEntryIsReplacedInOneStepAndNothingElseStays) {
  auto autostart = make_autostart(kPackage, {.args = {"--background"}}, std::nullopt);
  // The iterator returns hidden files as well, so a leftover temporary file shows whatever its
  // name.
  auto names = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(entry().parent_path())) {
      found.push_back(e.path().filename().string());
    }
    return found;
  };
  write_file(entry(), "[Desktop Entry]\nHidden=true\n");
  ASSERT_TRUE(autostart->enable().has_value());
  EXPECT_EQ(names(), std::vector<std::string>{"Tillerform Dira.desktop"});

  // A rename that fails (onto a folder, which even the superuser cannot replace with a file)
  // leaves what stood there and takes the temporary file away again.
  fs::remove(entry());
  // A folder at the entry's own path still lets a temporary file be written beside it, but makes
  // the rename over it fail.
  fs::create_directories(entry() / "kept");
  auto enabled = autostart->enable();
  ASSERT_FALSE(enabled.has_value());
  EXPECT_EQ(enabled.error(), "couldn't write " + entry().string() + ": Is a directory");
  EXPECT_EQ(names(), std::vector<std::string>{"Tillerform Dira.desktop"});
  EXPECT_TRUE(fs::is_directory(entry() / "kept"));
}

TEST_F(AutostartTest, EnableFailsWhenTheFolderCannotBeMade) {
  // The configuration folder is a plain file here, so autostart cannot be made below it. The error
  // must name that folder, not the entry.
  write_file(config(), "a file where the folder should be");
  auto enabled = make_autostart(kPackage, {.args = {"--background"}}, std::nullopt)->enable();
  ASSERT_FALSE(enabled.has_value());
  EXPECT_EQ(enabled.error(),
            "couldn't create " + (config() / "autostart").string() + ": Not a directory");
}

}  // namespace
}  // namespace dira::shell
