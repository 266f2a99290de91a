/*
 * Checks how the records exchanged with the service are read from JSON and written back. Reading
 * is driven by one table: each row holds a check, an input and the expected outcome, and the check
 * turns either a matching record or the reader's error into a plain string to compare. Writing is
 * compared as compact text, so key order and the handling of absent values count too.
 */
#include "dira-core/src/records.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json/writer.hpp"

namespace {

using namespace dira::core;
namespace json = dira::platform::json;

// Gives "ok" when the text reads as `want`, else the reader's error text.
using Check = std::function<std::string(std::string_view)>;

// Builds a check that owns the expected record. A failed read gives its error text, so a row that
// should be "ok" shows the reason when it is not.
template <class T>
Check reads(T want) {
  return [want = std::move(want)](std::string_view text) -> std::string {
    const auto got = json::read_record<T>(text);
    if (!got) return got.error().text();
    return *got == want ? "ok" : "read, but not as expected";
  };
}

// For rows that must fail. If the text is accepted after all, the check gives "read", which
// matches none of the expected error texts.
template <class T>
Check refused() {
  return [](std::string_view text) -> std::string {
    const auto got = json::read_record<T>(text);
    return got ? "read" : got.error().text();
  };
}

PrinterConfig voron() {
  return {.id = "p1", .kind = PrinterKind::Moonraker, .name = "Voron"};
}

// Shares the id "p1" with voron but differs in kind and name, so the rows about ports need to vary
// only the port.
PrinterConfig voron_with_port(std::optional<std::uint16_t> port) {
  auto config = voron();
  config.kind = PrinterKind::Octoprint;
  config.name = "O";
  config.port = port;
  return config;
}

// Has to say the same as JOB_FILE below, since the rows that use the macro expect this file in the
// job they read.
const JobFile kFile{.url = "https://x.test/f.gcode", .name = "f.gcode", .format = "gcode"};

Job queued_print() {
  return {.id = "j1", .action = JobAction::Print, .status = JobStatus::Queued, .file = kFile};
}

// A macro and not a constant, because only string literals are joined to their neighbours at
// compile time; the rows put it in the middle of their JSON.
#define JOB_FILE R"("file":{"url":"https://x.test/f.gcode","name":"f.gcode","format":"gcode"})"

struct Case {
  std::string_view name;
  // Hides the record type behind a plain function, so one table can hold rows for all the records.
  Check check;
  std::string_view input;
  std::string_view want;  // "ok" or the error text
};

// The columns in the errors tell where the reader stopped. A missing field is noticed at the
// closing brace: the config without a name is 30 characters long and fails at column 30. A bad
// number is reported at its last digit, and a repeated key right after its name, at column 15,
// before its value is read. Text after the record is reported at its first character that is not a
// blank.
const std::vector<Case>& cases() {
  // Records can also arrive as arrays in field order. Credentials accept a short array and leave
  // the rest absent, while PrinterConfig wants all eight elements even though five of them may be
  // null. An unknown key is skipped with everything nested in it. The job with every field uses
  // the largest 64-bit size, which would lose digits if it were read as a floating point number.
  static const std::vector<Case> all = {
      {"config with an unknown nested key", reads(voron()),
       R"({"id":"p1","kind":"moonraker","extra":{"a":[1,{"b":[]}]},"name":"Voron"})", "ok"},
      {"config without name", refused<PrinterConfig>(), R"({"id":"p1","kind":"moonraker"})",
       "missing field `name` at line 1 column 30"},
      {"port too large", refused<PrinterConfig>(),
       R"({"id":"p1","kind":"octoprint","name":"O","port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 53"},
      {"negative port", refused<PrinterConfig>(),
       R"({"id":"p1","kind":"octoprint","name":"O","port":-1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 50"},
      {"port with a fraction", refused<PrinterConfig>(),
       R"({"id":"p1","kind":"octoprint","name":"O","port":80.0})",
       "invalid type: floating point `80.0`, expected u16 at line 1 column 52"},
      {"null port", reads(voron_with_port(std::nullopt)),
       R"({"id":"p1","kind":"octoprint","name":"O","port":null})", "ok"},
      {"largest port", reads(voron_with_port(65535)),
       R"({"id":"p1","kind":"octoprint","name":"O","port":65535})", "ok"},
      {"unknown kind", refused<PrinterConfig>(), R"({"id":"p1","kind":"klipper","name":"K"})",
       "unknown variant `klipper`, expected one of `bambu_connect`, `moonraker`, `prusalink`, "
       "`octoprint` at line 1 column 27"},
      {"config as a short array", refused<PrinterConfig>(), R"(["p1","moonraker","V"])",
       "invalid length 3, expected struct PrinterConfig with 8 elements at line 1 column 22"},
      {"config as a full array", reads(voron()),
       R"(["p1","moonraker","Voron",null,null,null,null,null])", "ok"},

      {"job with a printer id in place of a printer", refused<Job>(),
       R"({"id":"j1","action":"print","status":"queued","printer":"p1",)" JOB_FILE "}",
       R"(invalid type: string "p1", expected struct PrinterConfig at line 1 column 60)"},
      {"job without action", refused<Job>(), R"({"id":"j1","status":"queued",)" JOB_FILE "}",
       "missing field `action` at line 1 column 103"},
      {"job without slicer", reads(queued_print()),
       R"({"id":"j1","action":"print","status":"queued",)" JOB_FILE "}", "ok"},
      {"job with a null slicer and printer", reads(queued_print()),
       R"({"id":"j1","action":"print","status":"queued","slicer":null,"printer":null,)" JOB_FILE
       "}",
       "ok"},
      {"job with id twice", refused<Job>(),
       R"({"id":"j1","id":"j2","action":"print","status":"queued",)" JOB_FILE "}",
       "duplicate field `id` at line 1 column 15"},
      {"job with an unknown action", refused<Job>(),
       R"({"id":"j1","action":"scan","status":"queued",)" JOB_FILE "}",
       "unknown variant `scan`, expected `print` or `open` at line 1 column 26"},
      {"job with every field",
       reads(Job{.id = "j2",
                 .action = JobAction::Open,
                 .status = JobStatus::Sending,
                 .printer = voron(),
                 .slicer = Slicer::Prusaslicer,
                 .file = JobFile{"u", "n.3mf", "3mf", 18446744073709551615u},
                 .expires_at = "2030-01-01T00:00:00Z"}),
       R"({"id":"j2","action":"open","status":"sending",)"
       R"("printer":{"id":"p1","kind":"moonraker","name":"Voron"},"slicer":{"prusaslicer":null},)"
       R"("file":{"url":"u","name":"n.3mf","format":"3mf","size":18446744073709551615},)"
       R"("expiresAt":"2030-01-01T00:00:00Z"})",
       "ok"},

      {"credentials from an empty object", reads(Credentials{}), "{}", "ok"},
      {"credentials from an empty array", reads(Credentials{}), "[]", "ok"},
      {"credentials from a short array", reads(Credentials{.api_key = "k"}), R"(["k"])", "ok"},
      {"credentials with a null field", reads(Credentials{.username = "u"}),
       R"({"apiKey":null,"username":"u"})", "ok"},
      {"credentials from a long array", refused<Credentials>(), R"(["k","u","p","x"])",
       "trailing characters at line 1 column 14"},
      {"credentials followed by text", refused<Credentials>(), R"({"apiKey":"k"}x)",
       "trailing characters at line 1 column 15"},

      {"hello followed by an object", refused<HelloData>(), R"({"agentId":"a"} {"x":1})",
       "trailing characters at line 1 column 17"},
      {"hello followed by a word", refused<HelloData>(), R"({"agentId":"a"} word)",
       "trailing characters at line 1 column 17"},
      {"hello", reads(HelloData{"a"}), R"({"agentId":"a"})", "ok"},
      {"job data as an empty array", refused<JobData>(), "[]",
       "invalid length 0, expected struct JobData with 1 element at line 1 column 2"},
      {"job data as an array", reads(JobData{"j"}), R"(["j"])", "ok"},
      {"printer id data", reads(PrinterIdData{"p9"}), R"({"printerId":"p9"})", "ok"},
      {"printer data without credentials", reads(PrinterData{.printer = voron()}),
       R"({"printer":{"id":"p1","kind":"moonraker","name":"Voron"},"credentials":null})", "ok"},
      {"printer data with credentials",
       reads(PrinterData{voron(), Credentials{.api_key = "k", .password = "p"}}),
       R"({"credentials":{"password":"p","apiKey":"k"},)"
       R"("printer":{"id":"p1","kind":"moonraker","name":"Voron"}})",
       "ok"},
      {"printer data without printer", refused<PrinterData>(), R"({"credentials":{}})",
       "missing field `printer` at line 1 column 18"},

      {"printers", reads(PrintersResponse{{voron(), voron_with_port(80)}}),
       R"({"printers":[{"id":"p1","kind":"moonraker","name":"Voron"},)"
       R"({"id":"p1","kind":"octoprint","name":"O","port":80}]})",
       "ok"},
      {"printers missing", refused<PrintersResponse>(), "{}",
       "missing field `printers` at line 1 column 2"},
      {"jobs", reads(JobsResponse{{{"j1", JobStatus::Sending}, {"j2", JobStatus::HandedOff}}}),
       R"({"jobs":[{"id":"j1","status":"sending"},["j2","handed_off"]]})", "ok"},
      {"job with an unknown status", refused<JobSummary>(), R"({"id":"j1","status":"paused"})",
       "unknown variant `paused`, expected one of `queued`, `sending`, `handed_off`, `printing`, "
       "`done`, `failed`, `cancelled`, `expired` at line 1 column 28"},
  };
  // The table is built at the first call, after kFile has been set up, and its views point to
  // literals that live as long as the program.
  return all;
}

TEST(Records, ReadAsTheServiceSendsThem) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(c.input), c.want);
  }
}

