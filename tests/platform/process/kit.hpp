// Helpers for tests that start child processes: small shell programs written into a scratch
// folder, a child held until the test lets it go, and a check that a child was reaped. The shared
// kit (scratch folder, environment, files, waiting) comes with it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/kit.hpp"

namespace dira::testing {

// A /bin/sh program; it may use only the shell's own commands and absolute paths, as tests
// often give it a PATH without the system's folders.
inline void write_script(const std::filesystem::path& path, const std::string& body,
                         std::filesystem::perms perms = std::filesystem::perms(0755)) {
  write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, perms);
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "NAME=value" entries as a map.
inline std::map<std::string, std::string> env_map(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> map;
  for (const std::string& entry : entries) {
    const auto eq = entry.find('=');
    map[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return map;
}

// A child that stays running until the test releases it: its script writes its process id to
// <dir>/pid and then waits on the fifo <dir>/release.
class Hold {
 public:
  explicit Hold(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    ::mkfifo((dir_ / "release").c_str(), 0600);
  }
  // The shell lines that write the process id and then block until `release`.
  [[nodiscard]] std::string body() const {
    return "echo $$ > '" + (dir_ / "pid").string() + "'\nread line < '" +
           (dir_ / "release").string() + "'\n";
  }
  // The held child's process id, once it has written it.
  [[nodiscard]] std::optional<pid_t> pid() const {
    std::optional<pid_t> found;
    eventually([&] {
      const std::string text = read_file(dir_ / "pid");
      if (text.empty() || text.back() != '\n') return false;
      found = static_cast<pid_t>(std::stol(text));
      return true;
    });
    return found;
  }
  // Lets the child end.
  [[nodiscard]] bool release() const {
    int fd = -1;
    eventually([&] {
      fd = ::open((dir_ / "release").c_str(), O_WRONLY | O_NONBLOCK);
      return fd >= 0;
    });
    if (fd < 0) return false;
    const bool written = ::write(fd, "\n", 1) == 1;
    ::close(fd);
    return written;
  }

 private:
  std::filesystem::path dir_;
};

// Whether the process is gone entirely: not running and not left as a zombie.
inline bool reaped(pid_t pid) {
  return eventually([pid] {
    // A process that goes away while its entry is looked at makes procfs answer "No such
    // process" rather than "not found"; both mean it is gone.
    std::error_code gone;
    return !std::filesystem::exists("/proc/" + std::to_string(pid) + "/stat", gone);
  });
}

}  // namespace dira::testing
