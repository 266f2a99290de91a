/*
 * Plays the server side of a pairing and job-listing API out of in-memory state, so a test can
 * script each answer. The constructor gives the HTTP server one route per call; a request then
 * goes through `serve`, which picks a handler under `mutex_`, checks the bearer token where one is
 * due, and runs the handler unlocked. The setters change that state under the same mutex, and the
 * built-in answers read it there before they reply. Held polls sleep on `holds_changed_`, which
 * the HTTP server knows nothing of, so stopping wakes them first and starting again must clear the
 * flag that did so.
 */
#include "tests/fakes/service.hpp"

#include <fmt/format.h>

#include <utility>

#include "tests/fakes/json_reply.hpp"

namespace dira::fakes {

namespace {

using nlohmann::ordered_json;

// The enumerator's value indexes both `slots_` and the `kRoutes` table, so `Endpoint`, `kRoutes`
// and `kEndpoints` must change together: `kJob` is 5, and entry 5 of the table is the jobs pattern
// with an id.
constexpr std::size_t index_of(Endpoint endpoint) {
  return static_cast<std::size_t>(endpoint);
}

// Classifies by method and path alone, whatever the answer was, so calls refused with 401 or
// answered by a forced handler count too. HEAD goes with GET because the server lets HEAD match
// GET routes. The paths repeat those in `kRoutes` and must stay in step with them.
std::optional<Endpoint> endpoint_of(const CapturedRequest& request) {
  const std::string& path = request.path;
  if (request.method == "POST") {
    if (path == "/api/dira/pair") return Endpoint::kPair;
    if (path == "/api/dira/pair/poll") return Endpoint::kPoll;
    if (path == "/api/dira/report") return Endpoint::kReport;
    if (path == "/api/dira/unlink") return Endpoint::kUnlink;
  } else if (request.method == "GET" || request.method == "HEAD") {
    if (path == "/api/dira/events") return Endpoint::kEvents;
    if (path == "/api/dira/printers") return Endpoint::kPrinters;
    if (path == "/api/dira/jobs") return Endpoint::kJobs;
    // The prefix is 15 characters long, so the size test asks for at least one character of id, as
    // `(.+)` does in the route.
    if (path.starts_with("/api/dira/jobs/") && path.size() > 15) return Endpoint::kJob;
  }
  return std::nullopt;
}

// An answer that never comes: the connection is cut after the status line.
void cut(httplib::Response& res) {
  res.status = 200;
  // Promises one byte, then returns false without writing it, which makes httplib give up on the
  // response: the client gets a head whose body never completes.
  res.set_content_provider(1, "application/json",
                           [](size_t, size_t, httplib::DataSink&) { return false; });
}

}  // namespace

std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  if (!name.empty()) out += fmt::format("event: {}\n", name);
  // Data of "a\nb" becomes "data: a" and "data: b"; "a\n" gives a single data line, since nothing
  // is left after its newline.
  while (!data.empty()) {
    const auto end = data.find('\n');
    out += fmt::format("data: {}\n", data.substr(0, end));
    // Without this break `end + 1` would wrap to 0, remove nothing and loop for ever on the last
    // line.
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  out += '\n';
  return out;
}

// The server already listens when the body runs, so a path gets 404 until its route is added.
// Pairing and polling go without the token check because a client has no token before they
// succeed.
FakeService::FakeService(int port) : server_(port) {
  route(
      Endpoint::kPair, [this](const auto& req, auto& res) { answer_pair(req, res); }, false);
  route(
      Endpoint::kPoll, [this](const auto& req, auto& res) { answer_poll(req, res); }, false);
  route(Endpoint::kEvents, events_.handler(), true);
  route(
      Endpoint::kPrinters, [this](const auto&, auto& res) { answer_printers(res); }, true);
  route(
      Endpoint::kJobs, [this](const auto&, auto& res) { answer_jobs(res); }, true);
  route(
      Endpoint::kJob, [this](const auto& req, auto& res) { answer_job_fetch(req, res); }, true);
  route(Endpoint::kReport, reply_json(200, R"({"ok":true})"), true);
  route(
      Endpoint::kUnlink, [this](const auto& req, auto& res) { answer_unlink(req, res); }, true);
}

// Destroying `server_` alone would not wake held polls, so the full stop runs first, while all
// members still exist.
FakeService::~FakeService() {
  stop();
}

void FakeService::route(Endpoint endpoint, Handler builtin, bool protected_call) {
  static constexpr std::array<std::pair<const char*, const char*>, kEndpoints> kRoutes = {{
      {"POST", "/api/dira/pair"},
      {"POST", "/api/dira/pair/poll"},
      {"GET", "/api/dira/events"},
      {"GET", "/api/dira/printers"},
      {"GET", "/api/dira/jobs"},
      {"GET", "/api/dira/jobs/(.+)"},
      {"POST", "/api/dira/report"},
      {"POST", "/api/dira/unlink"},
  }};
  const auto [method, pattern] = kRoutes[index_of(endpoint)];
  // The registered closure goes back through `serve` on each request, so later calls to `handle`
  // or `force` take effect without touching the routes.
  server_.on(method, pattern,
             [this, endpoint, builtin = std::move(builtin), protected_call](
                 const CapturedRequest& request, httplib::Response& res) {
               serve(endpoint, builtin, protected_call, request, res);
             });
}

// Picks the first that is set of: the oldest once-only answer, the standing forced one, the custom
// one, the built-in one. Only the last two sit behind the token check. With `force_once(A)` and
// `force(B)`, the first request gets A and later ones B, token or not, until `unforce`.
void FakeService::serve(Endpoint endpoint, const Handler& builtin, bool protected_call,
                        const CapturedRequest& request, httplib::Response& res) {
  Handler chosen;
  bool checked = false;
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[index_of(endpoint)];
    if (!slot.forced_once.empty()) {
      // Taken off the queue under the lock, so two requests at once cannot get the same once-only
      // answer.
      chosen = std::move(slot.forced_once.front());
      slot.forced_once.pop_front();
    } else if (slot.forced) {
      chosen = slot.forced;
    } else {
      checked = protected_call;
      chosen = slot.custom ? slot.custom : builtin;
    }
  }
  if (checked) {
    // Runs after the lock is released because `knows_token` takes the same non-recursive mutex.
    const auto token = bearer_token(request);
    if (!token || !knows_token(*token)) {
      res.set_header("WWW-Authenticate", "Bearer");
      reply_error(res, 401, "unauthorized");
      return;
    }
  }
  // Handlers run without the lock: some stream or wait for the test.
  chosen(request, res);
}

