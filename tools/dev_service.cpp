/*
 * Plays a whole print service in one process: it links an agent, sends it prints and moves a
 * simulated printer along. An agent asks to pair, a person decides on the link page, and the
 * agent's next poll fetches the token with which it opens an event stream. A print then goes out
 * as a stored job, a refreshed job list and an event on the open streams, and the agent's reports
 * bring the status back to the console. Request handlers and the ticker thread share the maps,
 * jobs and streams under mutex_, which is not recursive, so helpers that lock must be called
 * without it.
 */
#include "tools/dev_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <utility>

#include "tests/fakes/json_reply.hpp"

namespace dira::tools {

namespace {

// The answers here are plain json, so their keys go out sorted.
using fakes::reply;
using fakes::reply_error;
using fakes::string_members;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Sets both the deadline kept in the pairing and the expiresIn told to the agent, so the two
// agree: 600 seconds is ten minutes.
constexpr std::uint64_t kPairingSeconds = 600;
constexpr const char* kPrinterId = "demo-klipper";
constexpr const char* kPrinterName = "Demo Klipper";
// How long the simulated print takes, in ticks of one second.
constexpr double kPrintSeconds = 90;
// The agent gives up a stream that stays silent for a minute; a comment keeps it open.
constexpr auto kKeepAlive = std::chrono::seconds(15);

// The alphabet must not be empty: the distribution includes both ends, so the last index is size -
// 1, which would wrap around for a size of 0. The engine is thread_local, so requests served on
// different threads share no generator state.
std::string random_text(std::string_view alphabet, std::size_t length) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[pick(engine)];
  return out;
}

// Text from requests (the device name, a code) goes into pages only escaped.
std::string html_escape(std::string_view text) {
  // One pass over the input, so the ampersand that starts a replacement is not escaped again. Both
  // quotes are covered because the text also lands inside attributes, such as a form's action.
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The title is escaped here, but the body goes in as it stands, so callers must escape whatever
// they put into it. With refresh set the browser reloads the page every 3 seconds. The doubled
// braces in the style are how fmt writes single ones.
void reply_page(httplib::Response& res, int status, std::string_view title, std::string_view body,
                bool refresh = false) {
  res.status = status;
  res.set_content(
      fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>{0}</title>{2}"
                  "<style>body{{font-family:sans-serif;max-width:40em;margin:2em auto;"
                  "line-height:1.4}}code{{font-size:1.4em}}button{{font-size:1em;"
                  "padding:.4em 1em;margin-right:.5em}}td,th{{padding:.2em .8em;"
                  "text-align:left}}</style></head><body><h1>{0}</h1>{1}</body></html>",
                  html_escape(title), body,
                  refresh ? "<meta http-equiv=\"refresh\" content=\"3\">" : ""),
      "text/html; charset=utf-8");
}

// A small but real G-code file: a few square layers, enough for the printer to take it.
std::string demo_gcode() {
  std::string out = "; Tillerform Dira demo cube\nG28\nG90\nM82\nG92 E0\n";
  // M82 makes extruder positions absolute, so e runs on from layer to layer instead of starting
  // again. Five moves of 0.8 add 4 a layer: layer 1 ends at Z0.20 with E4.000, layer 50 at Z10.00
  // with E200.000.
  double e = 0;
  for (int layer = 1; layer <= 50; ++layer) {
    out += fmt::format("G1 Z{:.2f} F600\n", layer * 0.2);
    for (const auto& [x, y] : {std::pair{90, 90}, {110, 90}, {110, 110}, {90, 110}, {90, 90}}) {
      e += 0.8;
      out += fmt::format("G1 X{} Y{} E{:.3f} F1800\n", x, y, e);
    }
  }
  return out + "M104 S0\nM140 S0\nM84\n";
}

}  // namespace

