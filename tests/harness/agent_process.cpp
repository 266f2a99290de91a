// The print agent in a process of its own, for tests and benchmarks that kill it at moments they
// choose and start it again on the same home: the real agent for the service at TILLERFORM_URL,
// its folders under TILLERFORM_DIRA_HOME, and the waits given as "name=milliseconds" arguments
// (see kTimings). It never searches the network and opens nothing on a desktop. SIGTERM or
// SIGINT stop it as the tray's Quit does.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "dira-core/src/agent.hpp"
#include "dira-core/src/lifecycle.hpp"
#include "platform/async/runtime.hpp"
#include "platform/log/filter.hpp"
#include "platform/log/log.hpp"

namespace {

using namespace dira;
using namespace dira::core;

class NoDesktop final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view) override {
    return std::unexpected("this agent runs without a desktop");
  }
  std::expected<void, std::string> open_in_slicer(const std::filesystem::path&,
                                                  const SlicerInstall&) override {
    return std::unexpected("this agent runs without a desktop");
  }
};

using Setter = std::function<void(AgentTimings&, Duration)>;

// The waits a caller may shorten; "reconnect" and "fetch_retry" set every step of theirs.
const std::pair<std::string_view, Setter> kTimings[] = {
    {"watch_every", [](AgentTimings& t, Duration d) { t.watch_every = d; }},
    {"watch_fresh_every", [](AgentTimings& t, Duration d) { t.watch_fresh_every = d; }},
    {"start_deadline", [](AgentTimings& t, Duration d) { t.start_deadline = d; }},
    {"status_limit", [](AgentTimings& t, Duration d) { t.status_limit = d; }},
    {"monitor_busy_every", [](AgentTimings& t, Duration d) { t.monitor_busy_every = d; }},
    {"monitor_idle_every", [](AgentTimings& t, Duration d) { t.monitor_idle_every = d; }},
    {"report_settle", [](AgentTimings& t, Duration d) { t.report_settle = d; }},
    {"report_busy_every", [](AgentTimings& t, Duration d) { t.report_busy_every = d; }},
    {"resume_look_every", [](AgentTimings& t, Duration d) { t.resume_look_every = d; }},
    {"resume_deadline", [](AgentTimings& t, Duration d) { t.resume_deadline = d; }},
    {"stream_quiet_limit", [](AgentTimings& t, Duration d) { t.stream_quiet_limit = d; }},
    {"service_call_limit", [](AgentTimings& t, Duration d) { t.service_call_limit = d; }},
    {"download_chunk_limit", [](AgentTimings& t, Duration d) { t.download_chunk_limit = d; }},
    {"reconnect", [](AgentTimings& t, Duration d) { t.reconnect_backoff.fill(d); }},
    {"fetch_retry", [](AgentTimings& t, Duration d) { t.fetch_retry_waits.fill(d); }},
};

bool set_timing(AgentTimings& timings, std::string_view argument) {
  const auto eq = argument.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = argument.substr(0, eq);
  const std::string_view value = argument.substr(eq + 1);
  long long ms = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (error != std::errc() || end != value.data() + value.size() || ms < 0) return false;
  for (const auto& [known, set] : kTimings) {
    if (known == name) {
      set(timings, std::chrono::milliseconds(ms));
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The signals are taken by the main thread alone, with sigwait; every thread started from
  // here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (auto installed = log::install(log::filter_from_env(std::getenv(log::kFilterVariable)), false);
      !installed) {
    std::fprintf(stderr, "couldn't install the logger: %s\n", installed.error().c_str());
    return 2;
  }

  AgentOptions options;
  const char* url = std::getenv("TILLERFORM_URL");
  options.server_url = url != nullptr ? url : "";
  options.version = "0.1.2";
  options.device_name = "Test computer";
  options.opener = std::make_shared<NoDesktop>();
  options.timings.discovery_pass = [](Duration) -> Task<Discovery> { co_return Discovery{}; };
  for (int i = 1; i < argc; ++i) {
    if (!set_timing(options.timings, argv[i])) {
      std::fprintf(stderr, "not a wait this agent knows: %s\n", argv[i]);
      return 2;
    }
  }

  auto agent = create_agent(std::move(options));
  if (!agent) {
    std::fprintf(stderr, "couldn't create the agent: %s\n", agent.error().c_str());
    return 1;
  }
  platform::Runtime runtime;
  runtime.block_on([](std::shared_ptr<Agent> started) -> Task<> {
    start_agent(started);
    co_return;
  }(*agent));

  int received = 0;
  sigwait(&stop_signals, &received);
  stop_agent(*agent);
  return 0;
}