std::optional<std::string> FakeService::bearer_token(const CapturedRequest& request) const {
  const auto header = request.header("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!header || !header->starts_with(kScheme)) return std::nullopt;
  return header->substr(kScheme.size());
}

void FakeService::stop() {
  // A poll that arrives after this call but before the server has stopped is cut as well, because
  // the flag stays set.
  cut_held_polls();
  server_.stop();
}

std::expected<void, std::string> FakeService::start_again() {
  {
    std::lock_guard lock(mutex_);
    // Cleared before serving resumes, or held polls would be cut at once. `holding_` is left
    // alone, so a hold set before the stop still applies.
    cut_holds_ = false;
  }
  return server_.start_again();
}

std::vector<CapturedRequest> FakeService::requests_to(Endpoint endpoint) const {
  std::vector<CapturedRequest> chosen;
  // `requests()` returns a copy, so moving elements out leaves the server's capture intact.
  for (auto& request : server_.requests()) {
    if (endpoint_of(request) == endpoint) chosen.push_back(std::move(request));
  }
  return chosen;
}

std::size_t FakeService::count(Endpoint endpoint) const {
  return requests_to(endpoint).size();
}

// Counts over the whole captured list, not from the moment of the call: with one poll already
// captured, waiting for 2 needs just one more.
bool FakeService::wait_for(Endpoint endpoint, std::size_t count,
                           std::chrono::milliseconds safety_timeout) const {
  return server_.wait_for(
      [endpoint, count](const std::vector<CapturedRequest>& requests) {
        std::size_t seen = 0;
        for (const auto& request : requests) seen += endpoint_of(request) == endpoint ? 1 : 0;
        return seen >= count;
      },
      safety_timeout);
}

void FakeService::set_pair_answer(PairAnswer answer) {
  std::lock_guard lock(mutex_);
  pair_answer_ = std::move(answer);
}

void FakeService::answer_polls_pending() {
  std::lock_guard lock(mutex_);
  poll_mode_ = PollMode::kPending;
}

void FakeService::approve(Approval approval) {
  std::lock_guard lock(mutex_);
  // Must come before the move below empties `approval`. The token is accepted from here on, even
  // if no poll has delivered it yet, and tokens of earlier approvals stay valid.
  tokens_.insert(approval.token);
  approval_ = std::move(approval);
  poll_mode_ = PollMode::kApproved;
}

void FakeService::deny() {
  std::lock_guard lock(mutex_);
  poll_mode_ = PollMode::kDenied;
}

void FakeService::expire() {
  std::lock_guard lock(mutex_);
  poll_mode_ = PollMode::kExpired;
}

void FakeService::answer_polls(Handler handler) {
  std::lock_guard lock(mutex_);
  poll_handler_ = std::move(handler);
  poll_mode_ = PollMode::kCustom;
}

void FakeService::hold_polls() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakeService::release_polls() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    // Lets a test release and hold again at once: a poll that began waiting at generation 3 sees 4
    // and goes on, even if `holding_` is true again by the time it wakes.
    ++release_generation_;
  }
  holds_changed_.notify_all();
}