// The wire names and the enum are tied together by position alone: the name at index n must read
// as the status with value n. Reordering one of the two without the other fails here.
TEST(Records, EveryWireNameReadsAsItsCode) {
  const auto names = wire_names(json::Tag<JobStatus>{});
  // A change in the number of statuses stops the test here and has to be made on purpose.
  ASSERT_EQ(names.size(), 8u);
  for (std::size_t code = 0; code < names.size(); ++code) {
    // Uses the array form to keep the input short; the name "sending" gives ["j","sending"].
    const auto summary =
        json::read_record<JobSummary>(R"(["j",")" + std::string(names[code]) + R"("])");
    ASSERT_TRUE(summary.has_value()) << names[code];
    EXPECT_EQ(static_cast<std::size_t>(summary->status), code);
    // Goes the other way, from the status back to its name, so reading and writing cannot drift
    // apart.
    EXPECT_EQ(wire_name(summary->status), names[code]);
  }
}

// A discovered printer is written with all its keys, and an absent value appears as null instead
// of being left out.
TEST(Records, DiscoveredPrintersHaveAllNineKeysInOrder) {
  const DiscoveredPrinter bare{.key = "octoprint:10.0.0.2:80",
                               .kind = PrinterKind::Octoprint,
                               .name = "OctoPi",
                               .host = "10.0.0.2",
                               .needs = PrinterNeeds::ApiKey};
  // Copied from the bare one, so name and host stay the same in both and the expected text differs
  // only in the fields set below.
  DiscoveredPrinter full = bare;
  full.key = "bambu:01S";
  full.kind = PrinterKind::BambuConnect;
  full.vendor = "Bambu Lab";
  full.model = "X1C";
  full.port = 990;
  full.serial = "01S";
  full.needs = PrinterNeeds::Nothing;
  const std::vector<DiscoveredPrinter> list = {bare, full};

  EXPECT_EQ(json::write_compact(write_discovered(list)),
            R"([{"key":"octoprint:10.0.0.2:80","kind":"octoprint","vendor":null,"model":null,)"
            R"("name":"OctoPi","host":"10.0.0.2","port":null,"serial":null,"needs":"api_key"},)"
            R"({"key":"bambu:01S","kind":"bambu_connect","vendor":"Bambu Lab","model":"X1C",)"
            R"("name":"OctoPi","host":"10.0.0.2","port":990,"serial":"01S","needs":"nothing"}])");
  EXPECT_EQ(json::write_compact(write_discovered({})), "[]");
}

