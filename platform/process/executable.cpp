/*
 * Resolves a bare program name by testing one candidate path per absolute PATH entry, asking the
 * file system afresh on each call.
 */
#include "platform/process/executable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace dira::platform::process {

std::optional<std::filesystem::path> find_executable(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const char* search = std::getenv("PATH");
  if (search == nullptr) return std::nullopt;

  std::string_view rest = search;
  while (true) {
    const std::size_t colon = rest.find(':');
    // Without a further colon, npos as the length takes all that remains.
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      struct stat st {};
      // The effective ids decide, as they do when the program is started.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
        return candidate;
      }
    }
    // The end is checked only after the entry has been tried, so in "/a:/b" the colon-less "/b" is
    // still searched.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace dira::platform::process
