#include "platform/process/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/io/fd.hpp"
#include "platform/log/log.hpp"

extern "C" char** environ;

namespace dira::platform::process {

namespace {

constexpr std::string_view kTarget = "dira_platform::process";
// What execvp searches when the child has no PATH at all.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

std::string os_error(int err) {
  return std::error_code(err, std::generic_category()).message();
}

std::string_view name_of(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    // The child starts with no blocked signals and with SIGPIPE at its default: this process
    // may block signals on its threads or ignore SIGPIPE for its sockets, and neither should be
    // passed on to programs that expect a fresh start.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &pipe);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

// Whether execvp would go on with the next folder of PATH after this error.
bool try_next_folder(int err) {
  return err == ENOENT || err == ENOTDIR || err == ESTALE || err == ENODEV || err == ETIMEDOUT ||
         err == EACCES;
}

// Starts the command with the given stream set-up. The program is looked up in the child's own
// PATH (posix_spawnp would use this process's PATH instead), with execvp's rules: an empty
// entry is the working folder, and a folder where the file exists but may not be run is passed
// over, its EACCES reported only when no later folder has the program.
std::expected<pid_t, int> start(const Command& command, FileActions& actions) {
  const std::string& program = command.program();
  if (program.empty()) return std::unexpected(ENOENT);
  // A NUL byte would silently cut an argument short, and so change what the child is asked to
  // do; such a command is refused instead.
  if (!command.is_representable()) return std::unexpected(EINVAL);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : command.args()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const std::vector<std::string> env = command.environment();
  std::vector<char*> envp;
  std::string_view search = kDefaultPath;
  for (const std::string& entry : env) {
    envp.push_back(const_cast<char*>(entry.c_str()));
    if (name_of(entry) == "PATH") search = std::string_view(entry).substr(5);
  }
  envp.push_back(nullptr);

  const SpawnAttributes attributes;
  const auto spawn_at = [&](const std::string& path) -> std::expected<pid_t, int> {
    pid_t pid = -1;
    const int rc =
        posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0) return std::unexpected(rc);
    return pid;
  };

  if (program.find('/') != std::string::npos) return spawn_at(program);

  bool denied = false;
  std::string_view rest = search;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    const std::string path = folder.empty() ? program : fmt::format("{}/{}", folder, program);
    const auto pid = spawn_at(path);
    if (pid || !try_next_folder(pid.error())) return pid;
    if (pid.error() == EACCES) denied = true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(denied ? EACCES : ENOENT);
}

void add_null(FileActions& actions, int fd, int flags) {
  posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", flags, 0);
}

// Reads both pipes to their ends, together, so that a child filling one never stalls on it.
void drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
  std::array<char, 4096> buffer{};
  while (out.get() >= 0 || err.get() >= 0) {
    std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out : err;
      std::string& text = i == 0 ? out_text : err_text;
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.close();
      }
    }
  }
}

}  // namespace

bool ExitStatus::success() const {
  return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0;
}

std::optional<int> ExitStatus::code() const {
  if (!WIFEXITED(raw_)) return std::nullopt;
  return WEXITSTATUS(raw_);
}

std::optional<int> ExitStatus::signal() const {
  if (!WIFSIGNALED(raw_)) return std::nullopt;
  return WTERMSIG(raw_);
}

std::string ExitStatus::text() const {
  if (WIFEXITED(raw_)) return fmt::format("exit status: {}", WEXITSTATUS(raw_));
  if (WIFSIGNALED(raw_)) {
    const int number = WTERMSIG(raw_);
    const char* abbrev = sigabbrev_np(number);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", number, abbrev)
                              : fmt::format("signal: {}", number);
    if (WCOREDUMP(raw_)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {} {:#x}", raw_, raw_);
}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::set_env(std::string name, std::string value) {
  env_changes_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::remove_env(std::string name) {
  env_changes_.emplace_back(std::move(name), std::nullopt);
  return *this;
}

bool Command::is_representable() const {
  const auto clean = [](std::string_view text) {
    return text.find('\0') == std::string_view::npos;
  };
  if (!clean(program_)) return false;
  for (const std::string& a : args_) {
    if (!clean(a)) return false;
  }
  for (const auto& [name, value] : env_changes_) {
    if (name.empty() || !clean(name) || name.find('=') != std::string::npos) return false;
    if (value && !clean(*value)) return false;
  }
  return true;
}

std::vector<std::string> Command::environment() const {
  const auto change_of = [this](std::string_view name) -> const std::optional<std::string>* {
    for (auto it = env_changes_.rbegin(); it != env_changes_.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  };

  std::vector<std::string> env;
  std::vector<std::string_view> seen;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    if (text.find('=') == std::string_view::npos) continue;
    const std::string_view name = name_of(text);
    seen.push_back(name);
    const auto* change = change_of(name);
    if (!change) {
      env.emplace_back(text);
    } else if (change->has_value()) {
      env.push_back(fmt::format("{}={}", name, **change));
    }
  }
  // Variables the command adds go after the inherited ones, each once, with its last value.
  for (const auto& [name, value] : env_changes_) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    const auto* last = change_of(name);
    if (last->has_value()) env.push_back(fmt::format("{}={}", name, **last));
  }
  return env;
}

std::expected<Child, std::string> Command::spawn() const {
  FileActions actions;
  add_null(actions, STDIN_FILENO, O_RDONLY);
  add_null(actions, STDOUT_FILENO, O_WRONLY);
  add_null(actions, STDERR_FILENO, O_WRONLY);
  const auto pid = start(*this, actions);
  if (!pid) return std::unexpected(os_error(pid.error()));
  return Child(*pid);
}

std::expected<Output, std::string> Command::output() const {
  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  // Close-on-exec, so that no other child started meanwhile keeps a write end open and the
  // reads below see their end when this child ends.
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  FileActions actions;
  add_null(actions, STDIN_FILENO, O_RDONLY);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
  const auto pid = start(*this, actions);
  if (!pid) return std::unexpected(os_error(pid.error()));
  Child child(*pid);
  out_write.close();
  err_write.close();

  Output result{.status = ExitStatus(0), .out = {}, .err = {}};
  drain(out_read, err_read, result.out, result.err);
  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ >= 0) std::move(*this).wait_in_background();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Child::~Child() {
  if (pid_ >= 0) std::move(*this).wait_in_background();
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (pid_ < 0) return std::unexpected(os_error(ECHILD));
  int raw = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid_, &raw, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(os_error(errno));
  if (got == 0) return std::optional<ExitStatus>();
  pid_ = -1;
  return std::optional<ExitStatus>(ExitStatus(raw));
}

std::expected<ExitStatus, std::string> Child::wait() {
  if (pid_ < 0) return std::unexpected(os_error(ECHILD));
  int raw = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(os_error(errno));
  pid_ = -1;
  return ExitStatus(raw);
}

void Child::wait_in_background() && {
  const pid_t pid = std::exchange(pid_, -1);
  if (pid < 0) return;
  try {
    std::thread([pid] {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(kTarget, "couldn't wait for process {}: {}", pid, e.what());
  }
}

}  // namespace dira::platform::process
