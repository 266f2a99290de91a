// Helpers for tests that start child processes: a scratch folder, small shell programs written
// into it, environment changes undone at the end of a test, and a check that a child was reaped.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dira::testing {

// How long a test waits for a child to do its part before giving up; far beyond what any run
// needs, it only keeps a broken test from hanging.
inline constexpr std::chrono::seconds kSafetyLimit{30};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dira-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets and unsets variables of this process; every one touched gets its old value back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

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

// Runs `step` until it gives true, for at most the safety limit.
template <class Step>
bool eventually(Step step) {
  const auto until = std::chrono::steady_clock::now() + kSafetyLimit;
  while (!step()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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
