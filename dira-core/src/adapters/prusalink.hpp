// The PrusaDira printer adapter: status, uploads that start a print and cancelling the current
// job over the printer's HTTP API (paths under "/api/v1/"), with an API key or HTTP Digest.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/adapter.hpp"
#include "adapters/factory.hpp"
#include "platform/digest/digest.hpp"

namespace dira::core {

// What one answer of "/api/v1/status" says: the status, and the id of the printer's job when it
// names one.
struct PrusaDiraReading {
  PrinterStatus status{};
  std::optional<std::uint64_t> job_id{};
};

// Reads the status answer; members that are missing or of another type fall back, never fail.
PrusaDiraReading read_prusalink_status(const nlohmann::json& body);

// The first "WWW-Authenticate" value that is a Digest challenge, as it stands.
std::optional<std::string> digest_challenge(const http::Response& response);

class PrusaDiraAdapter final : public PrinterAdapter {
 public:
  using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

  // `settings` as `adapter_settings` gives them for a PrusaDira printer.
  PrusaDiraAdapter(AdapterSettings settings, std::shared_ptr<http::HttpClient> http);

  Task<std::expected<PrinterStatus, AdapterError>> status() override;
  // Uploads to the printer's USB storage, replacing a file of the same name, and prints it.
  Task<std::expected<bool, AdapterError>> send(std::filesystem::path file,
                                               std::string file_name) override;
  // Cancels the job whose id the last status named; asks for the status first when none did.
  Task<std::expected<void, AdapterError>> cancel() override;
  [[nodiscard]] bool can_cancel() const override { return true; }

  // Sends one request with the printer's authentication: the API key when one is stored, else
  // HTTP Digest (an upload asks for a challenge first, so that its body goes only once).
  Task<std::expected<http::Response, AdapterError>> prusalink_request(
      std::string method, std::string path, ExtraHeaders headers,
      std::optional<std::filesystem::path> file);

  // The request as it is sent. The job file is streamed from disk when the request goes out; a
  // file that cannot be read then fails the send.
  [[nodiscard]] http::Request build_prusalink_request(
      const std::string& method, const std::string& path,
      const std::optional<std::string>& authorization, const ExtraHeaders& headers,
      const std::optional<std::filesystem::path>& file) const;

  // The "Authorization" value that answers `challenge` for this method and path; `Auth` when
  // it cannot be answered. The file is the body, which only "auth-int" reads.
  Task<std::expected<std::string, AdapterError>> digest_authorization(
      std::string challenge, std::string method, std::string path,
      std::optional<std::filesystem::path> file);

  // The id of the printer's job as the latest status that named one said.
  [[nodiscard]] std::optional<std::uint64_t> job_id() const;

 private:
  Task<std::expected<http::Response, AdapterError>> send_once(http::Request request);

  std::string base_;
  std::string username_;
  std::optional<std::string> api_key_;
  std::optional<std::string> password_;
  std::shared_ptr<http::HttpClient> http_;
  platform::digest::Client digest_;  // counts the uses of each nonce, under its own lock

  mutable std::mutex job_id_mutex_;  // held only to read or replace the id
  std::optional<std::uint64_t> job_id_;
};

}  // namespace dira::core