// The handlers capture this, so the object must stay where it is for as long as the servers run;
// copying is deleted in the class.
DevService::DevService(int port) : service_(port) {
  service_.handle(fakes::Endpoint::kPair,
                  [this](const auto& req, auto& res) { answer_pair(req, res); });
  service_.handle(fakes::Endpoint::kPoll,
                  [this](const auto& req, auto& res) { answer_poll(req, res); });
  service_.handle(fakes::Endpoint::kEvents,
                  [this](const auto& req, auto& res) { answer_events(req, res); });
  service_.handle(fakes::Endpoint::kReport,
                  [this](const auto& req, auto& res) { answer_report(req, res); });
  // The printer is constructed before the service, as the members are declared in that order, so
  // its port is already there to be listed.
  service_.set_printers({printer_config()});

  auto& server = service_.server();
  server.on("GET", "/dira/link", [this](const auto& req, auto& res) { show_link(req, res); });
  server.on("POST", "/dira/link", [this](const auto& req, auto& res) { decide_link(req, res); });
  server.on("GET", "/", [this](const auto&, auto& res) { show_console(res); });
  server.on("POST", "/console/print", [this](const auto&, auto& res) {
    send_print();
    // 303 makes the browser fetch the console with a GET after the POST, so reloading the page it
    // lands on does not send another print.
    res.status = 303;
    res.set_header("Location", "/");
  });
  server.on("POST", "/console/cancel", [this](const fakes::CapturedRequest& req, auto& res) {
    cancel(req.param("job").value_or(""));
    res.status = 303;
    res.set_header("Location", "/");
  });
  // Whatever the name after /files/, the same G-code is served; the job id in the URL is not
  // looked up.
  server.on("GET", "/files/(.+)", [](const auto&, auto& res) {
    res.status = 200;
    res.set_content(demo_gcode(), "application/octet-stream");
  });

  // Started last, once the handlers and the printer list are in place. Each round sleeps a second,
  // then advances the print; the keep-alive goes out on the first round at which 15 seconds have
  // passed since the last one.
  ticker_ = std::thread([this] {
    auto last_keep_alive = Clock::now();
    while (!stopping_.load()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      tick();
      if (Clock::now() - last_keep_alive >= kKeepAlive) {
        // In an event stream a line that begins with a colon is a comment, which clients ignore,
        // and the blank line ends the block.
        broadcast(": keep-alive\n\n");
        last_keep_alive = Clock::now();
      }
    }
  });
}

// The ticker is joined before the servers stop because it still uses the printer and the streams.
// It checks the flag only between rounds, so this can wait for about a second.
DevService::~DevService() {
  stopping_.store(true);
  if (ticker_.joinable()) ticker_.join();
  service_.stop();
  printer_.stop();
}

bool DevService::running() {
  return service_.server().running() && printer_.server().running();
}

// Used both for the printer list and inside each job, so a job names its printer with the same id
// and address that the agent was given in the list.
json DevService::printer_config() const {
  return json{{"id", kPrinterId},     {"kind", "moonraker"},
              {"name", kPrinterName}, {"model", "Simulated Klipper"},
              {"host", "127.0.0.1"},  {"port", printer_.port()}};
}

void DevService::answer_pair(const fakes::CapturedRequest& request, httplib::Response& res) {
  const auto asked = string_members(request.body, {"name", "platform", "appVersion"});
  if (!asked) return reply_error(res, 400, "bad request");
  // The code is for people and leaves out I, O, 0 and 1, which are easily confused; it looks like
  // KXRT-4829. The secret goes only to the agent in the reply, and a poll must present it along
  // with the pair id.
  Pairing pairing{
      .code = random_text("ABCDEFGHJKLMNPQRSTUVWXYZ", 4) + "-" + random_text("23456789", 4),
      .poll_secret = random_text("0123456789abcdef", 32),
      .device = asked->at("name").get<std::string>(),
      .expires = Clock::now() + std::chrono::seconds(kPairingSeconds),
  };
  std::string pair_id;
  {
    std::lock_guard lock(mutex_);
    // One counter numbers pairings, agents and jobs alike: in a fresh service the first pairing is
    // pair-1, its agent is agent-2 and the first print job-3. The pairing is stored before the
    // reply, so the agent's first poll finds it.
    pair_id = fmt::format("pair-{}", next_id_++);
    pairings_[pair_id] = pairing;
  }
  fmt::print("pairing {} asked by \"{}\": open {}/dira/link?code={}\n", pairing.code,
             pairing.device, base_url(), pairing.code);
  // Stdout is usually fully buffered when it is a pipe or a file; without the flush the link to
  // open could stay in the buffer.
  std::fflush(stdout);
  reply(res, 200,
        json{{"code", pairing.code},
             {"pairId", pair_id},
             {"pollSecret", pairing.poll_secret},
             {"verificationUrl", base_url() + "/dira/link?code=" + pairing.code},
             {"expiresIn", kPairingSeconds},
             {"interval", 2}});
}

