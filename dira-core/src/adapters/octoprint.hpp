// The OctoPrint adapter: job status, upload-and-print and cancel over OctoPrint's HTTP API, and
// the application-key request by which the user grants this program a key inside OctoPrint.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dira-core/src/adapters/adapter.hpp"
#include "platform/async/cancellation.hpp"

namespace dira::core {

class OctoPrintAdapter final : public PrinterAdapter {
 public:
  OctoPrintAdapter(std::string base_url, std::optional<std::string> api_key,
                   std::shared_ptr<http::HttpClient> client,
                   Duration upload_stall_limit = kUploadStallLimit);

  // Without a key there is nothing to ask: the printer waits for the user to allow one.
  Task<std::expected<PrinterStatus, AdapterError>> status() override;
  // When OctoPrint refuses the print, or takes the file but will not print it, the reason is
  // told by its state: busy while it prints, else what keeps it from printing.
  Task<std::expected<bool, AdapterError>> send(std::filesystem::path file,
                                               std::string file_name) override;
  Task<std::expected<void, AdapterError>> cancel() override;
  [[nodiscard]] bool can_cancel() const override { return true; }

 private:
  http::Request with_key(http::Request request) const;

  const std::string base_;
  const std::optional<std::string> api_key_;
  const std::shared_ptr<http::HttpClient> http_;
  const Duration upload_stall_limit_;
};

// The status told by an answer of GET /api/job. Members that are missing or of another type
// fall back to their defaults; nothing here is an error. OctoPrint tells a cancelled print
// only for a moment ("Cancelling"), and then shows the file it was printing with no completion
// at all: that reads as idle with the outcome `Stopped`.
PrinterStatus read_octoprint_job(const nlohmann::json& answer);

// The name OctoPrint shows the user when asking whether to grant a key.
inline constexpr std::string_view kAppKeyAppName = "Tillerform Dira";
inline constexpr Duration kAppKeyPollInterval = std::chrono::seconds(2);

// Asks the OctoPrint at `base_url` for an application key and polls until the user has decided
// there: the granted key, or why there is none. Ends with `Other` "cancelled" as soon as `token`
// is cancelled. The requests carry no API key.
Task<std::expected<std::string, AdapterError>> request_app_key(
    std::string base_url, std::shared_ptr<http::HttpClient> client,
    platform::CancellationToken token, Duration poll_interval = kAppKeyPollInterval);

}  // namespace dira::core
