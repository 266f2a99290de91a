/*
 * Keeps a link to the service alive: `events_loop` connects, waits and reconnects until the link
 * ends. Each round goes through `connect_once`, which opens the event stream, fetches the printer
 * and job lists, then hands the stream to `read_stream`. There each chunk passes through
 * `EventStreamParser`, and each finished event goes to `dispatch`, which starts or cancels jobs
 * and changes printers on the shared `Agent`. `Next` carries the outcome back up: `BackOff` leads
 * to another connection, `End` stops the loop. The link token is tested again after awaits,
 * because the link can be forgotten while a request is under way.
 */
#include "dira-core/src/events.hpp"

#include <fmt/format.h>

#include <set>

#include "dira-core/src/discovery/refresh.hpp"
#include "dira-core/src/printers.hpp"
#include "dira-core/src/runner.hpp"
#include "dira-core/src/snapshot.hpp"
#include "platform/async/select.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace dira::core {

namespace json = platform::json;

ParsedChunk EventStreamParser::feed(std::string_view chunk) {
  ParsedChunk parsed;
  if (broken_) {
    parsed.broken = broken_;
    return parsed;
  }
  // A line may be split over chunks, so the unfinished tail waits in `pending_` and is searched
  // again once more bytes arrive.
  pending_.append(chunk);
  std::size_t start = 0;
  for (;;) {
    const auto lf = pending_.find('\n', start);
    if (lf == std::string::npos) break;
    std::string_view line(pending_.data() + start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    take_line(line, parsed.events);
    start = lf + 1;
    // Tested after each line rather than at the blank line that ends an event, so an oversized
    // event is stopped while still being assembled and never reaches `parsed.events`.
    if (data_size_ > kLimit) {
      broken_ = fmt::format("an event is larger than {} bytes", kLimit);
      break;
    }
  }
  // Erased once, after the loop: `line` is a view into `pending_` and `start` an offset in it, so
  // erasing inside the loop would invalidate both.
  pending_.erase(0, start);
  if (!broken_ && pending_.size() > kLimit) {
    broken_ = fmt::format("a line is longer than {} bytes", kLimit);
  }
  if (broken_) {
    pending_.clear();
    data_lines_.clear();
    parsed.broken = broken_;
  }
  return parsed;
}

void EventStreamParser::take_line(std::string_view raw, std::vector<StreamEvent>& out) {
  // Decoding waits for a whole line, so a multi-byte character split between two chunks is joined
  // before it is decoded.
  const std::string line = platform::text::decode_lossy(raw);
  if (line.empty()) {
    // A blank line ends an event. A name without data still makes one, with empty `data`; blank
    // lines with nothing gathered make none.
    if (event_name_ || !data_lines_.empty()) {
      StreamEvent event{.name = event_name_ ? std::move(*event_name_) : std::string("message")};
      // Moving the string out leaves the optional engaged, so without the reset the next unnamed
      // event would not get the name "message".
      event_name_.reset();
      for (std::size_t i = 0; i < data_lines_.size(); ++i) {
        if (i) event.data += '\n';
        event.data += data_lines_[i];
      }
      data_lines_.clear();
      data_size_ = 0;
      out.push_back(std::move(event));
    }
    return;
  }
  if (line.front() == ':') return;
  const auto colon = line.find(':');
  // Without a colon, `colon` is npos, so the whole line is the field name and the value stays
  // empty.
  const std::string_view field = std::string_view(line).substr(0, colon);
  std::string_view value;
  if (colon != std::string::npos) {
    value = std::string_view(line).substr(colon + 1);
    // Just one space goes: "data:  x" gives " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    data_lines_.emplace_back(value);
    // The extra 1 stands for the joining newline and makes empty data lines count too: "data: a"
    // and "data: b" add up to 4 and yield "a\nb".
    data_size_ += value.size() + 1;
  } else if (field == "event") {
    event_name_ = std::string(value);
  }
}

void set_connection(Agent& agent, ConnectionState connection) {
  agent.state.with([&](AgentState& state) { state.connection = connection; });
  publish_state(agent);
}

Task<http::BodyEvent> chunk_timeout(http::Response& response, Duration limit) {
  return response.next_chunk(limit);
}

namespace {

enum class Next { BackOff, End };

// Reads an event's payload as T, or logs why it cannot be read.
template <class T>
std::optional<T> payload_as(const StreamEvent& event, std::string_view payload) {
  auto record = json::read_record<T>(payload);
  if (!record) {
    log::warn(kAgentTarget, "bad {} event ({} error at column {})", event.name,
              json::category_name(record.error().category), record.error().column);
    return std::nullopt;
  }
  return std::move(*record);
}

bool blank(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Acts on one event; `End` when it ended the link.
Next dispatch(const std::shared_ptr<Agent>& agent, const StreamEvent& event) {
  // An event without data is read as an empty JSON object, since blank text would not parse as
  // JSON.
  const std::string_view payload =
      blank(event.data) ? std::string_view("{}") : std::string_view(event.data);
  const std::string& name = event.name;
  if (name == "hello") {
    if (auto hello = payload_as<HelloData>(event, payload)) {
      log::info(kAgentTarget, "connected as {}", hello->agent_id);
    }
  } else if (name == "job") {
    if (auto job = payload_as<JobData>(event, payload)) start_job(agent, std::move(job->job_id));
  } else if (name == "cancel") {
    if (auto job = payload_as<JobData>(event, payload)) {
      agent->running_jobs.with([&](auto& jobs) {
        // An id that isn't running is ignored. The entry stays in the map after the cancel;
        // `release_job` takes it out.
        if (auto it = jobs.find(job->job_id); it != jobs.end()) it->second.cancel();
      });
    }
  } else if (name == "scan") {
    spawn_task(refresh_task(agent), "scan");
  } else if (name == "printer.add" || name == "printer.update") {
    if (auto data = payload_as<PrinterData>(event, payload)) {
      if (data->credentials) {
        // Must come before `upsert_printer`, which is given `data->printer` by move while the id
        // and name are still needed here. A failed save is only logged, and the printer is taken
        // in all the same.
        auto saved = save_credentials(*agent->secrets, agent->dirs.profile, data->printer.id,
                                      *data->credentials);
        if (!saved) {
          log::warn(kAgentTarget, "couldn't keep credentials for {}: {}", data->printer.name,
                    saved.error());
        }
      }
      upsert_printer(agent, std::move(data->printer), true);
      prune_discovered(*agent);
    }
  } else if (name == "printer.remove") {
    if (auto data = payload_as<PrinterIdData>(event, payload))
      remove_printer(*agent, data->printer_id);
  } else if (name == "unlinked") {
    forget_dira(*agent, true);
    return Next::End;
  } else {
    log::debug(kAgentTarget, "ignoring event {}", name);
  }
  // For the caller this means carry on: `read_stream` looks only for `End` and otherwise goes to
  // the next event.
  return Next::BackOff;
}

// Takes in the configured printers: those the service no longer lists go, the others are added
// or kept (an unchanged printer keeps its monitor).
void take_printers(const std::shared_ptr<Agent>& agent, std::vector<PrinterConfig> printers) {
  std::set<std::string> listed;
  for (const auto& p : printers) listed.insert(p.id);
  // The ids are gathered first and removed afterwards, so the map isn't changed while it is
  // walked. With a and b held and b and c listed, a is removed, then b and c are upserted; an
  // empty list removes every printer.
  const auto gone = agent->printers.with([&](const auto& map) {
    std::vector<std::string> ids;
    for (const auto& [id, entry] : map) {
      if (!listed.contains(id)) ids.push_back(id);
    }
    return ids;
  });
  for (const auto& id : gone) remove_printer(*agent, id);
  for (auto& p : printers) upsert_printer(agent, std::move(p), false);
  prune_discovered(*agent);
}

Task<Next> read_stream(std::shared_ptr<Agent> agent, CancellationToken link,
                       http::Response response) {
  // A new parser for each connection, so half a line left by a dropped stream can't run into the
  // start of the next one.
  EventStreamParser parser;
  for (;;) {
    // The quiet limit applies to each wait for a chunk, not to the stream as a whole, so a stream
    // that keeps sending can stay open indefinitely.
    auto got = co_await platform::unless_cancelled(
        chunk_timeout(response, agent->timings.stream_quiet_limit), link);
    if (!got) co_return Next::End;
    if (std::holds_alternative<platform::TimedOut>(*got)) {
      log::info(kAgentTarget, "events stream went quiet, reconnecting");
      co_return Next::BackOff;
    }
    if (std::holds_alternative<http::BodyEnd>(*got)) co_return Next::BackOff;
    if (auto* error = std::get_if<http::HttpError>(&*got)) {
      log::info(kAgentTarget, "events stream: {}", error->text());
      co_return Next::BackOff;
    }
    // The events complete before a break of the limit are handled first: a cancel among them
    // would never come again.
    auto parsed = parser.feed(std::get<std::string>(*got));
    for (const auto& event : parsed.events) {
      // A link that has ended meanwhile acts on nothing more of its stream.
      if (link.is_cancelled()) co_return Next::End;
      if (dispatch(agent, event) == Next::End) co_return Next::End;
    }
    if (parsed.broken) {
      log::info(kAgentTarget, "events stream: {}", *parsed.broken);
      co_return Next::BackOff;
    }
  }
}

Task<Next> connect_once(std::shared_ptr<Agent> agent, CancellationToken link, unsigned& attempt) {
  const ApiClient& api = *agent->api;
  auto request = http::Request::get(api.api_url("/api/dira/events").text());
  api.authorize(request);
  request.header("Accept", "text/event-stream").header("Cache-Control", "no-cache");
  // The stream is opened before the lists are fetched, so that a change made between the two still
  // arrives as an event.
  std::expected<http::Response, ApiError> stream = co_await api.send(std::move(request));
  if (stream) stream = co_await api.check_response(std::move(*stream));
  // A link forgotten while a request was under way must not be acted on: its token is gone, so
  // the answer may well be a 401 that would forget the link a second time, or printers that
  // would come back after the user unlinked.
  if (link.is_cancelled()) co_return Next::End;
  if (!stream) {
    if (stream.error().kind() == ApiError::Kind::Unlinked) {
      forget_dira(*agent, true);
      co_return Next::End;
    }
    log::info(kAgentTarget, "events: {}", stream.error().text());
    co_return Next::BackOff;
  }
  set_connection(*agent, ConnectionState::Online);
  // Reset as soon as the stream is accepted, so a later drop starts again from the shortest step
  // of the back-off list, even if fetching the lists fails.
  attempt = 0;

  // The stream stays open, unread, while the lists are fetched; what it brings meanwhile waits.
  auto printers = co_await get_json<PrintersResponse>(api, "/api/dira/printers");
  if (link.is_cancelled()) co_return Next::End;
  if (!printers && printers.error().kind() == ApiError::Kind::Unlinked) {
    forget_dira(*agent, true);
    co_return Next::End;
  }
  // A failed fetch must not pass for an empty list, which would remove every printer. It is
  // logged, the printers stay as they are and the stream is still read.
  if (printers) {
    take_printers(agent, std::move(printers->printers));
  } else {
    log::warn(kAgentTarget, "printers: {}", printers.error().text());
  }

  auto jobs = co_await get_json<JobsResponse>(api, "/api/dira/jobs");
  if (link.is_cancelled()) co_return Next::End;
  if (!jobs && jobs.error().kind() == ApiError::Kind::Unlinked) {
    forget_dira(*agent, true);
    co_return Next::End;
  }
  if (jobs) {
    for (auto& job : jobs->jobs) {
      // Jobs with another status are passed over here.
      if (job.status == JobStatus::Queued || job.status == JobStatus::Sending)
        start_job(agent, std::move(job.id));
    }
  } else {
    log::warn(kAgentTarget, "jobs: {}", jobs.error().text());
  }

  co_return co_await read_stream(agent, link, std::move(*stream));
}

}  // namespace

Task<> events_loop(std::shared_ptr<Agent> agent, CancellationToken link) {
  unsigned attempt = 0;
  for (;;) {
    if (link.is_cancelled()) co_return;
    set_connection(*agent, ConnectionState::Connecting);
    const Next next = co_await connect_once(agent, link, attempt);
    if (next == Next::End) co_return;
    // Reached only for `BackOff`. An ended link returns above without writing its state, so it
    // can't overwrite what a newer link has stored.
    set_connection(*agent, ConnectionState::Offline);
    const auto& backoff = agent->timings.reconnect_backoff;
    // The last entry repeats once the list is used up: with three entries, attempts 0, 1, 2 and 3
    // wait for entries 0, 1, 2 and 2. The list must not be empty, as `size() - 1` would wrap
    // round.
    const Duration wait = backoff[std::min<std::size_t>(attempt, backoff.size() - 1)];
    ++attempt;
    const bool waited = co_await agent->timings.sleep(wait, link);
    if (!waited) co_return;
  }
}

}  // namespace dira::core
