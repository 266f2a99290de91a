// Launch at login through a desktop entry in the user's autostart folder.
#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "shell/desktop_entry.hpp"
#include "shell/services.hpp"

namespace dira::shell {
namespace {

// Turns launch at login on and off by writing or removing one desktop entry, whose presence on
// disk is the whole state: nothing is cached, so a file the user deletes by hand counts as
// disabled. All three operations find the entry through entry_file, and a failure there is passed
// back before the disk is touched. Enabling picks the program to start, makes the folder and then
// writes the entry's text.
class AutostartEntry final : public Autostart {
 public:
  AutostartEntry(PackageInfo package, AutostartOptions options,
                 std::optional<std::filesystem::path> appimage)
      : package_(std::move(package)),
        options_(std::move(options)),
        appimage_(std::move(appimage)) {}

  // A missing file is a plain false; the error is kept for a lookup that itself failed, such as a
  // folder that may not be searched.
  std::expected<bool, std::string> is_enabled() override {
    auto file = entry_file();
    if (!file) return std::unexpected(file.error());
    std::error_code ec;
    bool present = std::filesystem::exists(*file, ec);
    if (ec)
      return std::unexpected(fmt::format("couldn't look at {}: {}", file->string(), ec.message()));
    return present;
  }

  std::expected<void, std::string> enable() override {
    auto file = entry_file();
    if (!file) return std::unexpected(file.error());
    // An AppImage's running executable lies in a mount that goes away when the program ends, so
    // the image's own path is written when there is one. The explicit type gives both branches of
    // the conditional the same type.
    auto program = appimage_ ? std::expected<std::filesystem::path, std::string>(*appimage_)
                             : desktop_entry::running_executable();
    if (!program) return std::unexpected(program.error());

    if (auto made = desktop_entry::create_folder(file->parent_path()); !made) return made;
    return desktop_entry::write_file(*file, contents(program->string()));
  }

  // Removing a file that does not exist sets no error code, so disabling twice succeeds.
  std::expected<void, std::string> disable() override {
    auto file = entry_file();
    if (!file) return std::unexpected(file.error());
    std::error_code ec;
    std::filesystem::remove(*file, ec);
    if (ec)
      return std::unexpected(fmt::format("couldn't remove {}: {}", file->string(), ec.message()));
    return {};
  }

 private:
  // Desktops look for autostart entries in the user's configuration folder only: XDG_CONFIG_HOME
  // when it is set, else the home folder's ".config".
  std::expected<std::filesystem::path, std::string> entry_file() const {
    auto config = desktop_entry::base_folder("XDG_CONFIG_HOME", ".config");
    if (!config) return std::unexpected(config.error());
    // A package named "notes" with XDG_CONFIG_HOME unset gives ".config/autostart/notes.desktop"
    // under the home folder.
    return *config / "autostart" / (package_.name + ".desktop");
  }

  // The command is first joined into an Exec line and the result is then escaped as an entry
  // value; these are two separate layers, and their order matters.
  std::string contents(const std::string& program) const {
    std::vector<std::string> command{program};
    command.insert(command.end(), options_.args.begin(), options_.args.end());
    const std::string name = desktop_entry::escape_value(package_.name);
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={0}\n"
        "Comment={0} startup script\n"
        "Exec={1}\n"
        "StartupNotify=false\n"
        "Terminal=false",
        name, desktop_entry::escape_value(desktop_entry::exec_line(command)));
  }

  PackageInfo package_;
  AutostartOptions options_;
  std::optional<std::filesystem::path> appimage_;
};

}  // namespace

std::shared_ptr<Autostart> make_autostart(PackageInfo package, AutostartOptions options,
                                          std::optional<std::filesystem::path> appimage) {
  return std::make_shared<AutostartEntry>(std::move(package), std::move(options),
                                          std::move(appimage));
}

}  // namespace dira::shell
