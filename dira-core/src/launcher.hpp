// Handing things to other programs on the desktop: URLs and paths to the desktop's opener, job
// files to an installed slicer, and every child process an environment free of our AppImage.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dira-core/src/records.hpp"
#include "platform/process/process.hpp"

namespace dira::core {

// How an installed slicer is started.
struct SlicerLaunch {
  // "open -a <name> <file>".
  struct App {
    std::string name;
    bool operator==(const App&) const = default;
  };
  // The program with the file as its only argument.
  struct Path {
    std::filesystem::path program;
    // Component by component, so "/opt//x/" equals "/opt/x".
    bool operator==(const Path& other) const;
  };
  // "flatpak run --file-forwarding <id> @@ <file> @@".
  struct Flatpak {
    std::string id;
    bool operator==(const Flatpak&) const = default;
  };

  std::variant<App, Path, Flatpak> form;

  bool operator==(const SlicerLaunch&) const = default;
};

struct SlicerInstall {
  Slicer slicer{};
  SlicerLaunch launch{};

  bool operator==(const SlicerInstall&) const = default;
};

// "Bambu Studio", "OrcaSlicer", "PrusaSlicer", "UltiMaker Cura".
std::string_view display_name(Slicer slicer);

// What the agent needs from the desktop; tests put fakes in its place.
class Opener {
 public:
  virtual ~Opener() = default;
  // Nothing once an opener program took the URL, else the error's text.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // Nothing once the slicer was started, else "couldn't open {name}: {why}".
  virtual std::expected<void, std::string> open_in_slicer(const std::filesystem::path& file,
                                                          const SlicerInstall& slicer) = 0;
};

class SystemOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_in_slicer(const std::filesystem::path& file,
                                                  const SlicerInstall& slicer) override;
};

// A command for the program with the environment cleaned by `clean_child_env`.
platform::process::Command child_command(std::string program);

// When this program runs from an AppImage, records on the command the environment changes that
// keep the AppImage's own folders and variables away from the child. Reads this process's
// environment at each call and never changes it.
void clean_child_env(platform::process::Command& command);

// Whether this process runs under the Windows Subsystem for Linux; found out once.
bool under_wsl();

struct SystemOpenOptions {
  bool under_wsl = false;
  // How long a started opener has to fail before it counts as having taken the target.
  std::chrono::milliseconds grace{250};
};

// Opens a URL or a path with the first opener program that takes it. Blocks for the start of
// each program tried and up to the grace time for each that started; a program still running
// then is left to a background waiter.
std::expected<void, std::string> open_with_system(std::string_view target);
// The same with the environment's answers given, so that every form can be tried anywhere.
std::expected<void, std::string> open_with_system(std::string_view target,
                                                  const SystemOpenOptions& options);

// The form of a Linux path that Windows programs understand under the Windows Subsystem for
// Linux; anything else (a URL, a relative path, text that is not UTF-8) comes back unchanged.
std::string windows_form(std::string_view target, std::optional<std::string_view> distribution);

}  // namespace dira::core
