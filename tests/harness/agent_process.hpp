// For tests and benchmarks that run the print agent as a process of its own (agent_process.cpp)
// and kill it: a linked home for it to start from, and the process, started and killed at will.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "dira-core/src/agent.hpp"
#include "platform/url/url.hpp"

extern char** environ;

namespace dira::testing {

// The folder the agent keeps its files in (TILLERFORM_DIRA_HOME), for one service.
class AgentHome {
 public:
  AgentHome(std::filesystem::path root, std::string service_url)
      : root_(std::move(root)),
        service_url_(std::move(service_url)),
        profile_(core::profile_for(*platform::Url::parse(service_url_))) {}

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const std::string& service_url() const { return service_url_; }
  [[nodiscard]] std::filesystem::path config_dir() const { return root_ / "config" / profile_; }
  [[nodiscard]] std::filesystem::path config_json() const { return config_dir() / "config.json"; }

  // A computer linked to the account "Ada" with the bearer token `token`, and the API keys of
  // printers (by printer id) in its secrets file.
  void link(const std::string& token, const std::map<std::string, std::string>& api_keys = {}) {
    std::filesystem::create_directories(config_dir());
    (void)core::save_settings({.agent_id = "agent-1", .account = core::Account{"Ada"}},
                              config_json());
    nlohmann::json secrets = {{profile_ + "/token", token}};
    for (const auto& [printer, key] : api_keys) {
      secrets[profile_ + "/printer/" + printer] = nlohmann::json{{"apiKey", key}}.dump();
    }
    std::ofstream(config_dir() / "secrets.json", std::ios::trunc) << secrets.dump();
  }

  // What config.json holds now.
  [[nodiscard]] core::Settings settings() const { return core::load_settings(config_json()); }

 private:
  std::filesystem::path root_;
  std::string service_url_;
  std::string profile_;
};

// The agent process on `home`, with the waits given as "name=milliseconds". What it writes goes
// to `log` (appended to, so that one file tells a whole run across restarts).
class AgentProcess {
 public:
  AgentProcess(const std::filesystem::path& program, const AgentHome& home,
               std::vector<std::string> waits, const std::filesystem::path& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("TILLERFORM_")) continue;
      env.emplace_back(entry);
    }
    env.push_back("TILLERFORM_URL=" + home.service_url());
    env.push_back("TILLERFORM_DIRA_HOME=" + home.root().string());
    env.push_back("TILLERFORM_DIRA_SECRETS=file");
    env.push_back("TILLERFORM_DIRA_LOG=debug");
    std::vector<std::string> args{program.string()};
    args.insert(args.end(), waits.begin(), waits.end());

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The logger writes to standard output, and a failure to start to standard error.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~AgentProcess() { stop(); }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }

  // Ends it at once, as a crash or a power cut would: nothing of its own runs any more.
  void kill() { end(SIGKILL); }
  // Asks it to stop as the tray's Quit does.
  void stop() { end(SIGTERM); }

 private:
  void end(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
};

}  // namespace dira::testing
