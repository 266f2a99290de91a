// A throwaway home for an agent under test against the fake service, and helpers that wait for
// what the agent publishes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dira-core/src/agent.hpp"
#include "dira-core/src/lifecycle.hpp"
#include "platform/async/runtime.hpp"
#include "tests/core/doubles.hpp"
#include "tests/fakes/service.hpp"
#include "tests/platform/process/kit.hpp"

namespace dira::core::testing {

using namespace std::chrono_literals;
using dira::testing::eventually;
using dira::testing::read_file;
using dira::testing::TempDir;

// Sets an environment variable for the life of the object and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string profile_of(const std::string& url) {
  return profile_for(*platform::Url::parse(url));
}

// Every notification waiting in `notes`, oldest first; other news (a lag, the end) is skipped.
inline std::vector<Notification> drain(platform::BroadcastReceiver<Notification>& notes) {
  std::vector<Notification> out;
  while (auto got = notes.try_recv()) {
    if (auto* note = std::get_if<Notification>(&*got)) out.push_back(*note);
  }
  return out;
}

// Holds one answer of the service until the test lets it go.
struct Gate {
  std::promise<void> arrived;
  std::promise<void> go;
  std::shared_future<void> go_seen = go.get_future().share();

  fakes::Handler answer(int status, std::string body) {
    // The handler keeps a future of its own: the server's thread may still be leaving the wait
    // when the test, done, destroys the gate.
    return
        [this, go = go_seen, status, body](const fakes::CapturedRequest&, httplib::Response& res) {
          arrived.set_value();
          go.wait_for(fakes::kSafetyTimeout);
          res.status = status;
          res.set_content(body, "application/json");
        };
  }
  bool wait_arrived() {
    return arrived.get_future().wait_for(fakes::kSafetyTimeout) == std::future_status::ready;
  }
};

// One agent against one fake service, in a home of its own.
class AgentFixture : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv dira_home{"TILLERFORM_DIRA_HOME", home.path().string()};
  platform::Runtime rt;
  fakes::FakeService service;
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<Agent> agent;

  AgentOptions options() {
    AgentOptions o;
    o.server_url = service.base_url();
    o.version = "0.1.2";
    o.device_name = "Workshop PC";
    o.opener = opener;
    o.secrets = store;
    // One of the service's seconds lasts 10 ms here, so pairing intervals of 2 take 20 ms.
    o.timings.service_second = 10ms;
    // A linked agent searches the network at once; here it finds nothing and sends nothing.
    o.timings.discovery_pass = [](Duration) -> Task<Discovery> { co_return Discovery{}; };
    return o;
  }

  void make_agent() { make_agent(options()); }
  void make_agent(AgentOptions o) {
    auto made = create_agent(std::move(o));
    ASSERT_TRUE(made.has_value()) << made.error();
    agent = *made;
  }

  // Writes the home an earlier run left: the settings file and, for a linked agent, its token in
  // the store, which the service then accepts too.
  void seed_home(const Settings& settings, const std::optional<std::string>& token) {
    const auto profile = profile_of(service.base_url());
    if (token) {
      ASSERT_TRUE(store->set(profile + "/token", *token));
      service.issue_token(*token);
    }
    auto dirs = agent_dirs(profile);
    ASSERT_TRUE(dirs.has_value());
    std::filesystem::create_directories(dirs->config_dir);
    ASSERT_TRUE(save_settings(settings, dirs->config_dir / "config.json"));
  }

  void TearDown() override {
    if (agent) {
      stop_agent(agent);
      cancel_pairing_token();
      cancel_printer_tokens();
    }
  }

  void cancel_pairing_token() {
    if (auto t = agent->pairing_token.copy()) t->cancel();
  }
  // Printers added while no link is held have tokens of their own, which stopping the agent
  // leaves alone.
  void cancel_printer_tokens() {
    agent->printers.with([](auto& printers) {
      for (auto& [id, entry] : printers) entry.token.cancel();
    });
  }

  bool running(const std::string& job) {
    return agent->running_jobs.with([&](auto& jobs) { return jobs.contains(job); });
  }

  // Runs a function that must be called on the runtime.
  template <class F>
  void on_runtime(F f) {
    auto body = [&]() -> Task<> {
      f();
      co_return;
    };
    rt.block_on(body());
  }

  StateSnapshot snapshot() { return current_state(*agent); }
};

}  // namespace dira::core::testing
