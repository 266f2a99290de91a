#include "dira-core/src/settings.hpp"

#include <nlohmann/json.hpp>

#include "dira-core/src/store_io.hpp"
#include "platform/json/optional.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/record.hpp"
#include "platform/json/writer.hpp"

namespace dira::core {

namespace json = platform::json;

// Declared ahead of the readers below, which find them by argument-dependent lookup.
const json::Record<Account>& json_record(json::Tag<Account>);
const json::Record<WatchedJob>& json_record(json::Tag<WatchedJob>);
const json::Record<Settings>& json_record(json::Tag<Settings>);
const json::Record<JobReport>& json_record(json::Tag<JobReport>);

namespace {

// The keys that are read each on their own, as records of one member.
struct StartingJobs {
  std::vector<WatchedJob> jobs{};
};
struct PendingOutcomes {
  std::vector<JobReport> outcomes{};
};

// The shared record reader also takes a record in its array form; this file only ever holds
// objects, so an array where a record belongs is refused before the record is read.
bool next_is_array(json::Reader& reader) {
  const auto c = reader.peek();
  return c && *c == '[';
}

template <class T>
std::expected<void, json::Error> read_object(json::Reader& reader, T& out) {
  if (next_is_array(reader)) return std::unexpected(reader.invalid_type("an object"));
  return json::read_value(reader, out);
}

std::expected<void, json::Error> read_account(json::Reader& reader, Settings& settings) {
  return read_object(reader, settings.account);
}

// A list of records, each of them an object.
template <class T>
std::expected<void, json::Error> read_objects(json::Reader& reader, std::vector<T>& list) {
  const auto c = reader.peek();
  if (!c || *c != '[') return std::unexpected(reader.invalid_type("a sequence"));
  if (auto nested = reader.enter(); !nested) return nested;
  reader.eat();
  list.clear();
  bool first = true;
  for (;;) {
    const auto more = reader.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto item = read_object(reader, list.emplace_back()); !item) return item;
  }
  reader.leave();
  return reader.end_array();
}

std::expected<void, json::Error> read_watched_jobs(json::Reader& reader, Settings& settings) {
  return read_objects(reader, settings.watched_jobs);
}

std::expected<void, json::Error> read_starting_jobs(json::Reader& reader, StartingJobs& out) {
  return read_objects(reader, out.jobs);
}

std::expected<void, json::Error> read_pending_outcomes(json::Reader& reader, PendingOutcomes& out) {
  return read_objects(reader, out.outcomes);
}

const json::Record<StartingJobs>& json_record(json::Tag<StartingJobs>) {
  static constexpr json::Field<StartingJobs> fields[] = {
      {"startingJobs", json::Presence::Defaulted, &read_starting_jobs},
  };
  static constexpr json::Record<StartingJobs> record{"Settings", fields};
  return record;
}

const json::Record<PendingOutcomes>& json_record(json::Tag<PendingOutcomes>) {
  static constexpr json::Field<PendingOutcomes> fields[] = {
      {"pendingOutcomes", json::Presence::Defaulted, &read_pending_outcomes},
  };
  static constexpr json::Record<PendingOutcomes> record{"Settings", fields};
  return record;
}

// The whole file read as `T`, which picks its own keys out and skips the others.
template <class T>
std::optional<T> read_part(std::string_view bytes) {
  json::Reader reader(bytes);
  T part;
  if (!read_object(reader, part) || !reader.end()) return std::nullopt;
  return part;
}

}  // namespace

const json::Record<Account>& json_record(json::Tag<Account>) {
  static constexpr json::Field<Account> fields[] = {
      json::required<&Account::name>("name"),
  };
  static constexpr json::Record<Account> record{"Account", fields};
  return record;
}

const json::Record<WatchedJob>& json_record(json::Tag<WatchedJob>) {
  static constexpr json::Field<WatchedJob> fields[] = {
      json::required<&WatchedJob::job_id>("jobId"),
      json::required<&WatchedJob::printer_id>("printerId"),
      json::required<&WatchedJob::file_name>("fileName"),
      json::required<&WatchedJob::started_at_unix>("startedAtUnix"),
  };
  static constexpr json::Record<WatchedJob> record{"WatchedJob", fields};
  return record;
}

const json::Record<Settings>& json_record(json::Tag<Settings>) {
  static constexpr json::Field<Settings> fields[] = {
      json::optional<&Settings::agent_id>("agentId"),
      {"account", json::Presence::Optional, &read_account},
      json::optional<&Settings::start_at_login>("startAtLogin"),
      {"watchedJobs", json::Presence::Defaulted, &read_watched_jobs},
  };
  static constexpr json::Record<Settings> record{"Settings", fields};
  return record;
}

const json::Record<JobReport>& json_record(json::Tag<JobReport>) {
  static constexpr json::Field<JobReport> fields[] = {
      json::required<&JobReport::id>("id"),
      json::required<&JobReport::status>("status"),
      json::optional<&JobReport::progress>("progress"),
      json::optional<&JobReport::time_left_seconds>("timeLeftSeconds"),
      json::optional<&JobReport::error>("error"),
  };
  static constexpr json::Record<JobReport> record{"JobReport", fields};
  return record;
}

Settings load_settings(const std::filesystem::path& config_json) {
  const auto bytes = store_io::read_file(config_json);
  if (!bytes) return {};
  // The keys that record how jobs stand are read apart from the rest: a damaged link or choice
  // must not make this computer forget a print it started or an outcome the service is owed.
  Settings settings = read_part<Settings>(*bytes).value_or(Settings{});
  if (auto starting = read_part<StartingJobs>(*bytes))
    settings.starting_jobs = std::move(starting->jobs);
  if (auto pending = read_part<PendingOutcomes>(*bytes)) {
    settings.pending_outcomes = std::move(pending->outcomes);
  }
  return settings;
}

std::expected<void, std::string> save_settings(const Settings& settings,
                                               const std::filesystem::path& config_json) {
  using Json = nlohmann::ordered_json;
  const auto jobs = [](const std::vector<WatchedJob>& list) {
    Json out = Json::array();
    for (const auto& job : list) {
      out.push_back(Json{{"jobId", job.job_id},
                         {"printerId", job.printer_id},
                         {"fileName", job.file_name},
                         {"startedAtUnix", job.started_at_unix}});
    }
    return out;
  };
  Json record = Json::object();
  record["agentId"] = json::or_null(settings.agent_id);
  record["account"] = settings.account ? Json{{"name", settings.account->name}} : Json(nullptr);
  record["startAtLogin"] = json::or_null(settings.start_at_login);
  record["watchedJobs"] = jobs(settings.watched_jobs);
  // Written only while they hold something, so that the file of a computer with nothing under
  // way is the one it always was.
  if (!settings.starting_jobs.empty()) record["startingJobs"] = jobs(settings.starting_jobs);
  if (!settings.pending_outcomes.empty()) {
    Json outcomes = Json::array();
    for (const auto& outcome : settings.pending_outcomes) outcomes.push_back(to_json(outcome));
    record["pendingOutcomes"] = std::move(outcomes);
  }

  auto temporary = config_json;
  temporary.replace_extension(".json.tmp");
  return store_io::replace_file(config_json, temporary, json::write_pretty(record), 0666);
}

}  // namespace dira::core
