#include "dira-core/src/launcher.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"

extern "C" char** environ;

namespace dira::core {

namespace fs = std::filesystem;
namespace text = platform::text;
using platform::process::Command;

namespace {

// The PowerShell script reads the target from this variable rather than from its own text, so
// that nothing in the target can ever be taken for script.
constexpr std::string_view kTargetVariable = "TILLERFORM_DIRA_OPEN_TARGET";
constexpr std::string_view kOpenScript =
    "$ErrorActionPreference = 'Stop'; "
    "$target = $env:TILLERFORM_DIRA_OPEN_TARGET; "
    "if (Test-Path -LiteralPath $target) { Invoke-Item -LiteralPath $target } "
    "else { Start-Process -FilePath $target }";

constexpr std::chrono::milliseconds kPollEvery{20};

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string_view(value);
}

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string with_backslashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The value with every piece that lies in the AppImage folder taken out of its ":" list; empty
// pieces go too, and a piece met again is kept only where it occurs last. Nothing when no piece
// is left.
std::optional<std::string> without_folder(std::string_view value, std::string_view folder) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (from <= value.size()) {
    const std::size_t colon = std::min(value.find(':', from), value.size());
    const std::string_view piece = value.substr(from, colon - from);
    from = colon + 1;
    if (piece.empty() || piece == folder) continue;
    if (piece.starts_with(folder) && piece.substr(folder.size()).starts_with('/')) continue;
    pieces.push_back(piece);
  }
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (std::find(pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1, pieces.end(), pieces[i]) ==
        pieces.end()) {
      kept.push_back(pieces[i]);
    }
  }
  if (kept.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(kept, ":"));
}

bool probe_wsl() {
  // Both generations of the subsystem name Microsoft in the kernel's release ("...-Microsoft",
  // "...-microsoft-standard-WSL2"), whoever started us; the WSL_* variables are not relied on,
  // as sudo and service managers drop them.
  std::ifstream file("/proc/sys/kernel/osrelease");
  std::string release;
  std::getline(file, release);
  return platform::text::ascii_lower(release).find("microsoft") != std::string::npos;
}

Command powershell_candidate(std::string_view target) {
  Command command = child_command("powershell.exe");
  command.arg("-NoProfile").arg("-NonInteractive").arg("-Command").arg(std::string(kOpenScript));
  command.set_env(std::string(kTargetVariable), windows_form(target, env("WSL_DISTRO_NAME")));
  // WSLENV names the variables that cross into Windows programs.
  const auto earlier = env("WSLENV");
  command.set_env("WSLENV", earlier && !earlier->empty()
                                ? fmt::format("{}:{}", kTargetVariable, *earlier)
                                : std::string(kTargetVariable));
  return command;
}

std::vector<Command> candidates(std::string_view target, bool wsl) {
  std::vector<Command> list;
  if (wsl) list.push_back(powershell_candidate(target));
  // These take no "--", so a target that looks like an option is made a relative path.
  const std::string plain =
      target.starts_with('-') ? fmt::format("./{}", target) : std::string(target);
  list.push_back(child_command("xdg-open").arg(plain));
  list.push_back(child_command("gio").arg("open").arg(plain));
  list.push_back(child_command("gnome-open").arg(plain));
  for (const char* kde : {"kde-open6", "kde-open5", "kde-open"}) {
    list.push_back(child_command(kde).arg("--").arg(std::string(target)));
  }
  return list;
}

// The value of an XDG_DOWNLOAD_DIR line as xdg-user-dirs writes it (a double-quoted shell word
// with backslash escapes, "$HOME/..." or an absolute path), or nothing for any other line.
std::optional<fs::path> download_entry(std::string_view line, const std::optional<fs::path>& home) {
  const auto skip_blanks = [&line] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  constexpr std::string_view kName = "XDG_DOWNLOAD_DIR";
  if (!line.starts_with(kName)) return std::nullopt;
  line.remove_prefix(kName.size());
  skip_blanks();
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      value += line[++i];
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      value += line[i];
    }
  }
  if (!closed) return std::nullopt;
  constexpr std::string_view kHome = "$HOME";
  if (value.starts_with(kHome)) {
    const std::string_view rest = std::string_view(value).substr(kHome.size());
    if (!home || !(rest.empty() || rest.starts_with('/'))) return std::nullopt;
    return fs::path(home->native() + std::string(rest));
  }
  if (value.starts_with('/')) return fs::path(value);
  return std::nullopt;
}

std::optional<fs::path> named_download_folder(const std::optional<fs::path>& home) {
  std::optional<fs::path> config;
  if (const auto value = env("XDG_CONFIG_HOME"); value && value->starts_with('/')) {
    config = fs::path(*value);
  } else if (home) {
    config = *home / ".config";
  }
  if (!config) return std::nullopt;
  std::ifstream file(*config / "user-dirs.dirs");
  std::optional<fs::path> found;
  // As when the file is read by a shell, the last assignment counts.
  for (std::string line; std::getline(file, line);) {
    if (auto entry = download_entry(line, home)) found = std::move(entry);
  }
  return found;
}

// Where copies for snap programs go, which cannot read our cache folder: the user's download
// folder when user-dirs.dirs names one, else the home folder.
std::expected<fs::path, std::string> download_folder() {
  std::optional<fs::path> home;
  if (const auto value = env("HOME"); value && !value->empty()) home = fs::path(*value);
  if (auto named = named_download_folder(home)) return *std::move(named);
  if (home) return *home;
  return std::unexpected("no home folder");
}

