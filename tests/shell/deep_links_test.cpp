/*
 * Tests the two halves of deep links: registering the program as the handler of a URL scheme, and
 * picking a link out of command-line arguments. For the first, a fixture sets up temporary home
 * and data folders and a fake xdg-mime that logs its arguments; register_all then runs, and the
 * tests look at the desktop entry and the log. One test uses the real desktop tools instead of the
 * fake. For the second, argument lists go through handle_argv and through make_deep_links itself,
 * and current() and the published values show what was accepted.
 */
#include "shell/services.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/process/process.hpp"
#include "tests/platform/process/kit.hpp"

namespace dira::shell {
namespace {

namespace fs = std::filesystem;
using dira::testing::read_file;
using dira::testing::ScopedEnv;
using dira::testing::TempDir;
using dira::testing::write_file;
using dira::testing::write_script;

const PackageInfo kPackage{.name = "Tillerform Dira",
                           .version = "0.1.2",
                           .description = "",
                           .package_name = "tillerform-link"};
const std::vector<std::string> kSchemes{"tillerform-link"};

class DeepLinkEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch() / "home");
    // xdg-mime of our own, first on PATH, that writes down its arguments.
    write_script(scratch() / "bin" / "xdg-mime",
                 "printf '%s\\n' \"$@\" >> \"$FAKE_XDG_MIME_LOG\"\n"
                 "exit \"${FAKE_XDG_MIME_STATUS:-0}\"\n");
    env_.set("PATH", (scratch() / "bin").string() + ":" + std::getenv("PATH"));
    // The fake appends one argument per line to this file, so a second registration adds to the
    // log instead of replacing it. FAKE_XDG_MIME_STATUS sets its exit status, which is 0 while
    // unset.
    env_.set("FAKE_XDG_MIME_LOG", log().string());
    env_.unset("FAKE_XDG_MIME_STATUS");
    env_.set("HOME", (scratch() / "home").string());
    env_.set("XDG_DATA_HOME", (scratch() / "data").string());
  }

  [[nodiscard]] const fs::path& scratch() const { return scratch_.path(); }
  [[nodiscard]] fs::path log() const { return scratch() / "xdg-mime.log"; }
  // The entry is named after the running executable, here the test binary, so the expected name
  // has to be computed.
  [[nodiscard]] static std::string file_name() {
    return fs::read_symlink("/proc/self/exe").filename().string() + "-handler.desktop";
  }
  [[nodiscard]] fs::path entry() const { return scratch() / "data" / "applications" / file_name(); }

  // The launch arguments hold no link and the publisher does nothing, as these tests look at the
  // entry alone.
  static std::shared_ptr<DeepLinks> links(std::optional<fs::path> appimage) {
    return make_deep_links(kSchemes, kPackage, std::move(appimage), {"dira"}, [](const Json&) {});
  }

  TempDir scratch_;
  ScopedEnv env_;
};

TEST_F(DeepLinkEntryTest, MissingEntryIsWrittenWholeAndMadeTheDefault) {
  auto registered = links(fs::path("/home/ada/Apps/Dira.AppImage"))->register_all();
  ASSERT_TRUE(registered.has_value()) << registered.error();
  EXPECT_EQ(read_file(entry()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tillerform Dira\n"
            "Exec=/home/ada/Apps/Dira.AppImage %u\n"
            "Terminal=false\n"
            "MimeType=x-scheme-handler/tillerform-link\n"
            "NoDisplay=true\n");
  // The three lines are the arguments of a single call: default, the entry's name without its
  // folder, and the scheme written as a MIME type.
  EXPECT_EQ(read_file(log()), "default\n" + file_name() + "\nx-scheme-handler/tillerform-link\n");
  // SetUp makes neither folder, so both come from register_all and must be open to the user alone.
  for (const auto& folder : {entry().parent_path().parent_path(), entry().parent_path()}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0700)) << folder;
  }
}

TEST_F(DeepLinkEntryTest, WithoutAnAppImageTheEntryNamesTheRunningProgramUnderTheHomeFolder) {
  unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(links(std::nullopt)->register_all().has_value());
  // With XDG_DATA_HOME unset the entry goes to .local/share under HOME, which still points into
  // the scratch folder.
  const fs::path file = scratch() / "home" / ".local" / "share" / "applications" / file_name();
  // The leading newline ties the match to the start of a line; %u is where the desktop puts the
  // link.
  EXPECT_NE(read_file(file).find("\nExec=" + fs::read_symlink("/proc/self/exe").string() + " %u\n"),
            std::string::npos)
      << read_file(file);
}