// A poll moves nothing while the pairing waits; the first one after an approval creates the agent
// and its token. An unknown id and a wrong secret get the same 404.
void DevService::answer_poll(const fakes::CapturedRequest& request, httplib::Response& res) {
  const auto poll = string_members(request.body, {"pairId", "pollSecret"});
  if (!poll) return reply_error(res, 400, "bad request");
  std::unique_lock lock(mutex_);
  const auto it = pairings_.find(poll->at("pairId").get<std::string>());
  if (it == pairings_.end() || it->second.poll_secret != poll->at("pollSecret").get<std::string>())
    return reply_error(res, 404, "not found");
  Pairing& pairing = it->second;
  // A denied pairing stays in the map, so later polls hear denied again. The deadline counts only
  // while a decision is pending: a pairing approved after 599 seconds still yields its token to a
  // poll at 601.
  if (pairing.status == PairStatus::kDenied) return reply(res, 200, json{{"status", "denied"}});
  if (pairing.status == PairStatus::kPending) {
    if (Clock::now() >= pairing.expires) return reply(res, 200, json{{"status", "expired"}});
    return reply(res, 200, json{{"status", "pending"}});
  }
  // Approved: the token is handed out once; the pairing is then used up.
  const auto agent_id = fmt::format("agent-{}", next_id_++);
  const auto token = random_text("0123456789abcdef", 40);
  agents_[token] = agent_id;
  // This ends the life of the pairing reference above, so nothing below may use it. Another poll
  // with the same id gets 404.
  pairings_.erase(it);
  // The lock is released before calling into the service, and the token is registered there before
  // the reply goes out, so the agent can use it as soon as it reads it.
  lock.unlock();
  service_.issue_token(token);
  fmt::print("linked {}\n", agent_id);
  std::fflush(stdout);
  reply(res, 200,
        json{{"status", "approved"},
             {"agentId", agent_id},
             {"token", token},
             {"account", json{{"name", "Demo Maker"}}}});
}

// Returns a list because codes are random and two pairings could share one. The pointers lead into
// pairings_, where a poll may erase an entry, so they hold only as long as the caller keeps the
// lock.
std::vector<DevService::Pairing*> DevService::pending_with_code(const std::string& code) {
  std::vector<Pairing*> found;
  for (auto& [id, pairing] : pairings_) {
    if (pairing.code == code && pairing.status == PairStatus::kPending &&
        Clock::now() < pairing.expires) {
      found.push_back(&pairing);
    }
  }
  return found;
}

// Showing the page decides nothing; only the POST from one of its buttons does. The device name is
// copied out under the lock, so the page is built without holding it.
void DevService::show_link(const fakes::CapturedRequest& request, httplib::Response& res) {
  const auto code = request.param("code").value_or("");
  std::string device;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = pending_with_code(code);
    known = !found.empty();
    if (known) device = found.back()->device;
  }
  if (!known) {
    return reply_page(res, 404, "No such code",
                      "<p>This pairing code is unknown, used up or expired. Ask Tillerform Dira "
                      "for a new one.</p>");
  }
  const auto action = [&](std::string_view decision) {
    // The result goes into an HTML attribute, hence the escaped ampersand between the parameters;
    // the browser turns it back into a plain one.
    return fmt::format("/dira/link?code={}&amp;decision={}", html_escape(code), decision);
  };
  reply_page(
      res, 200, "Link a computer",
      fmt::format("<p>The computer <b>{}</b> asks to print for the account "
                  "<b>Demo Maker</b>.</p><p>Its code: <code>{}</code></p>"
                  "<form method=\"post\" action=\"{}\"><button>Link it</button></form>"
                  "<form method=\"post\" action=\"{}\"><button>Refuse</button></form>",
                  html_escape(device), html_escape(code), action("approve"), action("deny")));
}

void DevService::decide_link(const fakes::CapturedRequest& request, httplib::Response& res) {
  const auto code = request.param("code").value_or("");
  // Only the exact word approve links; a missing or different decision counts as a refusal.
  const bool approve = request.param("decision") == "approve";
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    // This only marks the pairing; the token is made when the agent next polls. A second click
    // finds nothing pending and gets the 404 below, so a decision cannot be reversed.
    for (Pairing* pairing : pending_with_code(code)) {
      pairing->status = approve ? PairStatus::kApproved : PairStatus::kDenied;
      found = true;
    }
  }
  if (!found) return reply_page(res, 404, "No such code", "<p>Nothing to decide.</p>");
  reply_page(res, 200, approve ? "Linked" : "Refused",
             approve ? "<p>The computer is linked; Tillerform Dira shows it in a moment.</p>"
                       "<p><a href=\"/\">Send it a print</a></p>"
                     : "<p>The computer was not linked.</p>");
}

