// The job runner: one task per claimed job, from fetching it to its outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "dira-core/src/agent.hpp"
#include "dira-core/src/runner_host.hpp"

namespace dira::core {

inline constexpr std::string_view kRunnerTarget = "dira_core::runner";

// The public host of the service's web site, named in the sentence about refused credentials.
inline constexpr std::string_view kServiceWebsiteHost = "tillerform.com";

// The context of one job, or of one resumed watch.
struct Runner {
  std::filesystem::path jobs_dir{};
  std::shared_ptr<ApiClient> api{};
  std::shared_ptr<Opener> opener{};
  std::shared_ptr<AdapterFactory> adapters{};
  LookupCredentials lookup_credentials{};
  InstalledSlicers installed_slicers{};
  std::shared_ptr<RunnerHost> host{};
  CancellationToken dira_token{};
  // The agent's timings (the watch's pace, how long a print may take to start, retry waits, the
  // download's chunk limit) and its sleep, which tests replace.
  AgentTimings timings{};
};

Runner new_runner(const std::shared_ptr<Agent>& agent, CancellationToken link_token);

// Claims the job and starts its task; nothing when it runs already or has finished in this process.
void start_job(const std::shared_ptr<Agent>& agent, std::string job_id);

// The task of one claimed job. It removes the job from `running_jobs` when it ends.
Task<> job_task(std::shared_ptr<Agent> agent, std::string job_id, CancellationToken job_token,
                CancellationToken link_token);

// Runs one job to its hand-over or end; true when the service said the computer was unlinked.
Task<bool> run_job(Runner& runner, std::string job_id, CancellationToken job_token);

struct FetchFound {
  Job job;
};
struct FetchUnlinked {};
struct FetchMissing {};
using FetchOutcome = std::variant<FetchFound, FetchUnlinked, FetchMissing>;

Task<FetchOutcome> fetch_job(const Runner& runner, const std::string& job_id);

// Every byte but ASCII letters, digits and "-", ".", "_", "~" as "%XX".
std::string encode_path_segment(std::string_view text);

// The name a job's file gets on the printer: one plain file name, cleaned as the jobs folder
// cleans names (no folder, no "..", no control character; an empty name becomes a stand-in),
// with its extension kept. What the user reads keeps the service's own name.
std::string printer_file_name(std::string_view service_name);

// The sentence the user reads about a printer's failure.
std::string adapter_error_message(const AdapterError& error, std::string_view printer_name);

// Wall-clock seconds since 1970, 0 before then.
std::uint64_t now_unix();

}  // namespace dira::core
