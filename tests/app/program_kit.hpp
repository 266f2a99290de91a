// For tests of the program as a whole: a throwaway profile against the fake service, with a
// fake opener, and what a person sees of the window.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "dira-core/src/agent.hpp"
#include "platform/process/process.hpp"
#include "platform/url/url.hpp"
#include "tests/platform/process/kit.hpp"

namespace dira::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dira::testing::eventually;
using dira::testing::read_file;
using dira::testing::ScopedEnv;
using dira::testing::TempDir;
using dira::testing::write_file;
using dira::testing::write_script;

// "IsViewable", "IsUnMapped" or "" when the window does not exist (yet).
inline std::string window_map_state() {
  const auto listed =
      platform::process::Command("xwininfo").arg("-name").arg("Tillerform Dira").output();
  const std::string info = listed ? listed->out : "";
  auto at = info.find("Map State: ");
  if (at == std::string::npos) return "";
  auto end = info.find('\n', at);
  return info.substr(at + 11, end - at - 11);
}

// A throwaway profile with a fake opener: `xdg-open` writes what it was asked to open.
class Profile {
 public:
  Profile() {
    write_script(root() / "bin" / "xdg-open",
                 "printf '%s\\n' \"$1\" >> \"" + (root() / "opened").string() + "\"\n");
  }

  [[nodiscard]] const fs::path& root() const { return root_.path(); }
  [[nodiscard]] std::string opened() const { return read_file(root() / "opened"); }

  // The agent's environment for a service at `base_url`.
  void apply(const std::string& base_url) {
    env_.set("TILLERFORM_URL", base_url);
    env_.set("TILLERFORM_DIRA_HOME", (root() / "dira").string());
    env_.set("TILLERFORM_DIRA_SECRETS", "file");
    // The program's own requests beyond the service (the update feed) go to a closed loopback
    // port, so that no test ever reaches out of this machine, however slow it runs.
    env_.set("https_proxy", "http://127.0.0.1:9");
    env_.set("HTTPS_PROXY", "http://127.0.0.1:9");
    env_.set("no_proxy", "127.0.0.1,localhost,::1");
    env_.set("NO_PROXY", "127.0.0.1,localhost,::1");
    env_.set("PATH", (root() / "bin").string() + ":" + std::getenv("PATH"));
  }

  // A computer linked to the account "Ada" with the bearer token `token`.
  void link(const std::string& base_url, const std::string& token) const {
    const fs::path config = config_json(base_url);
    write_file(config, R"({"agentId":"agent-1","account":{"name":"Ada"},"watchedJobs":[]})");
    const auto profile = core::profile_for(*platform::Url::parse(base_url));
    write_file(config.parent_path() / "secrets.json",
               "{\"" + profile + "/token\":\"" + token + "\"}");
  }

  [[nodiscard]] fs::path config_json(const std::string& base_url) const {
    return root() / "dira" / "config" / core::profile_for(*platform::Url::parse(base_url)) /
           "config.json";
  }

 private:
  TempDir root_;
  ScopedEnv env_;
};

}  // namespace dira::app::testing