bool FakeService::wait_held_polls(std::size_t count,
                                  std::chrono::milliseconds safety_timeout) const {
  std::unique_lock lock(mutex_);
  return holds_changed_.wait_for(lock, safety_timeout, [&] { return held_ >= count; });
}

void FakeService::cut_held_polls() {
  {
    std::lock_guard lock(mutex_);
    cut_holds_ = true;
  }
  holds_changed_.notify_all();
}

void FakeService::issue_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(token);
}

void FakeService::revoke_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.erase(token);
}

bool FakeService::knows_token(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return tokens_.contains(token);
}

void FakeService::set_printers(const std::vector<nlohmann::json>& printers) {
  std::vector<std::string> texts;
  texts.reserve(printers.size());
  for (const auto& printer : printers) texts.push_back(printer.dump());
  set_printers_raw(std::move(texts));
}

void FakeService::set_printers_raw(std::vector<std::string> printers) {
  std::lock_guard lock(mutex_);
  printers_ = std::move(printers);
}

void FakeService::set_jobs(const std::vector<JobListing>& jobs) {
  std::lock_guard lock(mutex_);
  jobs_ = jobs;
}

void FakeService::set_job(const std::string& id, const nlohmann::json& job) {
  // The record becomes text now, so later changes to the caller's object do not show. The lock is
  // left to `answer_job`.
  answer_job(id, reply_json(200, job.dump()));
}

void FakeService::answer_job(const std::string& id, Handler handler) {
  std::lock_guard lock(mutex_);
  job_answers_.insert_or_assign(id, std::move(handler));
}

void FakeService::remove_job(const std::string& id) {
  std::lock_guard lock(mutex_);
  job_answers_.erase(id);
}

void FakeService::handle(Endpoint endpoint, Handler handler) {
  std::lock_guard lock(mutex_);
  slots_[index_of(endpoint)].custom = std::move(handler);
}

void FakeService::force(Endpoint endpoint, Handler handler) {
  std::lock_guard lock(mutex_);
  slots_[index_of(endpoint)].forced = std::move(handler);
}

void FakeService::force_once(Endpoint endpoint, Handler handler) {
  std::lock_guard lock(mutex_);
  slots_[index_of(endpoint)].forced_once.push_back(std::move(handler));
}

void FakeService::unforce(Endpoint endpoint) {
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[index_of(endpoint)];
  slot.forced = nullptr;
  // Drops the once-only answers not yet used; a handler set through `handle` stays.
  slot.forced_once.clear();
}

void FakeService::answer_pair(const CapturedRequest& request, httplib::Response& res) {
  if (!string_members(request.body, {"name", "platform", "appVersion"})) {
    reply_error(res, 400, "bad request");
    return;
  }
  PairAnswer answer;
  {
    std::lock_guard lock(mutex_);
    answer = pair_answer_;
    // Keyed by pair id, so repeated requests with an unchanged answer share one entry, and a new
    // secret for the same id replaces the old one.
    pairings_.insert_or_assign(answer.pair_id, answer.poll_secret);
  }
  ordered_json body{
      {"code", answer.code},
      {"pairId", answer.pair_id},
      {"pollSecret", answer.poll_secret},
      {"verificationUrl",
       answer.verification_url.value_or(base_url() + "/dira/link?code=" + answer.code)},
      {"expiresIn", answer.expires_in},
  };
  if (answer.interval) body["interval"] = *answer.interval;
  reply(res, 200, body);
}

