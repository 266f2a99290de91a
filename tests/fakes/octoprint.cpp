/*
 * Plays an OctoPrint server from one job and a set of accepted keys in memory. The version, job
 * and upload calls need a key; the app-key calls need none and are the way to earn one, by asking
 * for a token and polling it until the test's decision hands out a key that authorized() then
 * accepts. Uploads and cancels change the job, and settle_cancel() brings it up to the present
 * whenever it is read, since no timer runs. mutex_ guards this state, and authorized() and job()
 * lock it themselves, so they are called before a handler locks it.
 */
#include "tests/fakes/octoprint.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "tests/fakes/checksum.hpp"
#include "tests/fakes/json_reply.hpp"

namespace dira::fakes {

namespace {

using nlohmann::ordered_json;

// An empty value is written as null and not left out, so the member is there for the client either
// way.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The states in which OctoPrint has a print to cancel.
bool has_active_print(const std::string& state) {
  // "Cancelling" is not in the list: a second cancel gets 409, and an upload in that time is
  // accepted without being started.
  static const std::array<const char*, 6> kActive = {"Printing", "Pausing",  "Paused",
                                                     "Resuming", "Starting", "Finishing"};
  for (const char* active : kActive) {
    if (state == active) return true;
  }
  return false;
}

// A form field that OctoPrint reads as true. Upload bodies are only counted, never kept, so the
// short text fields are recognised by their digest.
bool is_true_field(const CapturedPart& part) {
  static const std::array<std::string, 4> kTrue = {sha256_hex("true"), sha256_hex("yes"),
                                                   sha256_hex("y"), sha256_hex("1")};
  for (const auto& digest : kTrue) {
    if (part.sha256 == digest) return true;
  }
  return false;
}

bool is_call(OctoEndpoint endpoint, const CapturedRequest& r) {
  switch (endpoint) {
    case OctoEndpoint::kVersion:
      return r.method == "GET" && r.path == "/api/version";
    case OctoEndpoint::kJob:
      return r.method == "GET" && r.path == "/api/job";
    case OctoEndpoint::kJobCommand:
      return r.method == "POST" && r.path == "/api/job";
    case OctoEndpoint::kUpload:
      return r.method == "POST" && r.path == "/api/files/local";
    case OctoEndpoint::kProbe:
      return r.method == "GET" && r.path == "/plugin/appkeys/probe";
    case OctoEndpoint::kKeyRequest:
      return r.method == "POST" && r.path == "/plugin/appkeys/request";
    case OctoEndpoint::kKeyPoll:
      // 24 is the length of "/plugin/appkeys/request/", so at least one character of token must
      // follow, as the route's (.+) demands.
      return r.method == "GET" && r.path.starts_with("/plugin/appkeys/request/") &&
             r.path.size() > 24;
  }
  return false;
}

const CapturedPart* find_part(const CapturedRequest& request, const std::string& name) {
  for (const auto& part : request.parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

}  // namespace

FakeOctoPrint::FakeOctoPrint(int port) : server_(port) {
  server_.on("GET", "/api/version",
             [this](const auto& req, auto& res) { answer_version(req, res); });
  server_.on("GET", "/api/job", [this](const auto& req, auto& res) { answer_job(req, res); });
  server_.on("POST", "/api/job",
             [this](const auto& req, auto& res) { answer_job_command(req, res); });
  server_.on(
      "POST", "/api/files/local", [this](const auto& req, auto& res) { answer_upload(req, res); },
      BodyCapture::kCount);
  // The probe answers 204 to anyone, with no key and no state.
  server_.on("GET", "/plugin/appkeys/probe", [](const auto&, auto& res) { res.status = 204; });
  server_.on("POST", "/plugin/appkeys/request",
             [this](const auto& req, auto& res) { answer_key_request(req, res); });
  server_.on("GET", "/plugin/appkeys/request/(.+)",
             [this](const auto& req, auto& res) { answer_key_poll(req, res); });
}

FakeOctoPrint::~FakeOctoPrint() {
  server_.stop();
}

std::vector<CapturedRequest> FakeOctoPrint::requests_to(OctoEndpoint endpoint) const {
  std::vector<CapturedRequest> out;
  for (auto& request : server_.requests()) {
    if (is_call(endpoint, request)) out.push_back(std::move(request));
  }
  return out;
}

std::size_t FakeOctoPrint::count(OctoEndpoint endpoint) const {
  return requests_to(endpoint).size();
}

bool FakeOctoPrint::wait_for(OctoEndpoint endpoint, std::size_t count,
                             std::chrono::milliseconds safety_timeout) const {
  // The server calls the test with its capture locked, so only the list it hands over is read.
  return server_.wait_for(
      [&](const std::vector<CapturedRequest>& requests) {
        return static_cast<std::size_t>(std::ranges::count_if(
                   requests, [&](const auto& r) { return is_call(endpoint, r); })) >= count;
      },
      safety_timeout);
}

void FakeOctoPrint::accept_key(const std::string& key) {
  std::lock_guard lock(mutex_);
  keys_.insert(key);
}

void FakeOctoPrint::set_job(OctoJob job) {
  std::lock_guard lock(mutex_);
  // Otherwise a run started by an upload could overwrite the new job's progress at the next look.
  running_.stop();
  job_ = std::move(job);
}

void FakeOctoPrint::run_prints(PrintLength length) {
  std::lock_guard lock(mutex_);
  print_length_ = std::move(length);
}

std::vector<PrintRun> FakeOctoPrint::prints() const {
  std::lock_guard lock(mutex_);
  settle_cancel();
  return runs_;
}

OctoJob FakeOctoPrint::job() const {
  std::lock_guard lock(mutex_);
  settle_cancel();
  return job_;
}

// Cancels the way the HTTP command does, but needs no key and silently does nothing when no print
// is active.
void FakeOctoPrint::cancel_on_own_page() {
  std::lock_guard lock(mutex_);
  settle_cancel();
  if (has_active_print(job_.state)) start_cancelling();
}

void FakeOctoPrint::set_cancelling_time(std::chrono::milliseconds time) {
  std::lock_guard lock(mutex_);
  cancelling_time_ = time;
}

// Needs mutex_ held and an active print. The job stays in "Cancelling" until settle_cancel() finds
// the time has passed.
void FakeOctoPrint::start_cancelling() {
  job_.state = "Cancelling";
  cancelled_at_ = std::chrono::steady_clock::now();
  // A job placed by set_job() has no run to mark, and runs_ may be empty.
  if (running_.active()) {
    runs_.back().end = PrintRun::End::kCancelled;
    running_.stop();
  }
}

// Does two things, under mutex_: moves a self-running print on, and ends a cancel whose time has
// passed. It is const so that reading the job can do it.
void FakeOctoPrint::settle_cancel() const {
  if (running_.active() && job_.state == "Printing") {
    const double done = running_.done();
    // The run counts from 0 to 1 and the job in percent: 0.25 becomes 25.0. The cast below drops
    // fractions, so 12.9 seconds left show as 12.
    job_.completion = done * 100.0;
    job_.print_time_left = static_cast<std::int64_t>(running_.seconds_left());
    if (done >= 1.0) {
      job_.state = "Operational";
      job_.print_time_left = 0;
      runs_.back().end = PrintRun::End::kComplete;
      running_.stop();
    }
  }
  // With a cancelling time of 500 ms, a look after 300 ms still finds "Cancelling" and one after
  // 500 ms finds "Operational".
  if (job_.state != "Cancelling" ||
      std::chrono::steady_clock::now() - cancelled_at_ < cancelling_time_) {
    return;
  }
  job_.state = "Operational";
  job_.completion.reset();
  job_.print_time_left.reset();
}

void FakeOctoPrint::answer_pending() {
  std::lock_guard lock(mutex_);
  decision_ = Decision::kPending;
}

// allow(key, 2) answers the next two polls with 202 and the third with the key. The decision and
// the count are shared by all open requests, not kept per token.
void FakeOctoPrint::allow(std::string api_key, std::size_t pending_polls) {
  std::lock_guard lock(mutex_);
  decision_ = Decision::kAllow;
  granted_key_ = std::move(api_key);
  pending_polls_ = pending_polls;
}

void FakeOctoPrint::deny() {
  std::lock_guard lock(mutex_);
  decision_ = Decision::kDeny;
}

// Their tokens are then unknown and polls for them get 404, but new requests can still be made.
void FakeOctoPrint::expire_requests() {
  std::lock_guard lock(mutex_);
  key_requests_.clear();
}

void FakeOctoPrint::set_poll_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  poll_timeout_ = timeout;
}

bool FakeOctoPrint::authorized(const CapturedRequest& request) const {
  const auto key = request.header("X-Api-Key");
  std::lock_guard lock(mutex_);
  return key && keys_.contains(*key);
}

void FakeOctoPrint::answer_version(const CapturedRequest& request, httplib::Response& res) const {
  if (!authorized(request)) return reply_error(res, 403, "Forbidden");
  reply(res, 200, {{"api", "0.1"}, {"server", "1.10.3"}, {"text", "OctoPrint 1.10.3"}});
}

void FakeOctoPrint::answer_job(const CapturedRequest& request, httplib::Response& res) const {
  if (!authorized(request)) return reply_error(res, 403, "Forbidden");
  // One copy serves the whole answer, so state, file and progress belong to the same moment, and
  // the lock is free again while the JSON is built.
  const OctoJob job = this->job();
  ordered_json file = {{"name", or_null(job.file_name)},
                       {"origin", job.file_name ? ordered_json("local") : ordered_json(nullptr)},
                       {"path", or_null(job.file_name)},
                       {"size", nullptr},
                       {"date", nullptr}};
  reply(res, 200,
        {{"job",
          {{"file", std::move(file)},
           {"estimatedPrintTime", nullptr},
           {"filament", nullptr},
           {"lastPrintTime", nullptr},
           {"user", nullptr}}},
         {"progress",
          {{"completion", or_null(job.completion)},
           {"filepos", nullptr},
           {"printTime", nullptr},
           {"printTimeLeft", or_null(job.print_time_left)},
           {"printTimeLeftOrigin", nullptr}}},
         {"state", job.state}});
}

void FakeOctoPrint::answer_job_command(const CapturedRequest& request, httplib::Response& res) {
  if (!authorized(request)) return reply_error(res, 403, "Forbidden");
  const auto type = request.header("Content-Type");
  // A prefix test, so "application/json; charset=utf-8" passes too.
  if (!type || !type->starts_with("application/json")) {
    return reply_error(res, 400, "Expected content-type JSON");
  }
  // With exceptions off, broken JSON gives a discarded value, which is no object and so ends in
  // the 400 below.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("command") || !body["command"].is_string()) {
    return reply_error(res, 400, "No command specified");
  }
  if (body["command"] != "cancel") return reply_error(res, 400, "Unknown command");
  std::lock_guard lock(mutex_);
  // A print that has just run out becomes "Operational" here, and cancelling it gets 409.
  settle_cancel();
  if (!has_active_print(job_.state)) {
    return reply_error(res, 409, "Printer is neither printing nor paused");
  }
  start_cancelling();
  res.status = 204;
}

void FakeOctoPrint::answer_upload(const CapturedRequest& request, httplib::Response& res) {
  if (!authorized(request)) return reply_error(res, 403, "Forbidden");
  const CapturedPart* file = find_part(request, "file");
  if (!file || file->filename.empty() || !request.body_complete) {
    return reply_error(res, 400, "No file included");
  }
  const CapturedPart* select = find_part(request, "select");
  const CapturedPart* print = find_part(request, "print");
  const bool wants_print = print && is_true_field(*print);
  // Printing implies selecting: print=true alone is enough for both.
  const bool wants_select = wants_print || (select && is_true_field(*select));

  bool selected = false;
  bool printing = false;
  {
    std::lock_guard lock(mutex_);
    settle_cancel();
    // Only the file being printed is protected; another name can be uploaded during a print and is
    // then neither selected nor started.
    if (has_active_print(job_.state) && job_.file_name == file->filename) {
      return reply_error(res, 409, "Trying to overwrite file that is currently being printed");
    }
    // Without a printer to print on, a print asked for with the upload is refused outright.
    if (wants_select && job_.state != "Operational" && !has_active_print(job_.state) &&
        job_.state != "Cancelling") {
      return reply_error(res, 409,
                         "Printer is not operational, cannot directly select for printing");
    }
    // OctoPrint keeps the file either way; it selects and prints only on a printer that is
    // ready and not busy, and says so in the answer instead of refusing the upload.
    if (wants_select && job_.state == "Operational") {
      job_.file_name = file->filename;
      // The figures of the previous job go; a print then starts at 0 percent, while a file that is
      // only selected shows null.
      job_.completion.reset();
      job_.print_time_left.reset();
      selected = true;
      if (wants_print) {
        job_.state = "Printing";
        job_.completion = 0.0;
        printing = true;
        // Without a length the job stays at "Printing" until a cancel or set_job().
        if (print_length_) running_.start(print_length_, file->filename, runs_);
      }
    }
  }
  const std::string location = base_url() + "/api/files/local/" + file->filename;
  res.set_header("Location", location);
  reply(res, 201,
        {{"done", true},
         {"files",
          {{"local",
            {{"name", file->filename},
             {"origin", "local"},
             {"path", file->filename},
             {"refs",
              {{"resource", location},
               {"download", base_url() + "/downloads/files/local/" + file->filename}}}}}}},
         {"effectiveSelect", selected},
         {"effectivePrint", printing}});
}

void FakeOctoPrint::answer_key_request(const CapturedRequest& request, httplib::Response& res) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("app") || !body["app"].is_string()) {
    return reply_error(res, 400, "No app name provided");
  }
  std::string token;
  {
    std::lock_guard lock(mutex_);
    // The counter makes each token unique; the second half only fills it up to 32 hex digits,
    // wrapping at 64 bits. A counter of 1 gives 0000000000000001 followed by 9E3779B97F4A7C15.
    const std::uint64_t n = next_token_++;
    token = fmt::format("{:016X}{:016X}", n, n * 0x9E3779B97F4A7C15ULL);
    key_requests_[token] = KeyRequest{.app = body["app"].get<std::string>(),
                                      .last_seen = std::chrono::steady_clock::now()};
  }
  res.set_header("Location", base_url() + "/plugin/appkeys/request/" + token);
  reply(res, 201, {{"app_token", token}});
}

void FakeOctoPrint::answer_key_poll(const CapturedRequest& request, httplib::Response& res) {
  const std::string& token = request.matches.at(1);
  std::lock_guard lock(mutex_);
  const auto it = key_requests_.find(token);
  if (it == key_requests_.end()) {
    res.status = 404;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // The limit is on the gap between polls, not on the request's age, because each poll in time
  // sets last_seen again. One poll too late forgets the token for good.
  if (now - it->second.last_seen > poll_timeout_) {
    key_requests_.erase(it);
    res.status = 404;
    return;
  }
  it->second.last_seen = now;
  switch (decision_) {
    case Decision::kPending:
      res.status = 202;
      return;
    case Decision::kAllow:
      if (pending_polls_ > 0) {
        --pending_polls_;
        res.status = 202;
        return;
      }
      // The key is handed out once; the request is gone after that.
      key_requests_.erase(it);
      // From here on authorized() accepts the key, so the client can use it as soon as it has it.
      keys_.insert(granted_key_);
      return reply(res, 200, {{"api_key", granted_key_}});
    case Decision::kDeny:
      // A denied request looks like an unknown one: 404 now and on every later poll.
      key_requests_.erase(it);
      res.status = 404;
      return;
  }
}

}  // namespace dira::fakes
