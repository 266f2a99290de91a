/*
 * Answers the agent's HTTP calls from an in-memory table of jobs and pushes job and cancel events
 * to the open streams. A job enters through add_job, is listed until a report gives it an outcome,
 * and keeps a history of what was reported for the soak to read through jobs(). The handlers and
 * the public methods share this state under mutex_, which is not recursive, so helpers that lock
 * it themselves, fault() and announce(), must be called without it.
 */
#include "bench/soak/soak_service.hpp"

#include <thread>
#include <utility>

#include "tests/fakes/json_reply.hpp"

namespace dira::bench {

namespace {

using fakes::Endpoint;
using nlohmann::json;

// Names the open states rather than the outcomes, so a status not known here closes the job.
bool is_outcome(const std::string& status) {
  return status != "queued" && status != "sending" && status != "printing";
}

}  // namespace

SoakService::SoakService(std::uint64_t seed, ServiceFaults faults)
    : random_(seed), faults_(faults) {
  service_.handle(Endpoint::kPrinters, [this](const auto&, httplib::Response& res) {
    // Comes before the lock because fault() takes mutex_ itself and may sleep.
    if (fault(res)) return;
    std::lock_guard lock(mutex_);
    res.status = 200;
    // printers_ already holds comma-joined JSON objects, so the brackets complete the array;
    // before set_printers it is empty and the list is too.
    res.set_content(R"({"printers":[)" + printers_ + "]}", "application/json");
  });
  service_.handle(Endpoint::kJobs, [this](const auto&, httplib::Response& res) {
    if (fault(res)) return;
    json listed = json::array();
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, job] : jobs_) {
        if (!is_outcome(job.status)) listed.push_back({{"id", id}, {"status", job.status}});
      }
    }
    fakes::reply(res, 200, json{{"jobs", std::move(listed)}});
  });
  service_.handle(Endpoint::kJob,
                  [this](const fakes::CapturedRequest& request, httplib::Response& res) {
                    if (fault(res)) return;
                    std::lock_guard lock(mutex_);
                    const auto it = jobs_.find(request.matches.at(1));
                    if (it == jobs_.end()) return fakes::reply_error(res, 404, "not found");
                    fakes::reply(res, 200, record(it->second));
                  });
  service_.handle(Endpoint::kReport,
                  [this](const fakes::CapturedRequest& request, httplib::Response& res) {
                    answer_report(request, res);
                  });
  service_.handle(Endpoint::kEvents, [this](const auto&, httplib::Response& res) {
    if (fault(res)) return;
    res.status = 200;
    auto stream = fakes::ResponseStream::attach(res);
    std::lock_guard lock(mutex_);
    // Finished streams are cleared out when a new one attaches, so reconnecting clients do not
    // make the list grow without end.
    std::erase_if(streams_, [](const auto& s) { return s->finished(); });
    streams_.push_back(std::move(stream));
  });
}

// One draw picks among three cases. With failing at 0.05 and stalling at 0.02, 0.03 gives a 503 at
// once, 0.06 gives a 503 after the stall, and 0.5 returns false. On true the response is already
// filled in and the caller must return.
bool SoakService::fault(httplib::Response& res) {
  double draw = 0;
  {
    // The lock ends before the sleep, so a stalled call does not block the others.
    std::lock_guard lock(mutex_);
    if (!faulty_) return false;
    draw = std::uniform_real_distribution<double>(0, 1)(random_);
  }
  if (draw >= faults_.failing + faults_.stalling) return false;
  if (draw >= faults_.failing) std::this_thread::sleep_for(faults_.stall);
  fakes::reply_error(res, 503, "unavailable");
  return true;
}

void SoakService::answer_report(const fakes::CapturedRequest& request, httplib::Response& res) {
  {
    std::lock_guard lock(mutex_);
    if (reports_down_) return fakes::reply_error(res, 503, "unavailable");
  }
  if (fault(res)) return;
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so gets the 400 below.
  const auto body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("jobs") || !body["jobs"].is_array()) {
    return fakes::reply_error(res, 400, "bad report");
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : body["jobs"]) {
      const auto it = jobs_.find(entry.value("id", ""));
      // An unknown id is skipped; the other entries of the report still count.
      if (it == jobs_.end()) continue;
      SoakJob& job = it->second;
      const std::string status = entry.value("status", "");
      if (is_outcome(status)) {
        // Recorded even if the job already has an outcome. A second one therefore shows up in
        // outcomes while status keeps the first.
        job.outcomes.push_back(status);
        if (entry["error"].is_string()) job.errors.push_back(entry["error"].get<std::string>());
      }
      if (status == "printing" && entry["progress"].is_number()) {
        job.progress.push_back(entry["progress"].get<double>());
      }
      // A job that has an outcome stays there, as on the service: later news cannot reopen it.
      if (!is_outcome(job.status)) job.status = status;
    }
  }
  fakes::reply(res, 200, json{{"ok", true}});
}

json SoakService::record(const SoakJob& job) const {
  // at() throws for a job without a placement; add_job stores both under one lock, so a job found
  // in jobs_ has one.
  const auto& [printer, url] = placed_.at(job.id);
  return {{"id", job.id},
          {"action", "print"},
          {"status", job.status},
          {"printer", printer},
          {"file", {{"url", url}, {"name", job.file}, {"format", "gcode"}}}};
}

void SoakService::set_printers(std::vector<json> printers) {
  std::string joined;
  for (const auto& printer : printers) {
    if (!joined.empty()) joined += ',';
    joined += printer.dump();
  }
  std::lock_guard lock(mutex_);
  printers_ = std::move(joined);
}

void SoakService::add_job(SoakJob job, const json& printer, const std::string& file_url) {
  // Copied first, because job is moved into the map before the id is needed for the event.
  const std::string id = job.id;
  {
    std::lock_guard lock(mutex_);
    placed_[id] = {printer, file_url};
    jobs_[id] = std::move(job);
  }
  // Sent after the job is stored, so a client that fetches it on hearing the event finds it, and
  // after the lock is released, since announce() takes it.
  announce(fakes::sse_event("job", json{{"jobId", id}}.dump()));
}

// Only marks and announces the request: the status stays as it is until a report changes it. An
// unknown id throws from at() before any event goes out.
void SoakService::cancel(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    jobs_.at(id).cancel_asked = true;
  }
  announce(fakes::sse_event("cancel", json{{"jobId", id}}.dump()));
}

// Reaches only the streams open at this moment; events are not kept for clients that connect
// later, which have to find open jobs through the jobs list.
void SoakService::announce(const std::string& event) {
  std::lock_guard lock(mutex_);
  for (const auto& stream : streams_) {
    if (!stream->finished()) stream->push(event);
  }
}

void SoakService::set_faults(bool on) {
  std::lock_guard lock(mutex_);
  faulty_ = on;
}

void SoakService::set_reports_down(bool down) {
  std::lock_guard lock(mutex_);
  reports_down_ = down;
}

void SoakService::drop_streams() {
  std::lock_guard lock(mutex_);
  for (const auto& stream : streams_) stream->abort();
  streams_.clear();
}

std::map<std::string, SoakJob> SoakService::jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

}  // namespace dira::bench