std::expected<fs::path, std::string> copy_for_snap(const fs::path& file) {
  auto folder = download_folder();
  if (!folder) return std::unexpected(folder.error());
  const fs::path target = *folder / "Tillerform Dira";
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path copy = target / file.filename();
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(ec.message());
  return copy;
}

bool is_snap_program(const fs::path& program) {
  auto it = program.begin();
  if (it == program.end() || *it != "/") return false;
  ++it;
  return it != program.end() && *it == "snap";
}

std::expected<Command, std::string> slicer_command(const fs::path& file,
                                                   const SlicerLaunch& launch) {
  if (const auto* app = std::get_if<SlicerLaunch::App>(&launch.form)) {
    return child_command("open").arg("-a").arg(app->name).arg(file.string());
  }
  if (const auto* flatpak = std::get_if<SlicerLaunch::Flatpak>(&launch.form)) {
    return child_command("flatpak")
        .arg("run")
        .arg("--file-forwarding")
        .arg(flatpak->id)
        .arg("@@")
        .arg(file.string())
        .arg("@@");
  }
  const fs::path& program = std::get<SlicerLaunch::Path>(launch.form).program;
  if (is_snap_program(program)) {
    auto copy = copy_for_snap(file);
    if (!copy) return std::unexpected(copy.error());
    return child_command(program.string()).arg(copy->string());
  }
  return child_command(program.string()).arg(file.string());
}

// The path's components with repeated and trailing separators, and "." after the first
// component, left out.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

bool SlicerLaunch::Path::operator==(const Path& other) const {
  return components(program) == components(other.program);
}

std::string_view display_name(Slicer slicer) {
  switch (slicer) {
    case Slicer::BambuStudio:
      return "Bambu Studio";
    case Slicer::Orcaslicer:
      return "OrcaSlicer";
    case Slicer::Prusaslicer:
      return "PrusaSlicer";
    case Slicer::Cura:
      return "UltiMaker Cura";
  }
  return "a slicer";
}

std::expected<void, std::string> SystemOpener::open_url(std::string_view url) {
  return open_with_system(url);
}

std::expected<void, std::string> SystemOpener::open_in_slicer(const fs::path& file,
                                                              const SlicerInstall& slicer) {
  const auto failed = [&slicer](std::string_view why) {
    return std::unexpected(fmt::format("couldn't open {}: {}", display_name(slicer.slicer), why));
  };
  auto command = slicer_command(file, slicer.launch);
  if (!command) return failed(command.error());
  auto child = command->spawn();
  if (!child) return failed(child.error());
  std::move(*child).wait_in_background();
  return {};
}

Command child_command(std::string program) {
  Command command(std::move(program));
  clean_child_env(command);
  return command;
}

void clean_child_env(Command& command) {
  const auto appdir = env("APPDIR");
  if (!appdir || !env("APPIMAGE")) return;
  std::string folder = text::decode_lossy(*appdir);
  while (folder.ends_with('/')) folder.pop_back();

  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view item(*entry);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(item.substr(0, eq));
    const std::string_view value = item.substr(eq + 1);
    if (name == "APPDIR" || name == "APPIMAGE" || name == "ARGV0" || name == "OWD") {
      command.remove_env(name);
      continue;
    }
    if (name == "GTK_THEME" && value.empty()) {
      command.remove_env(name);
      continue;
    }
    // An APPDIR of "/" (or empty) names no folder of its own; matching on it would strip every
    // absolute path from the child's environment.
    if (folder.empty()) continue;
    const std::string decoded = text::decode_lossy(value);
    if (decoded.find(folder) == std::string::npos) continue;
    if (auto kept = without_folder(decoded, folder)) {
      command.set_env(name, *std::move(kept));
    } else {
      command.remove_env(name);
    }
  }
}

bool under_wsl() {
  static const bool answer = probe_wsl();
  return answer;
}

std::string windows_form(std::string_view target, std::optional<std::string_view> distribution) {
  if (!text::is_valid(target) || !target.starts_with('/')) return std::string(target);
  constexpr std::string_view kMnt = "/mnt/";
  if (target.starts_with(kMnt) && target.size() > kMnt.size() && ascii_letter(target[5])) {
    const std::string_view rest = target.substr(kMnt.size() + 1);
    const std::string drive = fmt::format("{}:\\", ascii_upper(target[5]));
    if (rest.empty()) return drive;
    if (rest.starts_with('/')) return drive + with_backslashes(rest.substr(1));
  }
  if (distribution && text::is_valid(*distribution)) {
    return fmt::format("\\\\wsl$\\{}{}", *distribution, with_backslashes(target));
  }
  return std::string(target);
}

std::expected<void, std::string> open_with_system(std::string_view target) {
  return open_with_system(target, SystemOpenOptions{.under_wsl = under_wsl()});
}

std::expected<void, std::string> open_with_system(std::string_view target,
                                                  const SystemOpenOptions& options) {
  using Clock = std::chrono::steady_clock;
  std::string last_error;
  for (const Command& command : candidates(target, options.under_wsl)) {
    const auto started = Clock::now();
    auto child = command.spawn();
    if (!child) {
      last_error = child.error();
      continue;
    }
    const auto deadline = started + options.grace;
    while (true) {
      auto status = child->try_wait();
      if (!status) {
        last_error = status.error();
        break;
      }
      if (*status) {
        if ((*status)->success()) return {};
        last_error = fmt::format("{} exited with {}", command.program(), (*status)->text());
        break;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        // Still running: it has taken the target, and may run for as long as the opened
        // application does.
        std::move(*child).wait_in_background();
        return {};
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(kPollEvery, deadline - now));
    }
  }
  return std::unexpected(last_error);
}

}  // namespace dira::core
