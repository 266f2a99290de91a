#include "dira-core/src/local_apps.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "dira-core/src/snapshot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/process/executable.hpp"
#include "platform/text/utf8.hpp"

namespace dira::core {

namespace fs = std::filesystem;

namespace {

struct SlicerSearch {
  Slicer slicer;
  std::array<std::string_view, 2> programs;
  std::string_view flatpak_id;
};

// In the order the slicers are listed in the agent's record.
constexpr std::array<SlicerSearch, 4> kSearches{{
    {Slicer::BambuStudio, {"bambu-studio", "BambuStudio"}, "com.bambulab.BambuStudio"},
    {Slicer::Orcaslicer, {"orca-slicer", "OrcaSlicer"}, "io.github.softfever.OrcaSlicer"},
    {Slicer::Prusaslicer, {"prusa-slicer", "PrusaSlicer"}, "com.prusa3d.PrusaSlicer"},
    {Slicer::Cura, {"cura", "UltiMaker-Cura"}, "com.ultimaker.cura"},
}};

// Under the home folder, in the order they are searched.
constexpr std::array<std::string_view, 4> kAppImageFolders{"Applications", "AppImages",
                                                           ".local/bin", "Downloads"};

const SlicerSearch& search_for(Slicer slicer) {
  return *std::ranges::find(kSearches, slicer, &SlicerSearch::slicer);
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The desktop names a handler for Bambu Connect's link scheme only once the application is
// installed, so the default handler stands for the application.
bool bambu_connect_installed() {
  const auto done = child_command("xdg-mime")
                        .arg("query")
                        .arg("default")
                        .arg("x-scheme-handler/bambu-connect")
                        .output();
  if (!done || !done->status.success()) return false;
  return !std::ranges::all_of(done->out, is_ascii_space);
}

// The system root first, then the user's, as the flatpak tool itself finds them.
std::vector<fs::path> flatpak_roots() {
  std::vector<fs::path> roots;
  roots.emplace_back(env("FLATPAK_SYSTEM_DIR").value_or("/var/lib/flatpak"));
  if (auto user = env("FLATPAK_USER_DIR")) {
    roots.emplace_back(*user);
  } else if (auto data = env("XDG_DATA_HOME")) {
    roots.push_back(fs::path(*data) / "flatpak");
  } else if (auto home = env("HOME")) {
    roots.push_back(fs::path(*home) / ".local/share/flatpak");
  }
  return roots;
}

bool flatpak_installed(std::string_view id) {
  for (const fs::path& root : flatpak_roots()) {
    const fs::path current = root / "app" / id / "current";
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) return true;
  }
  return false;
}

bool is_appimage_name(const std::string& name) {
  return lower_case(platform::text::decode_lossy(name)).ends_with(".appimage");
}

// The newest AppImage of the slicer; a file whose time cannot be read loses to any whose time
// can, and of two with the same time the one met later wins.
std::optional<fs::path> newest_appimage(Slicer slicer) {
  const auto home = env("HOME");
  if (!home) return std::nullopt;
  constexpr auto kExecute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

  std::optional<fs::path> best;
  std::optional<fs::file_time_type> best_time;
  for (std::string_view folder_name : kAppImageFolders) {
    const fs::path folder = fs::path(*home) / folder_name;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      const fs::path path = it->path();
      // Names first: the status is read only of entries that already matched.
      const std::string name = path.filename().string();
      if (!is_appimage_name(name) || appimage_slicer(name) != slicer) continue;
      std::error_code unreadable;
      // Links are passed over rather than followed: only a file that is itself in the folder
      // counts.
      const fs::file_status status = fs::symlink_status(path, unreadable);
      if (unreadable || status.type() != fs::file_type::regular) continue;
      if ((status.permissions() & kExecute) == fs::perms::none) continue;
      std::optional<fs::file_time_type> time = fs::last_write_time(path, unreadable);
      if (unreadable) time.reset();
      const bool wins = !best || (time ? !best_time || *time >= *best_time : !best_time);
      if (!wins) continue;
      best = path;
      best_time = time;
    }
  }
  return best;
}

}  // namespace

std::string normalised_app_name(std::string_view file_name) {
  // Bytes of a multi-byte character or of an invalid sequence are all outside ASCII, so leaving
  // out every byte that is not an ASCII letter or digit gives the same as decoding first.
  std::string out;
  for (const char c : file_name) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<Slicer> appimage_slicer(std::string_view file_name) {
  const std::string name = normalised_app_name(file_name);
  if (name.starts_with("bambustudio")) return Slicer::BambuStudio;
  if (name.starts_with("orcaslicer")) return Slicer::Orcaslicer;
  if (name.starts_with("prusaslicer")) return Slicer::Prusaslicer;
  if (name.starts_with("ultimakercura") || name.starts_with("cura")) return Slicer::Cura;
  return std::nullopt;
}

std::optional<SlicerLaunch> find_slicer(Slicer slicer) {
  const SlicerSearch& search = search_for(slicer);
  for (std::string_view program : search.programs) {
    if (auto path = platform::process::find_executable(program)) {
      return SlicerLaunch{SlicerLaunch::Path{std::move(*path)}};
    }
  }
  if (flatpak_installed(search.flatpak_id)) {
    return SlicerLaunch{SlicerLaunch::Flatpak{std::string(search.flatpak_id)}};
  }
  if (auto path = newest_appimage(slicer))
    return SlicerLaunch{SlicerLaunch::Path{std::move(*path)}};
  return std::nullopt;
}

void refresh_local_apps(Agent& agent) {
  LocalApps found;
  found.bambu_connect = bambu_connect_installed();
  for (const SlicerSearch& search : kSearches) {
    if (auto launch = find_slicer(search.slicer)) {
      found.slicers.push_back(SlicerInstall{.slicer = search.slicer, .launch = std::move(*launch)});
    }
  }

  // The search ran without the lock; it is taken only to compare, and again to replace.
  const bool same =
      agent.local_apps.with([&](const LocalApps& current) { return current == found; });
  if (same) return;
  agent.local_apps.with([&](LocalApps& current) { current = std::move(found); });
  publish_state(agent);
  agent.report_wakeup.notify();
}

Task<> local_apps_loop(std::shared_ptr<Agent> agent) {
  while (true) {
    const bool elapsed =
        co_await agent->timings.sleep(agent->timings.local_apps_every, agent->root_token);
    if (!elapsed) co_return;
    // The detection waits for xdg-mime and reads folders, which must not hold up a runtime thread.
    co_await platform::run_blocking([&agent] { refresh_local_apps(*agent); });
  }
}

}  // namespace dira::core
