// The local development service of the demo: the Tillerform service API on loopback with a
// verification page that links on a click, a console that sends prints, and a simulated printer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/moonraker.hpp"
#include "tests/fakes/service.hpp"

namespace dira::tools {

class DevService {
 public:
  // Serves the service on `port` (0: one the system chooses) and the printer on a port of its
  // own, both on 127.0.0.1.
  explicit DevService(int port = 0);
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  [[nodiscard]] bool running();
  [[nodiscard]] std::string base_url() const { return service_.base_url(); }
  [[nodiscard]] std::string printer_url() const { return printer_.base_url(); }

  // What the console's buttons do, also callable directly.
  std::string send_print();
  void cancel(const std::string& job_id);
  // The status the agent last reported for a job this service sent ("queued" before any).
  [[nodiscard]] std::string job_status(const std::string& job_id) const;

 private:
  enum class PairStatus { kPending, kApproved, kDenied };
  struct Pairing {
    std::string code{};
    std::string poll_secret{};
    std::string device{};
    std::chrono::steady_clock::time_point expires{};
    PairStatus status = PairStatus::kPending;
  };
  struct DemoJob {
    std::string id{};
    std::string status = "queued";
    std::string detail{};
  };

  void answer_pair(const fakes::CapturedRequest& request, httplib::Response& res);
  void answer_poll(const fakes::CapturedRequest& request, httplib::Response& res);
  void answer_events(const fakes::CapturedRequest& request, httplib::Response& res);
  void answer_report(const fakes::CapturedRequest& request, httplib::Response& res);
  void show_link(const fakes::CapturedRequest& request, httplib::Response& res);
  void decide_link(const fakes::CapturedRequest& request, httplib::Response& res);
  void show_console(httplib::Response& res);
  // The pairings under `code` still waiting for a decision; the caller holds the lock.
  [[nodiscard]] std::vector<Pairing*> pending_with_code(const std::string& code);
  void broadcast(const std::string& event);
  void publish_jobs();
  void tick();

  [[nodiscard]] nlohmann::json printer_config() const;

  mutable std::mutex mutex_;
  std::map<std::string, Pairing> pairings_{};    // By pairId.
  std::map<std::string, std::string> agents_{};  // Token to agent id.
  std::vector<DemoJob> jobs_{};
  std::vector<std::shared_ptr<fakes::ResponseStream>> streams_{};
  std::map<std::string, std::string> logged_{};  // What the log last said of each.
  std::uint64_t next_id_ = 1;

  fakes::FakeMoonraker printer_;
  fakes::FakeService service_;

  std::atomic<bool> stopping_{false};
  std::thread ticker_;
};

}  // namespace dira::tools
