// Making the program's folders under the user's base folders (configuration, cache, data), which
// only the user may enter.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace dira::platform {

// Makes `folder` and every missing folder above it with mode 0700, as the XDG base-directory
// rules ask of folders that a program creates there (the umask can only take more away).
// Folders that exist already keep their mode. An error names the first folder that could not be
// made, or a file standing where a folder should be.
inline std::error_code create_private_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path at = folder.lexically_normal(); !at.empty(); at = at.parent_path()) {
    if (at.filename().empty()) at = at.parent_path();  // a trailing '/'
    const auto status = std::filesystem::status(at, ec);
    if (std::filesystem::is_directory(status)) break;
    if (std::filesystem::exists(status)) return std::make_error_code(std::errc::not_a_directory);
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may make the same folder at the same moment; that one counts.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return {errno, std::generic_category()};
    }
  }
  if (!std::filesystem::is_directory(folder, ec)) {
    return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

}  // namespace dira::platform
