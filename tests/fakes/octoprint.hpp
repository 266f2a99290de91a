// A fake OctoPrint on loopback: the job, upload and version calls behind its API keys, and the
// AppKeys plugin with its request, poll and probe, answering as a real OctoPrint server does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/prints.hpp"
#include "tests/fakes/request.hpp"
#include "tests/fakes/server.hpp"

namespace dira::fakes {

// The server's calls, for picking their requests out of the capture.
enum class OctoEndpoint {
  kVersion,     // GET /api/version
  kJob,         // GET /api/job
  kJobCommand,  // POST /api/job
  kUpload,      // POST /api/files/local
  kProbe,       // GET /plugin/appkeys/probe
  kKeyRequest,  // POST /plugin/appkeys/request
  kKeyPoll,     // GET /plugin/appkeys/request/{app_token}
};

// What GET /api/job reports. Absent values are sent as null, as OctoPrint does.
struct OctoJob {
  // One of OctoPrint's state texts: "Operational", "Printing", "Pausing", "Paused",
  // "Cancelling", "Error", "Offline", "Offline after error", "Connecting", "Starting",
  // "Finishing" and the like.
  std::string state = "Operational";
  std::optional<std::string> file_name{};
  std::optional<double> completion{};
  std::optional<std::int64_t> print_time_left{};
};

class FakeOctoPrint {
 public:
  // Serves at once, on `port` or, for 0, on a port the system chooses. No API key is accepted
  // until `accept_key` or a granted application key.
  explicit FakeOctoPrint(int port = 0);
  ~FakeOctoPrint();
  FakeOctoPrint(const FakeOctoPrint&) = delete;
  FakeOctoPrint& operator=(const FakeOctoPrint&) = delete;

  [[nodiscard]] std::string base_url() const { return server_.base_url(); }
  // Every request captured; routes added here win over the fake's own answers.
  [[nodiscard]] FakeServer& server() { return server_; }

  [[nodiscard]] std::vector<CapturedRequest> requests_to(OctoEndpoint endpoint) const;
  [[nodiscard]] std::size_t count(OctoEndpoint endpoint) const;
  bool wait_for(OctoEndpoint endpoint, std::size_t count,
                std::chrono::milliseconds safety_timeout = kSafetyTimeout) const;

  // API keys: a request of the API without an accepted "X-Api-Key" gets 403.
  void accept_key(const std::string& key);

  // The job. An upload with "print" starts printing the file only from "Operational", and is
  // refused with 409 by an OctoPrint that is not operational (offline, in error, connecting).
  // A cancel of a print in progress, through the API or on OctoPrint's own page, shows
  // "Cancelling" for a moment and then "Operational" with the file still chosen and no
  // completion, as OctoPrint does; nothing tells the cancel afterwards.
  void set_job(OctoJob job);
  [[nodiscard]] OctoJob job() const;
  // The user presses Cancel on OctoPrint's own page.
  void cancel_on_own_page();
  // From now on a print that an upload starts runs by itself for `length`, its completion
  // rising, and then shows "Operational" at 100 % with the file still chosen, as OctoPrint does.
  // A job set by `set_job` stands still.
  void run_prints(PrintLength length);
  // Every print an upload started, oldest first.
  [[nodiscard]] std::vector<PrintRun> prints() const;
  // How long "Cancelling" shows (about half a second on a real OctoPrint).
  void set_cancelling_time(std::chrono::milliseconds time);

  // The user's answer in OctoPrint's dialog, for every request made before or after the call,
  // until the next decision. Pending at the start: polls answer 202.
  void answer_pending();
  // Allows after `pending_polls` more polls have been answered 202: the next poll of each
  // request gets the key, once, and the key is accepted by the API from then on.
  void allow(std::string api_key, std::size_t pending_polls = 0);
  // The user said no: polls answer 404.
  void deny();
  // Every request made so far expires: its polls answer 404.
  void expire_requests();
  // A request that goes this long without a poll is forgotten (OctoPrint's own 5 s).
  void set_poll_timeout(std::chrono::milliseconds timeout);

 private:
  struct KeyRequest {
    std::string app{};
    std::chrono::steady_clock::time_point last_seen{};
  };
  enum class Decision { kPending, kAllow, kDeny };

  [[nodiscard]] bool authorized(const CapturedRequest& request) const;
  void start_cancelling();  // under mutex_
  // A cancel in progress ends once its time is up, and a print that runs by itself moves on, as
  // seen by whoever looks next; under mutex_.
  void settle_cancel() const;
  void answer_version(const CapturedRequest& request, httplib::Response& res) const;
  void answer_job(const CapturedRequest& request, httplib::Response& res) const;
  void answer_job_command(const CapturedRequest& request, httplib::Response& res);
  void answer_upload(const CapturedRequest& request, httplib::Response& res);
  void answer_key_request(const CapturedRequest& request, httplib::Response& res);
  void answer_key_poll(const CapturedRequest& request, httplib::Response& res);

  mutable std::mutex mutex_;
  std::set<std::string> keys_{};
  mutable OctoJob job_{};
  std::map<std::string, KeyRequest> key_requests_{};  // By app token.
  std::uint64_t next_token_ = 1;
  Decision decision_ = Decision::kPending;
  std::string granted_key_{};
  std::size_t pending_polls_ = 0;
  std::chrono::milliseconds poll_timeout_{5000};
  std::chrono::milliseconds cancelling_time_{500};
  std::chrono::steady_clock::time_point cancelled_at_{};
  PrintLength print_length_{};
  mutable RunningPrint running_{};
  mutable std::vector<PrintRun> runs_{};

  // Last, so that it stops, and its handlers end, before the state above goes away.
  FakeServer server_;
};

}  // namespace dira::fakes