void FakeService::answer_poll(const CapturedRequest& request, httplib::Response& res) {
  const auto poll = string_members(request.body, {"pairId", "pollSecret"});
  if (!poll) {
    reply_error(res, 400, "bad request");
    return;
  }
  std::unique_lock lock(mutex_);
  const auto pairing = pairings_.find(poll->at("pairId").get<std::string>());
  // An unknown id and a wrong secret get the same 404, and neither is ever held.
  if (pairing == pairings_.end() || pairing->second != poll->at("pollSecret").get<std::string>()) {
    lock.unlock();
    reply_error(res, 404, "not found");
    return;
  }
  if (holding_) {
    const std::uint64_t generation = release_generation_;
    ++held_;
    holds_changed_.notify_all();
    // The wait releases the mutex, so the setters keep working meanwhile. If the safety timeout
    // passes first, the poll is answered as if it had been released.
    holds_changed_.wait_for(lock, kSafetyTimeout,
                            [&] { return cut_holds_ || release_generation_ != generation; });
    --held_;
    if (cut_holds_) {
      lock.unlock();
      cut(res);
      return;
    }
  }
  // Read after the hold, so an `approve` made while the poll waited decides its answer. The copies
  // let a custom handler block or call the setters without the lock.
  const PollMode mode = poll_mode_;
  const Approval approval = approval_;
  const Handler custom = poll_handler_;
  lock.unlock();

  switch (mode) {
    case PollMode::kPending:
      reply(res, 200, ordered_json{{"status", "pending"}});
      break;
    case PollMode::kApproved:
      reply(res, 200,
            ordered_json{{"status", "approved"},
                         {"agentId", approval.agent_id},
                         {"token", approval.token},
                         {"account", ordered_json{{"name", approval.account_name}}}});
      break;
    case PollMode::kDenied:
      reply(res, 200, ordered_json{{"status", "denied"}});
      break;
    case PollMode::kExpired:
      reply(res, 200, ordered_json{{"status", "expired"}});
      break;
    case PollMode::kCustom:
      custom(request, res);
      break;
  }
}

// Revokes before replying, so the token is already refused when the client reads the answer.
void FakeService::answer_unlink(const CapturedRequest& request, httplib::Response& res) {
  // The token check let the request through, so it carries a token the service knows.
  revoke_token(bearer_token(request).value_or(""));
  reply(res, 200, ordered_json{{"ok", true}});
}

void FakeService::answer_printers(httplib::Response& res) const {
  // Joined by hand because a JSON library would reject or rewrite raw texts that are not valid
  // JSON. Two records give `{"printers":[first,second]}`, none gives `{"printers":[]}`.
  std::string body = R"({"printers":[)";
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < printers_.size(); ++i) {
      if (i > 0) body += ',';
      body += printers_[i];
    }
  }
  body += "]}";
  res.status = 200;
  res.set_content(body, "application/json");
}

void FakeService::answer_jobs(httplib::Response& res) const {
  ordered_json list = ordered_json::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& job : jobs_)
      list.push_back(ordered_json{{"id", job.id}, {"status", job.status}});
  }
  reply(res, 200, ordered_json{{"jobs", std::move(list)}});
}

void FakeService::answer_job_fetch(const CapturedRequest& request, httplib::Response& res) const {
  Handler answer;
  {
    std::lock_guard lock(mutex_);
    // Match 1 is what `(.+)` captured: "42" for /api/dira/jobs/42. It may contain slashes, which
    // are then part of the id.
    const auto it = job_answers_.find(request.matches.at(1));
    if (it != job_answers_.end()) answer = it->second;
  }
  // Also true for an id whose stored handler is null, which therefore gets 404 like an unknown
  // one.
  if (!answer) {
    reply_error(res, 404, "not found");
    return;
  }
  answer(request, res);
}

}  // namespace dira::fakes
