// The user's home folder and its base folders, as the program's own folders and desktop entries
// find them.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

namespace dira::platform {

// HOME when it is set and not empty, else the folder of the user's account entry; none when
// neither names one.
inline std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

// A base folder of the XDG rules: the variable's value (XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME) when it is an absolute path, else `fallback` under `home`. A relative value is
// invalid by those rules and would name another folder from every working folder.
inline std::filesystem::path xdg_base_folder(const char* variable,
                                             const std::filesystem::path& home,
                                             const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && *value == '/') {
    return std::filesystem::path(value);
  }
  return home / fallback;
}

}  // namespace dira::platform
