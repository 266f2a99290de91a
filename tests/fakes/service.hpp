// A fake Tillerform service on loopback: pairing answered on the test's command, bearer tokens it
// issued and can revoke, printer and job lists, a test-driven events stream, and forced faults.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/bodies.hpp"
#include "tests/fakes/request.hpp"
#include "tests/fakes/server.hpp"

namespace dira::fakes {

// The service's calls, for forcing answers and for picking their requests out of the capture.
enum class Endpoint { kPair, kPoll, kEvents, kPrinters, kJobs, kJob, kReport, kUnlink };

// What POST /api/dira/pair answers. Every pairing it hands out stays valid for polling.
struct PairAnswer {
  std::string code = "WXYZ-2345";
  std::string pair_id = "pair-1";
  std::string poll_secret = "poll-secret-1";
  // Absent: the service's own page, base_url() + "/dira/link?code=" + code.
  std::optional<std::string> verification_url{};
  std::uint64_t expires_in = 600;
  // Absent: the member is left out of the answer.
  std::optional<std::uint64_t> interval{};
};

// What an "approved" poll carries. The token becomes one the service accepts.
struct Approval {
  std::string agent_id = "agent-1";
  std::string token = "token-1";
  std::string account_name = "Ada Lovelace";
};

// One entry of GET /api/dira/jobs.
struct JobListing {
  std::string id{};
  std::string status = "queued";
};

// Formats one server-sent event: an "event:" line when `name` is not empty, one "data:" line per
// line of `data` (none when it is empty), and the blank line that ends the event.
[[nodiscard]] std::string sse_event(std::string_view name, std::string_view data);

class FakeService {
 public:
  // Serves at once, on `port` or, for 0, on a port the system chooses.
  explicit FakeService(int port = 0);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  [[nodiscard]] std::string base_url() const { return server_.base_url(); }
  // The underlying server: every request captured, and raw routes that win over the service's.
  [[nodiscard]] FakeServer& server() { return server_; }
  // Cuts every connection, held polls and events streams included; the state stays.
  void stop();
  std::expected<void, std::string> start_again();

  // Requests the service got for one call, in arrival order; the wait is the kit's safety net.
  [[nodiscard]] std::vector<CapturedRequest> requests_to(Endpoint endpoint) const;
  [[nodiscard]] std::size_t count(Endpoint endpoint) const;
  bool wait_for(Endpoint endpoint, std::size_t count,
                std::chrono::milliseconds safety_timeout = kSafetyTimeout) const;

  // Pairing. The answer applies to the pairing requests that come after the call.
  void set_pair_answer(PairAnswer answer);
  // How polls of a known pairing are answered from now on; "pending" until told otherwise.
  void answer_polls_pending();
  void approve(Approval approval = {});
  void deny();
  void expire();
  // Any other answer to a valid poll: a status, a body that is not JSON, an incomplete approval.
  void answer_polls(Handler handler);
  // Valid polls that arrive from now on wait, unanswered, until `release_polls` (or the stop).
  // What they answer is decided at their release, by the poll answer set by then.
  void hold_polls();
  void release_polls();
  // True once `count` polls are waiting on the hold at the same time.
  bool wait_held_polls(std::size_t count,
                       std::chrono::milliseconds safety_timeout = kSafetyTimeout) const;

  // Bearer tokens: the service accepts those it issued (an approval issues its own) until they
  // are revoked or unlinked.
  void issue_token(const std::string& token);
  void revoke_token(const std::string& token);
  [[nodiscard]] bool knows_token(const std::string& token) const;

  // The lists the protected calls answer with; both start empty.
  void set_printers(const std::vector<nlohmann::json>& printers);
  // Printers as raw JSON texts, for records no JSON library would write.
  void set_printers_raw(std::vector<std::string> printers);
  void set_jobs(const std::vector<JobListing>& jobs);
  // GET /api/dira/jobs/{id}: a job record, or any answer; unknown ids get 404.
  void set_job(const std::string& id, const nlohmann::json& job);
  void answer_job(const std::string& id, Handler handler);
  void remove_job(const std::string& id);

  // The events stream of each accepted GET /api/dira/events, for the test to feed.
  [[nodiscard]] StreamRoute& events() { return events_; }

  // Replaces the service's own answer to a call, after the token check (POST /api/dira/report
  // answers {"ok":true} until then). A null handler gives the service's answer back.
  void handle(Endpoint endpoint, Handler handler);
  // Answers a call this way, token check included, until `unforce`. Answers forced once come
  // first, one request each, in the order given.
  void force(Endpoint endpoint, Handler handler);
  void force_once(Endpoint endpoint, Handler handler);
  void unforce(Endpoint endpoint);

 private:
  static constexpr std::size_t kEndpoints = 8;
  struct Slot {
    Handler forced{};
    std::deque<Handler> forced_once{};
    Handler custom{};
  };
  enum class PollMode { kPending, kApproved, kDenied, kExpired, kCustom };

  void route(Endpoint endpoint, Handler builtin, bool protected_call);
  void serve(Endpoint endpoint, const Handler& builtin, bool protected_call,
             const CapturedRequest& request, httplib::Response& res);
  [[nodiscard]] std::optional<std::string> bearer_token(const CapturedRequest& request) const;
  void answer_pair(const CapturedRequest& request, httplib::Response& res);
  void answer_poll(const CapturedRequest& request, httplib::Response& res);
  void answer_unlink(const CapturedRequest& request, httplib::Response& res);
  void answer_printers(httplib::Response& res) const;
  void answer_jobs(httplib::Response& res) const;
  void answer_job_fetch(const CapturedRequest& request, httplib::Response& res) const;
  void cut_held_polls();

  mutable std::mutex mutex_;
  std::array<Slot, kEndpoints> slots_{};
  PairAnswer pair_answer_{};
  std::map<std::string, std::string> pairings_{};  // pairId to pollSecret.
  PollMode poll_mode_ = PollMode::kPending;
  Approval approval_{};
  Handler poll_handler_{};
  std::set<std::string> tokens_{};
  std::vector<std::string> printers_{};  // Each one JSON text.
  std::vector<JobListing> jobs_{};
  std::map<std::string, Handler> job_answers_{};

  // The hold: a poll waits while `holding_` is set and its release generation has not passed.
  mutable std::condition_variable holds_changed_;
  bool holding_ = false;
  std::uint64_t release_generation_ = 0;
  bool cut_holds_ = false;
  std::size_t held_ = 0;

  StreamRoute events_{};
  // Last, so that it stops, and its handlers end, before the state above goes away.
  FakeServer server_;
};

}  // namespace dira::fakes