TEST_F(DeepLinkEntryTest, ExistingEntryGainsTheSchemeAndTheCommandAndKeepsTheRest) {
  // The command is outdated and the scheme is missing, so both must change. The comment, the
  // translated name, the icon and the second group are what must survive.
  write_file(entry(),
             "# written by hand\n"
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=My Dira\n"
             "Name[de]=Meine Dira\n"
             "Exec=/old/place/dira %u\n"
             "MimeType=text/x-gcode;\n"
             "Icon=dira\n"
             "\n"
             "[Desktop Action extra]\n"
             "Name=Extra\n");
  ASSERT_TRUE(links(fs::path("/opt/Dira.AppImage"))->register_all().has_value());

  const std::string text = read_file(entry());
  EXPECT_NE(text.find("# written by hand"), std::string::npos) << text;
  GKeyFile* keys = g_key_file_new();
  // Without G_KEY_FILE_KEEP_TRANSLATIONS, GLib would drop Name[de] unless it fitted the current
  // locale.
  ASSERT_TRUE(g_key_file_load_from_data(keys, text.data(), text.size(),
                                        G_KEY_FILE_KEEP_TRANSLATIONS, nullptr));
  auto value = [&](const char* group, const char* key) {
    // Reads the raw value, with no unescaping or list splitting, so the trailing semicolon of
    // MimeType is compared too. A missing key gives a marker, because a std::string cannot be
    // built from null.
    gchar* v = g_key_file_get_value(keys, group, key, nullptr);
    std::string out = v != nullptr ? v : "<missing>";
    g_free(v);
    return out;
  };
  EXPECT_EQ(value("Desktop Entry", "Exec"), "/opt/Dira.AppImage %u");
  // The scheme is added behind the type already listed, so other registrations in the entry are
  // not lost.
  EXPECT_EQ(value("Desktop Entry", "MimeType"), "text/x-gcode;x-scheme-handler/tillerform-link;");
  EXPECT_EQ(value("Desktop Entry", "Name"), "My Dira");
  EXPECT_EQ(value("Desktop Entry", "Name[de]"), "Meine Dira");
  EXPECT_EQ(value("Desktop Entry", "Icon"), "dira");
  EXPECT_EQ(value("Desktop Action extra", "Name"), "Extra");
  g_key_file_unref(keys);

  // Once up to date, a second registration changes nothing in the entry.
  ASSERT_TRUE(links(fs::path("/opt/Dira.AppImage"))->register_all().has_value());
  EXPECT_EQ(read_file(entry()), text);
  // The tool is called again even though the entry did not change, so the same three lines stand
  // in the log twice.
  EXPECT_EQ(read_file(log()),
            std::string("default\n" + file_name() + "\nx-scheme-handler/tillerform-link\n") +
                "default\n" + file_name() + "\nx-scheme-handler/tillerform-link\n");
}

// With Debian's own tools in place of the fake: the registered entry is sound, is the default
// that both xdg-mime and GIO name for the scheme, and its command is the program.
TEST_F(DeepLinkEntryTest, TheDesktopsOwnToolsFindTheRegisteredHandler) {
  // Leaves out the scratch bin folder, so the real xdg-mime is found.
  env_.set("PATH", "/usr/bin:/bin");
  // xdg-mime records defaults under the configuration folder; this keeps them away from the user's
  // own settings.
  env_.set("XDG_CONFIG_HOME", (scratch() / "config").string());
  // Nothing creates this folder, so handlers installed on the system cannot answer for the scheme.
  env_.set("XDG_DATA_DIRS", (scratch() / "system").string());
  env_.unset("XDG_CURRENT_DESKTOP");
  // GIO passes over an entry whose program does not exist, so the test binary, which surely does,
  // serves as the program.
  const fs::path program = fs::read_symlink("/proc/self/exe");
  ASSERT_TRUE(links(program)->register_all().has_value());

  // Both output streams and a failure mark end up in one string, so a complaint or a bad exit
  // status spoils the exact comparisons below.
  auto run = [](std::vector<std::string> argv) {
    platform::process::Command command(argv.front());
    for (std::size_t i = 1; i < argv.size(); ++i) command.arg(argv[i]);
    auto output = command.output();
    if (!output) return "couldn't run " + argv.front() + ": " + output.error();
    return output->out + output->err + (output->status.success() ? "" : "(failed)");
  };
  EXPECT_EQ(run({"desktop-file-validate", entry().string()}), "");
  EXPECT_EQ(run({"xdg-mime", "query", "default", "x-scheme-handler/tillerform-link"}),
            file_name() + "\n");
  EXPECT_NE(run({"gio", "mime", "x-scheme-handler/tillerform-link"}).find(file_name()),
            std::string::npos);
}