// The writers add their member to an object that already has content. The ordered object keeps
// insertion order, so "id" stays in front and the calls decide the order of the rest.
TEST(Records, MemberWritersAppendToTheObject) {
  nlohmann::ordered_json object;
  object["id"] = "p1";
  write_printer_kind(object, PrinterKind::Prusalink);
  write_printer_state(object, PrinterState::NeedsApproval);
  const std::vector<Slicer> slicers = {Slicer::Prusaslicer, Slicer::Cura};
  write_slicers(object, slicers);
  EXPECT_EQ(json::write_compact(object),
            R"({"id":"p1","kind":"prusalink","state":"needs_approval",)"
            R"("slicers":["prusaslicer","cura"]})");

  // An empty list still writes the key, with an empty array as its value.
  nlohmann::ordered_json empty;
  write_slicers(empty, {});
  EXPECT_EQ(json::write_compact(empty), R"({"slicers":[]})");
}

// Here absent fields are left out, unlike the nulls of a discovered printer, so credentials
// without any value become "{}".
TEST(Records, CredentialsAreWrittenWithoutAbsentFieldsAndReadBack) {
  const Credentials none;
  const Credentials key_only{.api_key = "k"};
  // The quote and the backslash in the password must be escaped when written and come back
  // unchanged when read.
  const Credentials all{.api_key = "k", .username = "u", .password = "p\"w\\"};
  EXPECT_EQ(write_credentials(none), "{}");
  EXPECT_EQ(write_credentials(key_only), R"({"apiKey":"k"})");
  EXPECT_EQ(write_credentials(all), R"({"apiKey":"k","username":"u","password":"p\"w\\"})");
  for (const auto& credentials : {none, key_only, all}) {
    // Compares the read result directly with the credentials, so a read that fails counts as a
    // mismatch too.
    EXPECT_EQ(json::read_record<Credentials>(write_credentials(credentials)), credentials);
  }
}

}  // namespace
