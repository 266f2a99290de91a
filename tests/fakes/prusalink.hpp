// A fake PrusaDira printer on loopback: its status and storages, uploads that may start a print,
// and cancelling the current job, behind an API key or HTTP Digest as on a real printer.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/request.hpp"
#include "tests/fakes/server.hpp"

namespace dira::fakes {

// One storage as GET /api/v1/storage lists it.
struct PrusaDiraStorage {
  std::string name = "usb";  // its path without slashes: "usb", "local"
  std::string type = "USB";
  bool read_only = false;
  bool available = true;
};

struct PrusaDiraOptions {
  // Requests that carry this key in "X-Api-Key" pass.
  std::optional<std::string> api_key{};
  // With a password, requests may also pass by HTTP Digest with this login.
  std::string username = "maker";
  std::optional<std::string> password{};
  std::string realm = "Printer API";
  // The challenge's "algorithm" and "qop" parameters as written; empty leaves one out.
  std::string algorithm = "MD5";
  std::string qop = "auth";
  std::string opaque{};
  // A nonce older than this is refused with a fresh challenge that says stale=true.
  std::chrono::seconds nonce_lifetime{300};
  // Keeps the bytes of uploaded files, for small files. Otherwise only their size and SHA-256
  // are kept, so that a huge upload never sits in memory; "auth-int" answers can then be checked
  // only with SHA-256, whose body hash the capture already has.
  bool keep_uploads = false;
  // The storages it has. An upload to any other is refused with 404 from its head alone.
  std::vector<PrusaDiraStorage> storages{PrusaDiraStorage{}};
  // Looks at an upload's media type before it stores the file, and fails with 500 on a G-code
  // file sent as anything but "text/x.gcode".
  bool checks_media_type = false;
};

// PrusaDira on its own, driving an older printer: no USB drive but its local storage, and the
// media type checked as it does.
PrusaDiraOptions standalone_prusadira(PrusaDiraOptions options = {});

struct PrusaDiraFile {
  std::uint64_t size = 0;
  std::string sha256{};
  std::string content{};  // empty unless uploads are kept
  std::string storage{};
};

class FakePrusaDira {
 public:
  explicit FakePrusaDira(PrusaDiraOptions options = {});
  FakePrusaDira(const FakePrusaDira&) = delete;
  FakePrusaDira& operator=(const FakePrusaDira&) = delete;

  [[nodiscard]] std::string base_url() const { return server_.base_url(); }
  // Every request captured; routes added there win over the printer's own.
  [[nodiscard]] FakeServer& server() { return server_; }
  [[nodiscard]] std::vector<CapturedRequest> requests() const { return server_.requests(); }

  // The printer's state word ("IDLE", "PRINTING", "PAUSED", "ATTENTION", "FINISHED", "STOPPED",
  // "ERROR"); a job stays listed in the status until the printer is idle again. A print asked
  // for with an upload starts only when it is idle, finished or stopped; else it is refused
  // with 409 (the file is kept).
  void set_state(std::string state);
  [[nodiscard]] std::string state() const;
  // A print under way: job `id`, `progress` in percent, `time_remaining` in seconds.
  void start_print(std::uint64_t id, double progress = 0, std::uint64_t time_remaining = 3600);
  [[nodiscard]] std::optional<std::uint64_t> current_job() const;
  // Uploads that ask for a print are refused with 409 (the file is kept), as by a printer that
  // is not ready.
  void refuse_prints(bool refuse);
  // Answers GET /api/v1/status with this body instead of the printer's own; nothing goes back.
  void set_status(std::optional<nlohmann::json> body);

  [[nodiscard]] std::optional<PrusaDiraFile> file(const std::string& name) const;
  void put_file(const std::string& name, PrusaDiraFile file);

  // Every nonce handed out so far runs out at once, as after the lifetime.
  void expire_nonces();

 private:
  struct Nonce {
    std::chrono::steady_clock::time_point issued{};
    bool expired = false;
    std::set<std::string> counts{};
  };
  enum class Access { kGranted, kRefused, kStale };

  // Checks the request's key or Digest answer; on refusal fills `res` with 401 and a challenge.
  bool authorize(const CapturedRequest& request, httplib::Response& res);
  // What the printer refuses an upload for from its head alone: the login and the storage. An
  // "auth-int" answer needs the body, so it waits for `answer_upload`.
  void refuse_upload_early(const CapturedRequest& request, httplib::Response& res);
  [[nodiscard]] bool has_storage(const std::string& name) const;
  Access check_digest(const CapturedRequest& request, const std::string& header);
  void challenge(httplib::Response& res, bool stale);
  std::string new_nonce();

  void answer_status(httplib::Response& res) const;
  void answer_storage(httplib::Response& res) const;
  void answer_upload(const CapturedRequest& request, httplib::Response& res);
  void answer_cancel(const CapturedRequest& request, httplib::Response& res);
  [[nodiscard]] bool printing() const;        // under mutex_
  [[nodiscard]] bool ready_to_print() const;  // under mutex_

  const PrusaDiraOptions options_;
  mutable std::mutex mutex_;
  std::string state_ = "IDLE";
  std::optional<std::uint64_t> job_id_{};
  double progress_ = 0;
  std::uint64_t time_remaining_ = 0;
  std::uint64_t next_job_id_ = 100;
  bool refuse_prints_ = false;
  std::optional<nlohmann::json> status_override_{};
  std::map<std::string, PrusaDiraFile> files_{};
  std::map<std::string, Nonce> nonces_{};
  FakeServer server_;  // last: its threads stop before the state they use goes
};

}  // namespace dira::fakes
