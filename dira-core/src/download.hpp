// The job file's download into the jobs folder, and the names used there.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "dira-core/src/api.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/url/url.hpp"

namespace dira::core {

using platform::CancellationToken;

// Fetches `url` into `destination` through a ".part" file beside it; only https links, links on
// the service's own origin (which get the bearer token) and loopback links are fetched, and a
// redirect is followed only to where the link itself could have pointed.
Task<std::expected<void, ApiError>> download_file(const ApiClient& api, std::string url,
                                                  std::filesystem::path destination,
                                                  CancellationToken job_token,
                                                  Duration chunk_limit = std::chrono::seconds(60));

// Which links a job's file may be fetched from: https, the service's own origin (the only one
// that gets the bearer token) and the loopback host names; anything else is refused unsent.
struct LinkAccess {
  bool allowed = false;
  bool with_token = false;
  friend bool operator==(const LinkAccess&, const LinkAccess&) = default;
};
LinkAccess link_access(const platform::Url& link, const platform::Url& service_base);

// A text usable as one file name.
std::string safe_file_name(std::string_view text);

// The folder of one job in the jobs folder: the id made a safe name, readable, followed by "-"
// and the start of the raw id's SHA-256, so that ids that clean to the same name ("a/b" and
// "a_b") never share a folder.
std::string job_folder_name(std::string_view job_id);

// The download's temporary file: the destination with its extension replaced by "part".
std::filesystem::path part_path(const std::filesystem::path& destination);

}  // namespace dira::core
