// Stand-ins for what a job runner talks to: a runner host that records everything, printers that
// follow a script, the service's print jobs, and a record of the waits asked for.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dira-core/src/adapters/adapter.hpp"
#include "dira-core/src/agent.hpp"
#include "dira-core/src/runner_host.hpp"
#include "platform/async/select.hpp"
#include "tests/fakes/bodies.hpp"
#include "tests/fakes/server.hpp"
#include "tests/fakes/service.hpp"

namespace dira::core::testing {

class RecordingHost : public RunnerHost {
 public:
  void job_update(JobReport report) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
  }
  void watch(WatchedJob job) override {
    std::lock_guard lock(mutex_);
    watched_.push_back(std::move(job));
  }
  void unwatch(const std::string& job_id) override {
    std::lock_guard lock(mutex_);
    unwatched_.push_back(job_id);
  }
  void notify(std::string title, std::string body) override {
    std::lock_guard lock(mutex_);
    notes_.push_back({.title = std::move(title), .body = std::move(body)});
  }
  void printer_status(const std::string& printer_id, const PrinterStatus& status) override {
    std::lock_guard lock(mutex_);
    statuses_.emplace_back(printer_id, status);
  }
  std::vector<WatchedJob> starting(WatchedJob job) override {
    std::lock_guard lock(mutex_);
    starting_.push_back(std::move(job));
    return {};
  }
  bool watching(const std::string&) override { return false; }
  // The last status handed over that named the file, as the agent keeps it, unless somebody
  // else read one since.
  std::optional<PrinterStatus> last_seen(const std::string& printer_id,
                                         const std::string& file_name) override {
    std::lock_guard lock(mutex_);
    if (seen_by_others_) return seen_by_others_;
    std::optional<PrinterStatus> seen;
    for (const auto& [id, status] : statuses_) {
      if (id == printer_id && status.job_name == file_name) seen = status;
    }
    return seen;
  }

  // What somebody else read of the file after the watch's own readings, for `last_seen`.
  void seen_by_others(PrinterStatus status) {
    std::lock_guard lock(mutex_);
    seen_by_others_ = std::move(status);
  }
  std::vector<WatchedJob> started() {
    std::lock_guard lock(mutex_);
    return starting_;
  }
  std::vector<WatchedJob> watched() {
    std::lock_guard lock(mutex_);
    return watched_;
  }

  std::vector<JobReport> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<std::string> unwatched() {
    std::lock_guard lock(mutex_);
    return unwatched_;
  }
  std::vector<Notification> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  std::size_t status_count() {
    std::lock_guard lock(mutex_);
    return statuses_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<JobReport> reports_;
  std::vector<WatchedJob> watched_;
  std::vector<std::string> unwatched_;
  std::vector<Notification> notes_;
  std::vector<std::pair<std::string, PrinterStatus>> statuses_;
  std::vector<WatchedJob> starting_;
  std::optional<PrinterStatus> seen_by_others_;
};

// One reading of a scripted printer: a status, an error, or no answer at all.
struct NoAnswer {};
using Reading = std::variant<PrinterStatus, AdapterError, NoAnswer>;

inline PrinterStatus printing(std::optional<double> progress,
                              std::optional<std::uint64_t> time_left = std::nullopt) {
  return {.state = PrinterState::Printing, .progress = progress, .time_left = time_left};
}
inline PrinterStatus idle(std::optional<PrintOutcome> outcome = std::nullopt,
                          std::optional<std::string> message = std::nullopt) {
  return {.state = PrinterState::Idle, .message = std::move(message), .outcome = outcome};
}
inline PrinterStatus in_state(PrinterState state,
                              std::optional<std::string> message = std::nullopt) {
  return {.state = state, .message = std::move(message)};
}

// Gives its readings in order and then the last one again and again. `send` and `cancel` answer
// as told; a held `send` waits until the caller gives up on it.
class ScriptedPrinter : public PrinterAdapter {
 public:
  explicit ScriptedPrinter(std::vector<Reading> readings) : readings_(std::move(readings)) {}