void DevService::answer_events(const fakes::CapturedRequest& request, httplib::Response& res) {
  // The service let the request through, so it carries a token it issued.
  const auto header = request.header("Authorization").value_or("");
  // Drops the seven characters of "Bearer " to leave the token. The min keeps a shorter or missing
  // header from making substr throw; it gives an empty token instead.
  const auto token = header.substr(std::min<std::size_t>(header.size(), 7));
  std::string agent_id;
  {
    std::lock_guard lock(mutex_);
    // Checked with contains first, because indexing an unknown token would insert it into agents_.
    agent_id = agents_.contains(token) ? agents_[token] : "agent";
  }
  res.status = 200;
  auto stream = fakes::ResponseStream::attach(res);
  // The greeting is pushed before the stream joins streams_, so no broadcast can come ahead of it.
  stream->push(fakes::sse_event("hello", json{{"agentId", agent_id}}.dump()));
  std::lock_guard lock(mutex_);
  streams_.push_back(std::move(stream));
}

// Reaches only the streams open now; nothing is kept for an agent that connects later, which
// learns of jobs from the published list. Finished streams are dropped here, before the push.
void DevService::broadcast(const std::string& event) {
  std::lock_guard lock(mutex_);
  std::erase_if(streams_, [](const auto& s) { return s->finished(); });
  for (const auto& stream : streams_) stream->push(event);
}

void DevService::answer_report(const fakes::CapturedRequest& request, httplib::Response& res) {
  // With exceptions off, a malformed body parses to a discarded value, which is not an object and
  // so gets the 400 as well.
  const auto body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return reply_error(res, 400, "bad request");
  bool jobs_changed = false;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = body.find("jobs"); it != body.end() && it->is_array()) {
      for (const auto& report : *it) {
        // A malformed entry is skipped by itself, so the rest of the report still counts.
        if (!report.is_object() || !report.contains("id") || !report.contains("status")) continue;
        for (auto& job : jobs_) {
          if (report["id"] == job.id && report["status"].is_string()) {
            // The status is taken over as the agent words it. The detail is replaced too, so a
            // report without an error clears an earlier one.
            job.status = report["status"].get<std::string>();
            job.detail = report.contains("error") && report["error"].is_string()
                             ? report["error"].get<std::string>()
                             : "";
            jobs_changed = true;
          }
        }
      }
    }
    // The report comes every few seconds; only a new state of a printer or a job is worth a
    // line.
    if (const auto it = body.find("printers"); it != body.end() && it->is_array()) {
      for (const auto& printer : *it) {
        if (!printer.is_object() || !printer.contains("id") || !printer["id"].is_string()) continue;
        const auto it_state = printer.find("state");
        const auto state = it_state != printer.end() && it_state->is_string()
                               ? it_state->get<std::string>()
                               : std::string("?");
        // A printer not seen before starts with an empty string, so its first state is printed.
        // The prefix in the key keeps printers and jobs with equal ids apart.
        auto& last = logged_[fmt::format("printer {}", printer["id"].get<std::string>())];
        if (last != state) {
          last = state;
          fmt::print("report: printer {} is {}\n", printer["id"].get<std::string>(), state);
        }
      }
    }
    for (const auto& job : jobs_) {
      auto& last = logged_[fmt::format("job {}", job.id)];
      // The detail is part of what is compared, so a new error under the same status is printed
      // too: status failed with detail offline reads "failed (offline)".
      const auto status = job.detail.empty() ? job.status : job.status + " (" + job.detail + ")";
      if (last != status) {
        last = status;
        fmt::print("report: {} is {}\n", job.id, status);
      }
    }
    std::fflush(stdout);
  }
  // Must come after the block above, since publish_jobs takes mutex_ itself and would deadlock if
  // it were still held.
  if (jobs_changed) publish_jobs();
  reply(res, 200, json{{"ok", true}});
}

