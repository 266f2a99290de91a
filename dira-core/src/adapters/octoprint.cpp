#include "dira-core/src/adapters/octoprint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "platform/async/select.hpp"
#include "platform/text/ascii.hpp"

namespace dira::core {

namespace {

using nlohmann::json;

const json* path(const json& value, std::string_view outer, std::string_view inner) {
  return json_member(json_member(&value, outer), inner);
}

// Sends and checks an answer of the printer's API.
Task<std::expected<http::Response, AdapterError>> exchange(http::HttpClient& client,
                                                           http::Request request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(send_error(response.error()));
  co_return co_await check_octoprint_response(std::move(*response));
}

// A send that stops as soon as the token is cancelled, with a `Cancelled` error. The key
// requests race the token as well as the waits, so that a printer that stopped answering cannot
// hold up the end of its monitor for a whole request's time limit.
Task<std::expected<http::Response, AdapterError>> send_unless_cancelled(
    http::HttpClient& client, http::Request request, platform::CancellationToken token) {
  auto sent = co_await platform::unless_cancelled(client.send(std::move(request)), token);
  if (!sent) co_return std::unexpected(AdapterError::cancelled());
  if (!*sent) co_return std::unexpected(send_error(sent->error()));
  co_return std::move(**sent);
}

// Asks for a key; the app token that names the request in OctoPrint.
Task<std::expected<std::string, AdapterError>> ask_for_app_key(http::HttpClient& client,
                                                               const std::string& base_url,
                                                               platform::CancellationToken token) {
  auto ask = printer_request("POST", base_url + "/plugin/appkeys/request");
  ask.json(json{{"app", kAppKeyAppName}}.dump()).timeout(kPrinterRequestTimeout);
  DIRA_CO_TRY(auto asked, co_await send_unless_cancelled(client, std::move(ask), token));
  DIRA_CO_TRY(auto checked, co_await check_octoprint_response(std::move(asked)));
  DIRA_CO_TRY(const json answer, co_await read_printer_json(checked));
  const json* app_token = json_member(&answer, "app_token");
  if (!app_token || !app_token->is_string()) {
    co_return std::unexpected(AdapterError::http("OctoPrint gave no app token"));
  }
  co_return app_token->get<std::string>();
}

// One poll of the request: the granted key, nothing while the user has not decided, or the
// error that ends the polling.
Task<std::expected<std::optional<std::string>, AdapterError>> poll_app_key(
    http::HttpClient& client, const std::string& poll_url, platform::CancellationToken token) {
  auto poll = printer_request("GET", poll_url);
  poll.timeout(kPrinterRequestTimeout);
  DIRA_CO_TRY(http::Response response,
              co_await send_unless_cancelled(client, std::move(poll), token));
  const int status = response.status();
  if (status == 202) co_return std::nullopt;
  if (status == 404) {
    co_return std::unexpected(
        AdapterError::http("OctoPrint said no, or nobody pressed Allow in time"));
  }
  if (status != 200) {
    co_return std::unexpected(AdapterError::http(fmt::format("OctoPrint answered {}", status)));
  }
  DIRA_CO_TRY(const json granted, co_await read_printer_json(response));
  const json* key = json_member(&granted, "api_key");
  if (!key || !key->is_string()) {
    co_return std::unexpected(AdapterError::http("OctoPrint sent no key"));
  }
  co_return key->get<std::string>();
}

}  // namespace

OctoPrintAdapter::OctoPrintAdapter(std::string base_url, std::optional<std::string> api_key,
                                   std::shared_ptr<http::HttpClient> client,
                                   Duration upload_stall_limit)
    : base_(std::move(base_url)),
      api_key_(std::move(api_key)),
      http_(std::move(client)),
      upload_stall_limit_(upload_stall_limit) {}

http::Request OctoPrintAdapter::with_key(http::Request request) const {
  if (api_key_) add_api_key(request, *api_key_);
  return request;
}

Task<std::expected<PrinterStatus, AdapterError>> OctoPrintAdapter::status() {
  if (!api_key_) {
    PrinterStatus waiting;
    waiting.state = PrinterState::NeedsApproval;
    waiting.message = "Press Allow in OctoPrint";
    co_return waiting;
  }
  auto request = with_key(printer_request("GET", base_ + "/api/job"));
  request.timeout(kPrinterRequestTimeout);
  DIRA_CO_TRY(auto response, co_await exchange(*http_, std::move(request)));
  DIRA_CO_TRY(const json answer, co_await read_printer_json(response));
  co_return read_octoprint_job(answer);
}

Task<std::expected<bool, AdapterError>> OctoPrintAdapter::send(std::filesystem::path file,
                                                               std::string file_name) {
  auto request = with_key(printer_request("POST", base_ + "/api/files/local"));
  request.stall_limit(upload_stall_limit_);
  request.multipart({http::TextPart{.name = "select", .value = "true"},
                     http::TextPart{.name = "print", .value = "true"},
                     file_part(std::move(file), std::move(file_name))});
  auto sent = co_await http_->send(std::move(request));
  if (!sent) co_return std::unexpected(upload_error(sent.error()));
  auto response = co_await check_octoprint_response(std::move(*sent));
  if (!response) {
    // A conflict means busy only for an OctoPrint that prints; one that is offline or in error
    // answers the same way.
    if (response.error().kind() == AdapterError::Kind::Busy) {
      co_return std::unexpected(co_await refusal_by_status(*this));
    }
    co_return std::unexpected(response.error());
  }
  // OctoPrint takes a file even while it is printing another one and then answers success with
  // "effectivePrint": false rather than a conflict; taking that for a started print would
  // report a print that never began. An answer without the member counts as a started print.
  auto answer = co_await read_printer_json(*response);
  if (answer) {
    const json* effective = json_member(&*answer, "effectivePrint");
    if (effective && effective->is_boolean() && !effective->get<bool>()) {
      co_return std::unexpected(co_await refusal_by_status(*this));
    }
  }
  co_return true;
}

Task<std::expected<void, AdapterError>> OctoPrintAdapter::cancel() {
  auto request = with_key(printer_request("POST", base_ + "/api/job"));
  request.json(R"({"command":"cancel"})").timeout(kPrinterRequestTimeout);
  DIRA_CO_TRY_VOID(co_await exchange(*http_, std::move(request)));
  co_return std::expected<void, AdapterError>{};
}

PrinterStatus read_octoprint_job(const json& answer) {
  const json* state_member = json_member(&answer, "state");
  const std::string state =
      state_member && state_member->is_string() ? state_member->get<std::string>() : "Offline";
  // OctoPrint's state words are compared in lower case. Lower-casing ASCII alone is enough: the
  // only non-ASCII letters whose lower case holds an ASCII letter are the Kelvin sign (to "k",
  // which no state word holds) and the dotted capital I (to "i" and a combining dot, which can
  // never continue a state word), so full Unicode lower-casing could not change a single match.
  const std::string lower = platform::text::ascii_lower(state);

  std::optional<double> progress;
  bool complete = false;
  if (const json* completion = path(answer, "progress", "completion");
      completion && completion->is_number()) {
    const double value = completion->get<double>();
    progress = std::clamp(value / 100.0, 0.0, 1.0);
    complete = value >= 100.0;
  }

  std::optional<std::uint64_t> time_left;
  if (const json* left = path(answer, "progress", "printTimeLeft"); left) {
    if (left->is_number_unsigned()) {
      time_left = left->get<std::uint64_t>();
    } else if (left->is_number_integer() && left->get<std::int64_t>() >= 0) {
      time_left = static_cast<std::uint64_t>(left->get<std::int64_t>());
    }
  }

  PrinterStatus status;
  if (const json* file = path(answer, "job", "file"); file) {
    if (const json* name = json_member(file, "name"); name && name->is_string()) {
      status.job_name = name->get<std::string>();
    }
  }

  auto keep_progress = [&](PrinterState printer_state) {
    status.state = printer_state;
    status.progress = progress;
    status.time_left = time_left;
  };
  if (lower.starts_with("printing") || lower == "starting" || lower == "finishing") {
    keep_progress(PrinterState::Printing);
  } else if (lower.starts_with("paus")) {
    keep_progress(PrinterState::Paused);
  } else if (lower == "cancelling") {
    keep_progress(PrinterState::Printing);
    status.outcome = PrintOutcome::Stopped;
    status.message = "Cancelling";
  } else if (lower == "resuming") {
    keep_progress(PrinterState::Paused);
  } else if (lower.contains("error")) {
    status.state = PrinterState::Error;
    status.outcome = PrintOutcome::Error;
    status.message = state;
  } else if (lower.starts_with("offline") || lower.starts_with("closed") ||
             lower.contains("connecting") || lower.contains("opening")) {
    status.state = PrinterState::Offline;
    status.message = state;
  } else if (lower == "operational" && complete) {
    status.state = PrinterState::Finished;
    status.outcome = PrintOutcome::Finished;
    status.progress = progress;
  } else if (lower == "operational" && status.job_name && !status.job_name->empty() && !progress) {
    // What OctoPrint shows right after "Cancelling": the file still chosen, its completion gone.
    status.state = PrinterState::Idle;
    status.outcome = PrintOutcome::Stopped;
  } else {
    status.state = PrinterState::Idle;
  }
  return status;
}

Task<std::expected<std::string, AdapterError>> request_app_key(
    std::string base_url, std::shared_ptr<http::HttpClient> client,
    platform::CancellationToken token, Duration poll_interval) {
  DIRA_CO_TRY(const std::string app_token, co_await ask_for_app_key(*client, base_url, token));
  const std::string poll_url = base_url + "/plugin/appkeys/request/" + app_token;
  // OctoPrint forgets a request that is no longer polled, and answers 404 once the user has
  // said no or its own dialog has expired; so the loop needs no limit of its own.
  for (;;) {
    const bool waited = co_await platform::sleep_for(poll_interval, token);
    if (!waited) co_return std::unexpected(AdapterError::cancelled());
    DIRA_CO_TRY(auto polled, co_await poll_app_key(*client, poll_url, token));
    if (polled) co_return std::move(*polled);
  }
}

}  // namespace dira::core