TEST_F(DeepLinkEntryTest, FailuresOfTheToolAndOfTheFolderAreReported) {
  // The fake now exits with 3, and the error must mention both the tool and that status.
  setenv("FAKE_XDG_MIME_STATUS", "3", 1);
  auto failed = links(fs::path("/opt/Dira.AppImage"))->register_all();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("xdg-mime"), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().find("3"), std::string::npos) << failed.error();

  setenv("PATH", (scratch() / "home").c_str(), 1);  // no xdg-mime at all
  auto missing = links(fs::path("/opt/Dira.AppImage"))->register_all();
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("xdg-mime"), std::string::npos) << missing.error();

  write_file(scratch() / "file", "not a folder");
  // A plain file stands where the data folder should be. PATH still has no xdg-mime, yet the
  // message must name the file, so the entry's failure is the one reported.
  setenv("XDG_DATA_HOME", (scratch() / "file").c_str(), 1);
  auto unwritable = links(fs::path("/opt/Dira.AppImage"))->register_all();
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_NE(unwritable.error().find((scratch() / "file").string()), std::string::npos)
      << unwritable.error();
}

struct ArgvCase {
  const char* name;
  std::vector<std::string> argv;
  std::optional<std::string> link;  // what is published and becomes current
  friend void PrintTo(const ArgvCase& c, std::ostream* os) { *os << c.name; }
};

class DeepLinkArgv : public ::testing::TestWithParam<ArgvCase> {};

TEST_P(DeepLinkArgv, OnlyAProgramAndOneLinkOfTheSchemeCount) {
  const auto& param = GetParam();
  std::vector<Json> published;
  auto links = make_deep_links(kSchemes, kPackage, std::nullopt, {"dira"},
                               [&](const Json& urls) { published.push_back(urls); });
  // Gives current() a known link, so that a rejected argument list can be seen to leave it in
  // place. What this call publishes is cleared before the one under test.
  links->handle_argv({"dira", "tillerform-link://earlier"});
  published.clear();

  links->handle_argv(param.argv);
  const std::string current = param.link.value_or("tillerform-link://earlier");
  EXPECT_EQ(links->current(), std::vector<std::string>{current});
  if (param.link) {
    // Asserted, not just expected, because the next line reads the first element.
    ASSERT_EQ(published.size(), 1U);
    EXPECT_EQ(published[0].dump(), Json::array({*param.link}).dump());
  } else {
    // The message is built only on failure, when there is an element to read.
    EXPECT_TRUE(published.empty()) << published[0].dump();
  }

  // The same rule holds for the launch's own arguments.
  auto at_start = make_deep_links(kSchemes, kPackage, std::nullopt, param.argv, {});
  // A link among the arguments given at creation is current without a handle_argv call. Otherwise
  // there is no value, since no earlier link exists to fall back on.
  if (param.link) {
    EXPECT_EQ(at_start->current(), std::vector<std::string>{*param.link});
  } else {
    EXPECT_EQ(at_start->current(), std::nullopt);
  }
}

// A list counts when it has exactly two items, the program and a link that parses and has a
// registered scheme; a link standing alone is taken for the program. The scheme is lowered while
// the host keeps its case, so DIRA stays as it is. An unclosed bracket in the host makes the link
// unparsable, and it is ignored just like one of another scheme.
INSTANTIATE_TEST_SUITE_P(
    Launches, DeepLinkArgv,
    ::testing::Values(
        ArgvCase{"Link", {"dira", "tillerform-link://dira"}, "tillerform-link://dira"},
        ArgvCase{"SchemeLowered", {"dira", "TILLERFORM-LINK://dira"}, "tillerform-link://dira"},
        ArgvCase{"HostCaseKept", {"dira", "tillerform-link://DIRA"}, "tillerform-link://DIRA"},
        ArgvCase{"NoHost", {"dira", "tillerform-link:link"}, "tillerform-link:link"},
        ArgvCase{"EmptyHost", {"dira", "tillerform-link://"}, "tillerform-link://"},
        ArgvCase{"OneMore", {"dira", "tillerform-link://dira", "more"}, std::nullopt},
        ArgvCase{"ProgramOnly", {"dira"}, std::nullopt},
        ArgvCase{"LinkOnly", {"tillerform-link://dira"}, std::nullopt},
        ArgvCase{"Flag", {"dira", "--background"}, std::nullopt},
        ArgvCase{"OtherScheme", {"dira", "https://example.com/"}, std::nullopt},
        ArgvCase{"DoesNotParse", {"dira", "tillerform-link://[::1"}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dira::shell