  Task<std::expected<PrinterStatus, AdapterError>> status() override {
    Reading reading = next();
    if (std::holds_alternative<NoAnswer>(reading)) {
      const CancellationToken never;
      co_await never.cancelled();
      co_return std::unexpected(AdapterError::other("no answer"));
    }
    if (auto* error = std::get_if<AdapterError>(&reading)) co_return std::unexpected(*error);
    co_return std::get<PrinterStatus>(reading);
  }

  Task<std::expected<bool, AdapterError>> send(std::filesystem::path file,
                                               std::string file_name) override {
    bool hold = false;
    std::expected<bool, AdapterError> answer = true;
    {
      std::lock_guard lock(mutex_);
      sent_.emplace_back(std::move(file), std::move(file_name));
      hold = hold_send_;
      if (!send_answers_.empty()) {
        send_answer_ = send_answers_.front();
        send_answers_.pop_front();
      }
      answer = send_answer_;
    }
    if (hold) {
      const CancellationToken never;
      co_await never.cancelled();
    }
    co_return answer;
  }

  Task<std::expected<void, AdapterError>> cancel() override {
    std::lock_guard lock(mutex_);
    ++cancels_;
    co_return cancel_answer_;
  }

  [[nodiscard]] bool can_cancel() const override { return true; }

  // Runs once the reading with this index (from 0) has been handed out.
  void after_reading(std::size_t index, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    actions_[index] = std::move(action);
  }
  void answer_send(std::expected<bool, AdapterError> answer) {
    std::lock_guard lock(mutex_);
    send_answer_ = std::move(answer);
  }
  // One answer per send, in order; the last one stays for any send after them.
  void answer_sends(std::vector<std::expected<bool, AdapterError>> answers) {
    std::lock_guard lock(mutex_);
    send_answers_.assign(answers.begin(), answers.end());
  }
  void hold_send() {
    std::lock_guard lock(mutex_);
    hold_send_ = true;
  }
  void answer_cancel(std::expected<void, AdapterError> answer) {
    std::lock_guard lock(mutex_);
    cancel_answer_ = std::move(answer);
  }

  std::vector<std::pair<std::filesystem::path, std::string>> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t cancels() {
    std::lock_guard lock(mutex_);
    return cancels_;
  }
  std::size_t readings_given() {
    std::lock_guard lock(mutex_);
    return given_;
  }

 private:
  Reading next() {
    std::function<void()> action;
    Reading reading = NoAnswer{};
    {
      std::lock_guard lock(mutex_);
      reading = readings_.empty() ? Reading(NoAnswer{})
                                  : readings_[std::min(given_, readings_.size() - 1)];
      if (auto it = actions_.find(given_); it != actions_.end()) action = std::move(it->second);
      ++given_;
    }
    if (action) action();
    return reading;
  }

  std::mutex mutex_;
  std::vector<Reading> readings_;
  std::size_t given_ = 0;
  std::map<std::size_t, std::function<void()>> actions_;
  std::expected<bool, AdapterError> send_answer_ = true;
  std::deque<std::expected<bool, AdapterError>> send_answers_;
  bool hold_send_ = false;
  std::expected<void, AdapterError> cancel_answer_{};
  std::size_t cancels_ = 0;
  std::vector<std::pair<std::filesystem::path, std::string>> sent_;
};

// Makes a fresh scripted printer for every adapter asked for (the printer's monitor and a job's
// runner each get their own), from the script set for the printer's id.
class ScriptedFactory : public AdapterFactory {
 public:
  [[nodiscard]] std::shared_ptr<PrinterAdapter> make_adapter(
      const PrinterConfig& config, const std::optional<Credentials>& credentials) const override {
    std::lock_guard lock(mutex_);
    auto printer = std::make_shared<ScriptedPrinter>(scripts_[config.id]);
    if (auto it = setups_.find(config.id); it != setups_.end()) it->second(*printer);
    made_.push_back({config, credentials, printer});
    return printer;
  }

