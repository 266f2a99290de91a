/*
 * Ties the agent's records and enums to their JSON form. The name arrays serve both directions:
 * `wire_name` picks one name for writing, and `wire_names` hands out the whole list for a type.
 * Each `json_record` overload returns a constant table of a record's keys and says which are
 * required, and `platform::json::read_record` works from the record type. The writers at the end
 * build ordered JSON by hand, so their keys must be kept equal to those in the tables wherever the
 * same data is read back.
 */
#include "dira-core/src/records.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/json/optional.hpp"
#include "platform/json/writer.hpp"

namespace dira::core {

namespace json = platform::json;

namespace {

// A name's position is the numeric value of its enumerator, here and in the arrays below: value 1
// is written as "moonraker". Inserting or reordering on one side alone shifts the names of the
// values after it.
constexpr std::array<std::string_view, 4> kPrinterKinds = {"bambu_connect", "moonraker",
                                                           "prusalink", "octoprint"};
// A new state needs its name at the matching position; value 6, the last one here, is
// "needs_approval".
constexpr std::array<std::string_view, 7> kPrinterStates = {
    "idle", "printing", "paused", "finished", "error", "offline", "needs_approval"};
constexpr std::array<std::string_view, 4> kPrinterNeeds = {"nothing", "api_key", "password",
                                                           "approval"};
constexpr std::array<std::string_view, 8> kJobStatuses = {
    "queued", "sending", "handed_off", "printing", "done", "failed", "cancelled", "expired"};
constexpr std::array<std::string_view, 2> kJobActions = {"print", "open"};
constexpr std::array<std::string_view, 4> kSlicers = {"bambu_studio", "orcaslicer", "prusaslicer",
                                                      "cura"};

// The value must be below N, since the array's index operator does not check it. An enumerator
// added without a name would read past the end.
template <std::size_t N, class E>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
  return names[std::to_underlying(value)];
}

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and callers may keep
// it. The same holds for the overloads below.
std::string_view wire_name(PrinterKind kind) {
  return name_in(kPrinterKinds, kind);
}
std::string_view wire_name(PrinterState state) {
  return name_in(kPrinterStates, state);
}
std::string_view wire_name(PrinterNeeds needs) {
  return name_in(kPrinterNeeds, needs);
}
std::string_view wire_name(JobStatus status) {
  return name_in(kJobStatuses, status);
}
std::string_view wire_name(JobAction action) {
  return name_in(kJobActions, action);
}
std::string_view wire_name(Slicer slicer) {
  return name_in(kSlicers, slicer);
}

// The tag carries only a type: it selects the overload, which the shared return type could not do.
// The span refers to a constant with static lifetime, so it does not dangle.
std::span<const std::string_view> wire_names(json::Tag<PrinterKind>) {
  return kPrinterKinds;
}
std::span<const std::string_view> wire_names(json::Tag<PrinterState>) {
  return kPrinterStates;
}
std::span<const std::string_view> wire_names(json::Tag<PrinterNeeds>) {
  return kPrinterNeeds;
}
std::span<const std::string_view> wire_names(json::Tag<JobStatus>) {
  return kJobStatuses;
}
std::span<const std::string_view> wire_names(json::Tag<JobAction>) {
  return kJobActions;
}
std::span<const std::string_view> wire_names(json::Tag<Slicer>) {
  return kSlicers;
}

// The record is returned by reference and so must outlive the call. `fields` is static too, which
// gives it a constant address that a constexpr record can refer to. The other tables follow the
// same pattern.
const json::Record<PrinterConfig>& json_record(json::Tag<PrinterConfig>) {
  static constexpr json::Field<PrinterConfig> fields[] = {
      json::required<&PrinterConfig::id>("id"),
      json::required<&PrinterConfig::kind>("kind"),
      json::required<&PrinterConfig::name>("name"),
      json::optional<&PrinterConfig::vendor>("vendor"),
      json::optional<&PrinterConfig::model>("model"),
      json::optional<&PrinterConfig::host>("host"),
      json::optional<&PrinterConfig::port>("port"),
      json::optional<&PrinterConfig::serial>("serial"),
  };
  static constexpr json::Record<PrinterConfig> record{"PrinterConfig", fields};
  return record;
}

// Reads back what `write_credentials` stored, so the keys must match there. With no field
// required, an object that sets none of them is still acceptable.
const json::Record<Credentials>& json_record(json::Tag<Credentials>) {
  static constexpr json::Field<Credentials> fields[] = {
      json::optional<&Credentials::api_key>("apiKey"),
      json::optional<&Credentials::username>("username"),
      json::optional<&Credentials::password>("password"),
  };
  static constexpr json::Record<Credentials> record{
      .name = "Credentials", .fields = fields, .short_array = true};
  return record;
}

const json::Record<PrinterData>& json_record(json::Tag<PrinterData>) {
  static constexpr json::Field<PrinterData> fields[] = {
      json::required<&PrinterData::printer>("printer"),
      json::optional<&PrinterData::credentials>("credentials"),
  };
  static constexpr json::Record<PrinterData> record{"PrinterData", fields};
  return record;
}

// The key is "printerId" here, but plain "id" inside a printer's configuration; jobs differ in the
// same way between `JobData` and `Job`.
const json::Record<PrinterIdData>& json_record(json::Tag<PrinterIdData>) {
  static constexpr json::Field<PrinterIdData> fields[] = {
      json::required<&PrinterIdData::printer_id>("printerId"),
  };
  static constexpr json::Record<PrinterIdData> record{"PrinterIdData", fields};
  return record;
}

const json::Record<HelloData>& json_record(json::Tag<HelloData>) {
  static constexpr json::Field<HelloData> fields[] = {
      json::required<&HelloData::agent_id>("agentId"),
  };
  static constexpr json::Record<HelloData> record{"HelloData", fields};
  return record;
}

const json::Record<JobData>& json_record(json::Tag<JobData>) {
  static constexpr json::Field<JobData> fields[] = {
      json::required<&JobData::job_id>("jobId"),
  };
  static constexpr json::Record<JobData> record{"JobData", fields};
  return record;
}

const json::Record<PrintersResponse>& json_record(json::Tag<PrintersResponse>) {
  static constexpr json::Field<PrintersResponse> fields[] = {
      json::required<&PrintersResponse::printers>("printers"),
  };
  static constexpr json::Record<PrintersResponse> record{"PrintersResponse", fields};
  return record;
}

// Shares the keys "id" and "status" with the full `Job` table, so a change to either key concerns
// both.
const json::Record<JobSummary>& json_record(json::Tag<JobSummary>) {
  static constexpr json::Field<JobSummary> fields[] = {
      json::required<&JobSummary::id>("id"),
      json::required<&JobSummary::status>("status"),
  };
  static constexpr json::Record<JobSummary> record{"JobSummary", fields};
  return record;
}

const json::Record<JobsResponse>& json_record(json::Tag<JobsResponse>) {
  static constexpr json::Field<JobsResponse> fields[] = {
      json::required<&JobsResponse::jobs>("jobs"),
  };
  static constexpr json::Record<JobsResponse> record{"JobsResponse", fields};
  return record;
}

// The size may be absent, so code that uses it must cope with a file of unknown length.
const json::Record<JobFile>& json_record(json::Tag<JobFile>) {
  static constexpr json::Field<JobFile> fields[] = {
      json::required<&JobFile::url>("url"),
      json::required<&JobFile::name>("name"),
      json::required<&JobFile::format>("format"),
      json::optional<&JobFile::size>("size"),
  };
  static constexpr json::Record<JobFile> record{"JobFile", fields};
  return record;
}

// Printer and slicer are each optional whatever the action is. The table does not tie them to
// "print" or "open", so code handling a job must check the one it needs.
const json::Record<Job>& json_record(json::Tag<Job>) {
  static constexpr json::Field<Job> fields[] = {
      json::required<&Job::id>("id"),
      json::required<&Job::action>("action"),
      json::required<&Job::status>("status"),
      json::optional<&Job::printer>("printer"),
      json::optional<&Job::slicer>("slicer"),
      json::required<&Job::file>("file"),
      json::optional<&Job::expires_at>("expiresAt"),
  };
  static constexpr json::Record<Job> record{"Job", fields};
  return record;
}

void write_slicers(nlohmann::ordered_json& object, std::span<const Slicer> slicers) {
  // Created as an array explicitly, so that an empty span is written as [] and not as null.
  auto names = nlohmann::ordered_json::array();
  for (const Slicer slicer : slicers) names.push_back(wire_name(slicer));
  object["slicers"] = std::move(names);
}

void write_printer_kind(nlohmann::ordered_json& object, PrinterKind kind) {
  object["kind"] = wire_name(kind);
}

void write_printer_state(nlohmann::ordered_json& object, PrinterState state) {
  object["state"] = wire_name(state);
}

// Keys come out in the order in which they are assigned, so moving a line changes the text
// produced. Optional values keep their key even when absent, unlike in `write_credentials`, which
// leaves the key out.
nlohmann::ordered_json write_discovered(std::span<const DiscoveredPrinter> printers) {
  auto list = nlohmann::ordered_json::array();
  for (const DiscoveredPrinter& printer : printers) {
    // Starts as null and becomes an object with the first key assigned.
    nlohmann::ordered_json object;
    object["key"] = printer.key;
    write_printer_kind(object, printer.kind);
    object["vendor"] = json::or_null(printer.vendor);
    object["model"] = json::or_null(printer.model);
    object["name"] = printer.name;
    object["host"] = printer.host;
    object["port"] = json::or_null(printer.port);
    object["serial"] = json::or_null(printer.serial);
    object["needs"] = wire_name(printer.needs);
    list.push_back(std::move(object));
  }
  return list;
}

std::string write_credentials(const Credentials& credentials) {
  // Made an object at once: with no credential set the result is {}, where a default value would
  // be written as null. With only an API key "k" it is {"apiKey":"k"}.
  auto object = nlohmann::ordered_json::object();
  if (credentials.api_key) object["apiKey"] = *credentials.api_key;
  if (credentials.username) object["username"] = *credentials.username;
  if (credentials.password) object["password"] = *credentials.password;
  return json::write_compact(object);
}

}  // namespace dira::core