// The list the agent fetches after each connection: a job it already reported keeps that status,
// so a job that has ended is not sent again.
void DevService::publish_jobs() {
  // The jobs are copied under the lock and handed to the service after it is released.
  std::vector<fakes::JobListing> listing;
  {
    std::lock_guard lock(mutex_);
    for (const auto& job : jobs_) listing.push_back({.id = job.id, .status = job.status});
  }
  service_.set_jobs(listing);
}

// The order matters: the job's details and the new list are in place before the event names the
// job, so an agent that reacts at once finds it. Returns the id to use with job_status and cancel.
std::string DevService::send_print() {
  std::string id;
  {
    std::lock_guard lock(mutex_);
    id = fmt::format("job-{}", next_id_++);
    jobs_.push_back(DemoJob{.id = id});
  }
  // The file is generated anew for each download, but always with the same content, so this size
  // matches what /files/ serves.
  const auto gcode_size = demo_gcode().size();
  service_.set_job(id, json{{"id", id},
                            {"action", "print"},
                            {"status", "queued"},
                            {"printer", printer_config()},
                            {"file",
                             {{"url", fmt::format("{}/files/{}.gcode", base_url(), id)},
                              {"name", "dira-demo-cube.gcode"},
                              {"format", "gcode"},
                              {"size", gcode_size}}}});
  publish_jobs();
  broadcast(fakes::sse_event("job", json{{"jobId", id}}.dump()));
  fmt::print("sent {}\n", id);
  std::fflush(stdout);
  return id;
}

std::string DevService::job_status(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& job : jobs_) {
    if (job.id == job_id) return job.status;
  }
  // An unknown id gives an empty string, which differs from the "queued" of a job not yet reported
  // on.
  return {};
}

// Only asks the agent to cancel. The job's status here stays as it is until a report changes it,
// and an empty id, as from a request without the job parameter, is ignored.
void DevService::cancel(const std::string& job_id) {
  if (job_id.empty()) return;
  broadcast(fakes::sse_event("cancel", json{{"jobId", job_id}}.dump()));
}

// One second of the simulated printer: a running print moves on until it is complete.
void DevService::tick() {
  auto print = printer_.print();
  // A print that is paused, ended or not started keeps its progress, as only the printing state
  // moves on.
  if (print.state != "printing") return;
  print.print_duration += 1;
  // Progress is the share of the 90 ticks done: the 45th gives 0.5, shown as 50 % on the console,
  // and the 90th gives 1.0, which completes the print.
  print.progress = std::min(1.0, print.print_duration / kPrintSeconds);
  if (print.progress >= 1.0) print.state = "complete";
  printer_.set_print(std::move(print));
}

void DevService::show_console(httplib::Response& res) {
  const auto print = printer_.print();
  std::string body = fmt::format(
      "<p>Service: <code>{}</code></p><p>Printer <b>{}</b> (simulated Moonraker at {}): {}",
      html_escape(base_url()), kPrinterName, html_escape(printer_url()), html_escape(print.state));
  if (print.state == "printing") {
    body += fmt::format(", {:.0f} %", print.progress * 100);
  }
  body +=
      "</p><form method=\"post\" action=\"/console/print\"><button>Send a print</button></form>";
  // Held from here to the end, as the count, the job table and the empty check read shared state.
  std::lock_guard lock(mutex_);
  // A computer that unlinked has its token revoked by the service.
  const auto linked = std::count_if(agents_.begin(), agents_.end(), [&](const auto& agent) {
    return service_.knows_token(agent.first);
  });
  body += fmt::format("<p>Linked computers: {}</p>", linked);
  if (!jobs_.empty()) {
    body += "<table><tr><th>Job</th><th>Status</th><th></th></tr>";
    for (const auto& job : jobs_) {
      // Only these three statuses get a Cancel button; any other text the agent reports shows the
      // job without one.
      const bool open =
          job.status == "queued" || job.status == "sending" || job.status == "printing";
      body += fmt::format("<tr><td>{}</td><td>{}{}</td><td>{}</td></tr>", html_escape(job.id),
                          html_escape(job.status),
                          job.detail.empty() ? "" : ": " + html_escape(job.detail),
                          open ? fmt::format("<form method=\"post\" action=\"/console/cancel?"
                                             "job={}\"><button>Cancel</button></form>",
                                             html_escape(job.id))
                               : "");
    }
    body += "</table>";
  }
  // The refresh keeps the statuses and the progress current without a click.
  reply_page(res, 200, "Tillerform development service", body, true);
}

}  // namespace dira::tools
