// The service side of the soak: the fake Tillerform service with jobs that stand where the
// agent's accepted reports put them, an events stream that announces and cancels them, and the
// faults of a service under load (failing and stalling calls, a report outage, dropped streams).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tests/fakes/bodies.hpp"
#include "tests/fakes/service.hpp"

namespace dira::bench {

// One job as the service keeps it.
struct SoakJob {
  std::string id{};
  std::string printer_id{};
  std::string file{};
  // Where the service has it: its last accepted report's status ("queued" before any).
  std::string status = "queued";
  // Every outcome the service accepted for it, in order; exactly one is right.
  std::vector<std::string> outcomes{};
  // The error texts that came with them.
  std::vector<std::string> errors{};
  // The progress of every accepted printing report, in order.
  std::vector<double> progress{};
  bool cancel_asked = false;
};

struct ServiceFaults {
  // Shares of the calls that fail at once (503) and that stall past the agent's limit first.
  double failing = 0.05;
  double stalling = 0.02;
  std::chrono::milliseconds stall{4000};
};

class SoakService {
 public:
  SoakService(std::uint64_t seed, ServiceFaults faults);
  SoakService(const SoakService&) = delete;
  SoakService& operator=(const SoakService&) = delete;

  [[nodiscard]] std::string base_url() const { return service_.base_url(); }
  void issue_token(const std::string& token) { service_.issue_token(token); }
  void set_printers(std::vector<nlohmann::json> printers);

  // A new job for `printer`, listed at once and announced on the events stream.
  void add_job(SoakJob job, const nlohmann::json& printer, const std::string& file_url);
  // Cancels the job, as a user on the web site does.
  void cancel(const std::string& id);

  void set_faults(bool on);
  // While down, every report is refused; nothing it carried counts.
  void set_reports_down(bool down);
  // Ends every open events stream, as a proxy that drops idle connections does.
  void drop_streams();

  [[nodiscard]] std::map<std::string, SoakJob> jobs() const;

 private:
  // Answers a share of the calls with a failure, some of them only after a stall; true then.
  bool fault(httplib::Response& res);
  void announce(const std::string& event);
  [[nodiscard]] nlohmann::json record(const SoakJob& job) const;  // under mutex_
  void answer_report(const fakes::CapturedRequest& request, httplib::Response& res);

  mutable std::mutex mutex_;
  std::mt19937_64 random_;
  ServiceFaults faults_;
  bool faulty_ = false;
  bool reports_down_ = false;
  std::string printers_{};
  std::map<std::string, SoakJob> jobs_{};
  std::map<std::string, std::pair<nlohmann::json, std::string>> placed_{};  // printer, file url
  std::vector<std::shared_ptr<fakes::ResponseStream>> streams_{};
  // Last, so that its handlers end before the state above goes away.
  fakes::FakeService service_;
};

}  // namespace dira::bench
