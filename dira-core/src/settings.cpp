#include "settings.hpp"

#include <nlohmann/json.hpp>

#include "platform/json/optional.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/record.hpp"
#include "platform/json/writer.hpp"
#include "store_io.hpp"

namespace dira::core {

namespace json = platform::json;

// Declared ahead of the readers below, which find them by argument-dependent lookup.
const json::Record<Account>& json_record(json::Tag<Account>);
const json::Record<WatchedJob>& json_record(json::Tag<WatchedJob>);
const json::Record<Settings>& json_record(json::Tag<Settings>);

namespace {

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

std::expected<void, json::Error> read_watched_jobs(json::Reader& reader, Settings& settings) {
  const auto c = reader.peek();
  if (!c || *c != '[') return std::unexpected(reader.invalid_type("a sequence"));
  if (auto nested = reader.enter(); !nested) return nested;
  reader.eat();
  auto& jobs = settings.watched_jobs;
  jobs.clear();
  bool first = true;
  for (;;) {
    const auto more = reader.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto job = read_object(reader, jobs.emplace_back()); !job) return job;
  }
  reader.leave();
  return reader.end_array();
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

Settings load_settings(const std::filesystem::path& config_json) {
  const auto bytes = store_io::read_file(config_json);
  if (!bytes) return {};
  json::Reader reader(*bytes);
  Settings settings;
  if (!read_object(reader, settings) || !reader.end()) return {};
  return settings;
}

std::expected<void, std::string> save_settings(const Settings& settings,
                                               const std::filesystem::path& config_json) {
  using Json = nlohmann::ordered_json;
  Json jobs = Json::array();
  for (const auto& job : settings.watched_jobs) {
    jobs.push_back(Json{{"jobId", job.job_id},
                        {"printerId", job.printer_id},
                        {"fileName", job.file_name},
                        {"startedAtUnix", job.started_at_unix}});
  }
  Json record = Json::object();
  record["agentId"] = json::or_null(settings.agent_id);
  record["account"] = settings.account ? Json{{"name", settings.account->name}} : Json(nullptr);
  record["startAtLogin"] = json::or_null(settings.start_at_login);
  record["watchedJobs"] = std::move(jobs);

  auto temporary = config_json;
  temporary.replace_extension(".json.tmp");
  return store_io::replace_file(config_json, temporary, json::write_pretty(record), 0666);
}

}  // namespace dira::core
