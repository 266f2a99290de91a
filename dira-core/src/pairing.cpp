#include "dira-core/src/pairing.hpp"

#include <fmt/format.h>

#include <atomic>
#include <limits>

#include "dira-core/src/lifecycle.hpp"
#include "dira-core/src/printers.hpp"
#include "dira-core/src/qr.hpp"
#include "dira-core/src/runner.hpp"
#include "dira-core/src/snapshot.hpp"
#include "platform/async/select.hpp"
#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"

namespace dira::core {

namespace json = platform::json;

// The service's answer to a pairing request.
struct PairResponse {
  std::string code{};
  std::string pair_id{};
  std::string poll_secret{};
  std::string verification_url{};
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 2;
};

// The one member every poll answer has; what else an answer holds depends on it.
struct PollStatus {
  std::string status{};
};

struct PollApproved {
  std::string status{};
  std::string agent_id{};
  std::string token{};
  Account account{};
};

const json::Record<PairResponse>& json_record(json::Tag<PairResponse>) {
  static constexpr json::Field<PairResponse> fields[] = {
      json::required<&PairResponse::code>("code"),
      json::required<&PairResponse::pair_id>("pairId"),
      json::required<&PairResponse::poll_secret>("pollSecret"),
      json::required<&PairResponse::verification_url>("verificationUrl"),
      json::required<&PairResponse::expires_in>("expiresIn"),
      json::or_default<&PairResponse::interval>("interval"),
  };
  static const json::Record<PairResponse> record{.name = "PairResponse", .fields = fields};
  return record;
}

const json::Record<PollStatus>& json_record(json::Tag<PollStatus>) {
  static constexpr json::Field<PollStatus> fields[] = {
      json::required<&PollStatus::status>("status")};
  static const json::Record<PollStatus> record{.name = "PollResponse", .fields = fields};
  return record;
}

const json::Record<PollApproved>& json_record(json::Tag<PollApproved>) {
  static constexpr json::Field<PollApproved> fields[] = {
      json::required<&PollApproved::status>("status"),
      json::required<&PollApproved::agent_id>("agentId"),
      json::required<&PollApproved::token>("token"),
      json::required<&PollApproved::account>("account"),
  };
  static const json::Record<PollApproved> record{.name = "PollResponse", .fields = fields};
  return record;
}

namespace {

enum class PollOutcome { Pending, Approved, Denied, Expired };

struct PollAnswer {
  PollOutcome outcome = PollOutcome::Pending;
  PollApproved approved{};
};

// The record is picked by the answer's status; an answer of any other shape is unreadable, and
// the error then names nothing of what the service sent.
Task<std::expected<PollAnswer, ApiError>> read_poll_answer(http::Response response) {
  const auto unreadable = ApiError::unexpected("the pairing answer");
  auto body = co_await response.bytes(kServiceAnswerLimit);
  if (!body) co_return std::unexpected(ApiClient::body_error(std::move(body.error())));
  const auto status = json::read_record<PollStatus>(*body);
  if (!status) co_return std::unexpected(unreadable);
  PollAnswer answer;
  if (status->status == "pending") {
    answer.outcome = PollOutcome::Pending;
  } else if (status->status == "denied") {
    answer.outcome = PollOutcome::Denied;
  } else if (status->status == "expired") {
    answer.outcome = PollOutcome::Expired;
  } else if (status->status == "approved") {
    auto approved = json::read_record<PollApproved>(*body);
    if (!approved) co_return std::unexpected(unreadable);
    answer.outcome = PollOutcome::Approved;
    answer.approved = std::move(*approved);
  } else {
    co_return std::unexpected(unreadable);
  }
  co_return answer;
}

// One JSON request without the bearer token, with the service's 30 s limit.
Task<std::expected<http::Response, ApiError>> post_json(const ApiClient& api, std::string_view path,
                                                        nlohmann::ordered_json body) {
  auto request = http::Request::post(api.api_url(path).text());
  request.json(json::write_compact(body)).timeout(api.call_limit());
  auto response = co_await api.send(std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return co_await api.check_response(std::move(*response));
}

// Everything the poll task holds for its life.
struct Poll {
  std::string pair_id;
  std::string poll_secret;
  std::uint64_t expires_in;
  std::uint64_t interval;
};

void approve(const std::shared_ptr<Agent>& agent, const CancellationToken& attempt,
             PollApproved approved) {
  if (auto stored = agent->secrets->set(agent->token_entry(), approved.token); !stored) {
    fail_pairing(*agent, attempt, fmt::format("Couldn't save the link: {}", stored.error()));
    publish_state(*agent);
    return;
  }
  {
    auto settings = agent->settings.lock();
    settings->agent_id = approved.agent_id;
    settings->account = approved.account;
    if (auto saved = save_settings(*settings, agent->config_json()); !saved) {
      log::warn(kAgentTarget, "couldn't save settings: {}", saved.error());
    }
  }
  agent->api->set_token(approved.token);
  agent->state.with([&](AgentState& state) {
    state.dira = DiraState::Linked;
    state.pairing.reset();
    state.pairing_error.reset();
    state.account = std::move(approved.account);
    state.unlinked_by_server = false;
  });
  publish_state(*agent);
  start_dira_tasks(agent);
}

Task<> poll_pairing(std::shared_ptr<Agent> agent, Poll poll, CancellationToken token) {
  const Duration second = agent->timings.service_second;
  // An expiry the clock cannot hold counts as no expiry at all.
  const auto max_seconds = static_cast<std::uint64_t>(Duration::max().count() / second.count() / 2);
  const auto lifetime = std::max<std::uint64_t>(poll.expires_in, 1);
  const std::optional<Clock::time_point> deadline =
      lifetime < max_seconds
          ? std::optional(Clock::now() + second * static_cast<Duration::rep>(lifetime))
          : std::nullopt;
  const Duration every =
      second * static_cast<Duration::rep>(std::clamp<std::uint64_t>(poll.interval, 1, 10));

  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["pairId"] = poll.pair_id;
  request["pollSecret"] = poll.poll_secret;

  for (;;) {
    if (!co_await agent->timings.sleep(every, token)) co_return;
    if (deadline && Clock::now() > *deadline) {
      fail_pairing(*agent, token, "expired");
      publish_state(*agent);
      co_return;
    }
    std::expected<PollAnswer, ApiError> answer = std::unexpected(ApiError::cancelled());
    auto response = co_await post_json(*agent->api, "/api/dira/pair/poll", request);
    if (response) {
      answer = co_await read_poll_answer(std::move(*response));
    } else {
      answer = std::unexpected(std::move(response.error()));
    }
    // A pairing cancelled meanwhile drops whatever came back, an approval included.
    if (token.is_cancelled()) co_return;
    if (!answer) {
      log::debug(kAgentTarget, "pairing poll: {}", answer.error().text());
      continue;
    }
    switch (answer->outcome) {
      case PollOutcome::Pending:
        continue;
      case PollOutcome::Denied:
        fail_pairing(*agent, token, "denied");
        publish_state(*agent);
        co_return;
      case PollOutcome::Expired:
        fail_pairing(*agent, token, "expired");
        publish_state(*agent);
        co_return;
      case PollOutcome::Approved:
        approve(agent, token, std::move(answer->approved));
        co_return;
    }
  }
}

// The link state without the pairing: linked exactly while an account is held.
DiraState link_state(const AgentState& state) {
  return state.account ? DiraState::Linked : DiraState::Unlinked;
}

// A failed request of `attempt`: its token leaves the slot, and a code still on show whose poll
// has been stopped (this attempt stopped it, or the one that did failed as well) is taken off, so
// that the window does not wait for an approval nobody polls for. While a live attempt holds the
// slot the code stays: that attempt replaces it, or takes it off when it fails too.
void end_failed_attempt(Agent& agent, const CancellationToken& attempt, const std::string& error) {
  agent.pairing_token.with([&](std::optional<CancellationToken>& slot) {
    if (slot == attempt) slot.reset();
  });
  attempt.cancel();
  const bool changed = agent.state.with([&](AgentState& state) {
    if (!state.pairing) return false;
    const bool polled = agent.pairing_token.with(
        [](const std::optional<CancellationToken>& slot) { return slot && !slot->is_cancelled(); });
    if (polled) return false;
    state.dira = link_state(state);
    state.pairing.reset();
    state.pairing_error = error;
    return true;
  });
  if (changed) publish_state(agent);
}

// `now` plus `seconds`, held at the largest time rather than wrapping round.
std::uint64_t expiry_after(std::uint64_t now, std::uint64_t seconds) {
  constexpr auto kLatest = std::numeric_limits<std::uint64_t>::max();
  return seconds > kLatest - now ? kLatest : now + seconds;
}

}  // namespace

void fail_pairing(Agent& agent, const CancellationToken& attempt, std::string text) {
  agent.state.with([&](AgentState& state) {
    // A pairing ended by its canceller, or replaced by a new one, is no longer this poll's to end.
    if (attempt.is_cancelled()) return;
    state.dira = link_state(state);
    state.pairing.reset();
    state.pairing_error = std::move(text);
  });
}

Task<std::expected<PairingInfo, std::string>> begin_pairing(std::shared_ptr<Agent> agent) {
  // The attempt's token is in the slot from the start, so that a cancel, or a newer attempt,
  // that comes while the request is under way reaches this attempt too.
  const CancellationToken attempt;
  if (auto earlier =
          agent->pairing_token.with([&](auto& slot) { return std::exchange(slot, attempt); })) {
    earlier->cancel();
  }

  nlohmann::ordered_json request = nlohmann::ordered_json::object();
  request["name"] = agent->device_name;
  request["platform"] = "linux";
  request["appVersion"] = agent->version;
  auto response = co_await post_json(*agent->api, "/api/dira/pair", request);
  std::expected<PairResponse, ApiError> answer = std::unexpected(ApiError::cancelled());
  if (response) {
    answer = co_await agent->api->read_json<PairResponse>(std::move(*response));
  } else {
    answer = std::unexpected(std::move(response.error()));
  }
  if (!answer) {
    const std::string error = answer.error().text();
    end_failed_attempt(*agent, attempt, error);
    co_return std::unexpected(error);
  }

  const auto page = platform::Url::parse(answer->verification_url);
  if (!page || (page->scheme() != "http" && page->scheme() != "https")) {
    const std::string error = "The server sent a link that isn't a web page";
    end_failed_attempt(*agent, attempt, error);
    co_return std::unexpected(error);
  }

  PairingInfo pairing{.code = answer->code,
                      .verification_url = answer->verification_url,
                      .qr_svg = qr_svg(answer->verification_url),
                      .expires_at_unix = expiry_after(now_unix(), answer->expires_in)};
  const bool shown = agent->state.with([&](AgentState& state) {
    // Cancelled meanwhile by the user or by a newer attempt: this code must not show.
    if (attempt.is_cancelled()) return false;
    state.dira = DiraState::Pairing;
    state.pairing = pairing;
    state.pairing_error.reset();
    state.unlinked_by_server = false;
    return true;
  });
  if (!shown) co_return std::unexpected(ApiError::cancelled().text());
  publish_state(*agent);

  // Not a child of the root token: stopping the agent does not end a pairing.
  spawn_task(poll_pairing(agent,
                          Poll{.pair_id = answer->pair_id,
                               .poll_secret = answer->poll_secret,
                               .expires_in = answer->expires_in,
                               .interval = answer->interval},
                          attempt),
             "pairing poll");
  co_return pairing;
}

Task<> unlink_agent(std::shared_ptr<Agent> agent) {
  // Counted for as long as it is under way, so that the service's own end of the link meanwhile
  // is taken for this unlink and not told to the user.
  struct Counted {
    std::atomic<unsigned>& count;
    explicit Counted(std::atomic<unsigned>& c) : count(c) { ++count; }
    ~Counted() { --count; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
  } unlinking(agent->user_unlinks);
  auto request = http::Request::post(agent->api->api_url("/api/dira/unlink").text());
  agent->api->authorize(request);
  request.timeout(agent->api->call_limit());
  auto response = co_await agent->api->send(std::move(request));
  std::optional<ApiError> failure;
  if (response) {
    auto checked = co_await agent->api->check_response(std::move(*response));
    if (!checked) failure = std::move(checked.error());
  } else {
    failure = std::move(response.error());
  }
  if (failure) log::warn(kAgentTarget, "couldn't unlink on the server: {}", failure->text());
  forget_dira(*agent, false);
}

void cancel_pairing(Agent& agent) {
  if (auto token =
          agent.pairing_token.with([](auto& slot) { return std::exchange(slot, std::nullopt); })) {
    token->cancel();
  }
  agent.state.with([](AgentState& state) {
    if (state.dira == DiraState::Pairing) {
      state.dira = link_state(state);
      state.pairing.reset();
    }
  });
  publish_state(agent);
}

}  // namespace dira::core