  void script(const std::string& printer_id, std::vector<Reading> readings,
              std::function<void(ScriptedPrinter&)> setup = {}) {
    std::lock_guard lock(mutex_);
    scripts_[printer_id] = std::move(readings);
    if (setup) setups_[printer_id] = std::move(setup);
  }

  struct Made {
    PrinterConfig config;
    std::optional<Credentials> credentials;
    std::shared_ptr<ScriptedPrinter> printer;
  };
  std::vector<Made> made() const {
    std::lock_guard lock(mutex_);
    return made_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::vector<Reading>> scripts_;
  std::map<std::string, std::function<void(ScriptedPrinter&)>> setups_;
  mutable std::vector<Made> made_;
};

// Always hands the agent `factory`, so a test scripts the printers of every adapter it makes.
inline decltype(AgentOptions::adapter_factory) use_factory(
    std::shared_ptr<ScriptedFactory> factory) {
  return [f = std::move(factory)](std::shared_ptr<http::HttpClient>, std::shared_ptr<Opener>) {
    return f;
  };
}

// Hands the agent a new factory without scripts each time: its printers never answer.
inline decltype(AgentOptions::adapter_factory) silent_printers() {
  return [](auto&&...) { return std::make_shared<ScriptedFactory>(); };
}

// A print job of the service for printer "p1", with the file at `url`; `changes` is merged over
// it as a JSON merge patch.
inline nlohmann::json job_json(const std::string& id, const std::string& url,
                               nlohmann::json changes = nlohmann::json::object()) {
  nlohmann::json job = {{"id", id},
                        {"action", "print"},
                        {"status", "queued"},
                        {"printer", {{"id", "p1"}, {"kind", "moonraker"}, {"name", "Voron"}}},
                        {"file", {{"url", url}, {"name", "cube.gcode"}, {"format", "gcode"}}}};
  job.merge_patch(changes);
  return job;
}

// Records every wait asked for. Its own sleep waits only a millisecond, and a cancelled token ends
// it at once; tests that wait otherwise call `record` from a sleep of their own.
struct RecordedWaits {
  std::mutex mutex;
  std::vector<Duration> waits;

  void record(Duration d) {
    std::lock_guard lock(mutex);
    waits.push_back(d);
  }
  std::vector<Duration> seen() {
    std::lock_guard lock(mutex);
    return waits;
  }
  template <class F>
  void with(F f) {
    std::lock_guard lock(mutex);
    f(waits);
  }

  static std::function<Task<bool>(Duration, CancellationToken)> sleep(
      std::shared_ptr<RecordedWaits> self) {
    return [self = std::move(self)](Duration d, CancellationToken token) {
      return record_and_sleep(self, d, std::move(token));
    };
  }

 private:
  static Task<bool> record_and_sleep(std::shared_ptr<RecordedWaits> self, Duration d,
                                     CancellationToken token) {
    self->record(d);
    co_return co_await platform::sleep_for(std::chrono::milliseconds(1), std::move(token));
  }
};

// A file host whose downloads never bring any data: a job pointed at it stays in its download
// until it is cancelled, so tests can hold jobs running for as long as they need.
class HeldFiles {
 public:
  HeldFiles() { server_.on("GET", "/held/.*", route_.handler()); }

  // Makes `id` a print job of the service whose file is held here.
  void hold(fakes::FakeService& service, const std::string& id) const {
    service.set_job(id, job_json(id, server_.base_url() + "/held/cube.gcode"));
  }

 private:
  fakes::StreamRoute route_{200, "application/octet-stream"};
  // Last, so that it stops before the route goes away.
  fakes::FakeServer server_;
};

}  // namespace dira::core::testing
