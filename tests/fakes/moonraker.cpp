/*
 * Plays a Moonraker and the printer behind it from a few values in memory. The constructor
 * registers a 404 for other paths and then the four known calls through route(), whose wrapper
 * checks the API key, then looks for a forced answer and only then calls the matching answer
 * function. An upload records the file and may start a print, a cancel ends it, and the query
 * reports it. No timer runs: advance() works out the print from the clock whenever somebody looks.
 * The server's handlers and the test share the state under mutex_, which is not recursive.
 */
#include "tests/fakes/moonraker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string_view>
#include <utility>

#include "tests/fakes/checksum.hpp"
#include "tests/fakes/json_reply.hpp"

namespace dira::fakes {

namespace {

using nlohmann::ordered_json;

constexpr std::size_t index_of(MoonrakerCall call) {
  return static_cast<std::size_t>(call);
}

struct CallRoute {
  const char* method;
  const char* path;
};
// The rows follow the order of MoonrakerCall: kUpload is 2 and finds the third row. forced_ uses
// the same index, so a new call needs a value there, a row here and a larger kCalls.
constexpr std::array<CallRoute, 4> kRoutes = {{
    {"GET", "/server/info"},
    {"GET", "/printer/objects/query"},
    {"POST", "/server/files/upload"},
    {"POST", "/printer/print/cancel"},
}};

// Moonraker's error body, which every failing call shares.
void reply_moonraker_error(httplib::Response& res, int status, std::string_view message) {
  reply(res, status, ordered_json{{"error", {{"code", status}, {"message", message}}}});
}

void reply_result(httplib::Response& res, const ordered_json& result) {
  reply(res, 200, ordered_json{{"result", result}});
}

std::string_view wire_name(KlippyState state) {
  switch (state) {
    case KlippyState::kReady:
      return "ready";
    case KlippyState::kStartup:
      return "startup";
    case KlippyState::kShutdown:
      return "shutdown";
    case KlippyState::kError:
      return "error";
    case KlippyState::kDisconnected:
      return "disconnected";
  }
  return "error";
}

std::string klipper_text(KlippyState state) {
  switch (state) {
    case KlippyState::kReady:
      return "Printer is ready";
    case KlippyState::kStartup:
      return "Printer is not ready";
    case KlippyState::kShutdown:
      return "Lost communication with MCU 'mcu'";
    case KlippyState::kError:
      return "mcu 'mcu': Unable to connect";
    case KlippyState::kDisconnected:
      return "Klippy Disconnected";
  }
  return {};
}

// Gives the first part of that name, or null. The pointer is into the request and lasts no longer
// than it.
const CapturedPart* find_part(const CapturedRequest& request, std::string_view name) {
  for (const auto& part : request.parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

// The value of a text field of the form. The upload route only counts bodies, to take files of
// any size, so a field's value is known by its digest among the values the fake understands;
// an unknown value comes back empty.
std::optional<std::string> form_field(const CapturedRequest& request, std::string_view name,
                                      std::initializer_list<std::string_view> known) {
  // For `root`, an absent part gives nullopt and becomes "gcodes" in answer_upload, "config" gives
  // itself, and an unlisted "logs" gives an empty string, which is refused there.
  const CapturedPart* part = find_part(request, name);
  if (part == nullptr) return std::nullopt;
  for (const auto value : known) {
    if (part->sha256 == sha256_hex(value)) return std::string(value);
  }
  return std::string();
}

bool is_busy(const KlipperPrint& print) {
  return print.state == "printing" || print.state == "paused";
}

}  // namespace

FakeMoonraker::FakeMoonraker(int port) : server_(port) {
  // Anything else gets Moonraker's own 404; the fake's calls below win over this catch-all.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    server_.on(method, "/.*", [this](const CapturedRequest& request, httplib::Response& res) {
      if (!authorised(request)) return reply_moonraker_error(res, 401, "Unauthorized");
      reply_moonraker_error(res, 404, "Not Found");
    });
  }
  route(MoonrakerCall::kServerInfo, &FakeMoonraker::answer_server_info);
  route(MoonrakerCall::kObjectsQuery, &FakeMoonraker::answer_query);
  route(MoonrakerCall::kUpload, &FakeMoonraker::answer_upload);
  route(MoonrakerCall::kCancel, &FakeMoonraker::answer_cancel);
}

FakeMoonraker::~FakeMoonraker() {
  server_.stop();
}

void FakeMoonraker::route(MoonrakerCall call, void (FakeMoonraker::*answer)(const CapturedRequest&,
                                                                            httplib::Response&)) {
  const auto [method, path] = kRoutes[index_of(call)];
  const BodyCapture capture =
      call == MoonrakerCall::kUpload ? BodyCapture::kCount : BodyCapture::kKeep;
  server_.on(
      method, path,
      [this, call, answer](const CapturedRequest& request, httplib::Response& res) {
        if (!authorised(request)) return reply_moonraker_error(res, 401, "Unauthorized");
        Handler forced;
        {
          // The handler is copied out and called after the lock is released, so a forced answer
          // may block, or use this fake's own methods, without holding up or deadlocking the other
          // calls.
          std::lock_guard lock(mutex_);
          forced = forced_[index_of(call)];
        }
        if (forced) return forced(request, res);
        (this->*answer)(request, res);
      },
      capture);
}

// With no key stored every request passes; otherwise a missing header is as wrong as a different
// key. It takes mutex_ itself, so a caller must not hold it already.
bool FakeMoonraker::authorised(const CapturedRequest& request) const {
  std::lock_guard lock(mutex_);
  return !api_key_ || request.header("X-Api-Key") == *api_key_;
}

void FakeMoonraker::require_api_key(std::optional<std::string> key) {
  std::lock_guard lock(mutex_);
  api_key_ = std::move(key);
}

// Without a message the state's standard text replaces any earlier one. The print is left alone,
// so a running one goes on even in a shutdown.
void FakeMoonraker::set_klippy(KlippyState state, std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  klippy_ = state;
  klippy_message_ = message ? std::move(*message) : klipper_text(state);
}

void FakeMoonraker::set_print(KlipperPrint print) {
  std::lock_guard lock(mutex_);
  // Otherwise the next advance() could overwrite the print set here with the figures of the old
  // run.
  running_.stop();
  print_ = std::move(print);
}

KlipperPrint FakeMoonraker::print() const {
  std::lock_guard lock(mutex_);
  advance();
  return print_;
}

void FakeMoonraker::run_prints(PrintLength length) {
  std::lock_guard lock(mutex_);
  print_length_ = std::move(length);
}

std::vector<PrintRun> FakeMoonraker::prints() const {
  std::lock_guard lock(mutex_);
  advance();
  return runs_;
}

// Brings a self-running print up to the present: a quarter of the way in, progress becomes 0.25.
// It is const because reading the print needs it too, which is why the print, the run and the list
// are mutable. A print placed by set_print() has no active run and is left as it is.
void FakeMoonraker::advance() const {
  if (!running_.active() || print_.state != "printing") return;
  const double done = running_.done();
  print_.progress = done;
  print_.print_duration = running_.seconds_in();
  if (done < 1.0) return;
  print_.state = "complete";
  runs_.back().end = PrintRun::End::kComplete;
  running_.stop();
}

std::vector<StoredFile> FakeMoonraker::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

void FakeMoonraker::force(MoonrakerCall call, Handler handler) {
  std::lock_guard lock(mutex_);
  forced_[index_of(call)] = std::move(handler);
}

// Method and path alone decide, so calls refused for their key or answered by force are in the
// list too.
std::vector<CapturedRequest> FakeMoonraker::requests_to(MoonrakerCall call) const {
  const auto [method, path] = kRoutes[index_of(call)];
  std::vector<CapturedRequest> out;
  for (auto& request : server_.requests()) {
    if (request.method == method && request.path == path) out.push_back(std::move(request));
  }
  return out;
}

std::size_t FakeMoonraker::count(MoonrakerCall call) const {
  return requests_to(call).size();
}

// Counts from the first request on, not from this call: after two uploads, waiting for the next
// one means a count of 3.
bool FakeMoonraker::wait_for(MoonrakerCall call, std::size_t count,
                             std::chrono::milliseconds safety_timeout) const {
  const auto [method, path] = kRoutes[index_of(call)];
  return server_.wait_for(
      [&](const std::vector<CapturedRequest>& requests) {
        return static_cast<std::size_t>(std::count_if(
                   requests.begin(), requests.end(), [&](const CapturedRequest& request) {
                     return request.method == method && request.path == path;
                   })) >= count;
      },
      safety_timeout);
}

// Answers in every Klippy state, also when disconnected, where the query and the cancel give 503.
void FakeMoonraker::answer_server_info(const CapturedRequest&, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  reply_result(res, ordered_json{
                        {"klippy_connected", klippy_ != KlippyState::kDisconnected},
                        {"klippy_state", wire_name(klippy_)},
                        {"components",
                         {"klippy_connection", "application", "websockets", "database",
                          "file_manager", "klippy_apis", "machine", "data_store", "history"}},
                        {"failed_components", ordered_json::array()},
                        {"registered_directories", {"config", "logs", "gcodes"}},
                        {"warnings", ordered_json::array()},
                        {"websocket_count", 0},
                        {"moonraker_version", "v0.9.3-0-fake"},
                        {"missing_klippy_requirements", ordered_json::array()},
                        {"api_version", {1, 5, 0}},
                        {"api_version_string", "1.5.0"},
                    });
}

// Reads the state without locking, so the caller holds mutex_. A null means that there is no such
// object, and answer_query leaves it out.
ordered_json FakeMoonraker::object_status(const std::string& name) const {
  if (name == "webhooks") {
    return {{"state", wire_name(klippy_)}, {"state_message", klippy_message_}};
  }
  if (name == "print_stats") {
    return {{"filename", print_.filename},
            {"total_duration", print_.print_duration},
            {"print_duration", print_.print_duration},
            {"filament_used", 0.0},
            {"state", print_.state},
            {"message", print_.message},
            {"info", {{"total_layer", nullptr}, {"current_layer", nullptr}}}};
  }
  if (name == "virtual_sdcard") {
    const bool loaded = !print_.filename.empty();
    return {{"file_path",
             loaded ? ordered_json("/home/pi/printer_data/gcodes/" + print_.filename) : nullptr},
            {"progress", print_.progress},
            {"is_active", print_.state == "printing"},
            {"file_position", 0},
            {"file_size", 0}};
  }
  return nullptr;
}

void FakeMoonraker::answer_query(const CapturedRequest& request, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  advance();
  if (klippy_ == KlippyState::kDisconnected)
    return reply_moonraker_error(res, 503, klippy_message_);
  ordered_json status = ordered_json::object();
  std::set<std::string> seen;
  for (const auto& [name, attributes] : request.params) {
    // A name can come twice in the query; the first one decides which attributes are shown.
    if (!seen.insert(name).second) continue;
    ordered_json object = object_status(name);
    // Klipper leaves out objects it does not have.
    if (object.is_null()) continue;
    // A bare "print_stats" gets the whole object, "print_stats=state,filename" just those two.
    if (!attributes.empty()) {
      ordered_json picked = ordered_json::object();
      std::string_view rest = attributes;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string key(rest.substr(0, comma));
        if (object.contains(key)) picked[key] = object[key];
        // For "state,filename" the first round takes "state" and leaves "filename"; the second
        // finds no comma and has to end the loop by itself, because npos + 1 is 0 and substr(0)
        // would return the same text for ever.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      object = std::move(picked);
    }
    status[name] = std::move(object);
  }
  reply_result(res, ordered_json{{"eventtime", 12345.678}, {"status", status}});
}

void FakeMoonraker::answer_upload(const CapturedRequest& request, httplib::Response& res) {
  const CapturedPart* file = find_part(request, "file");
  if (file == nullptr || file->filename.empty()) {
    return reply_moonraker_error(res, 400, "No file name specified in upload form");
  }
  if (!request.body_complete) return reply_moonraker_error(res, 400, "Upload incomplete");
  const std::string root = form_field(request, "root", {"gcodes", "config"}).value_or("gcodes");
  if (root.empty()) return reply_moonraker_error(res, 400, "Invalid root request");
  // Moonraker reads the flag without regard to letter case.
  const std::string wants = form_field(request, "print", {"true", "True", "TRUE"}).value_or("");
  const bool print_asked = !wants.empty() && root == "gcodes";

  // The checks above touch only the request, so a refused upload changes nothing.
  std::lock_guard lock(mutex_);
  // A print whose time is up becomes complete here and no longer blocks the new one.
  advance();
  const auto existing = std::find_if(files_.begin(), files_.end(), [&](const StoredFile& f) {
    return f.root == root && f.path == file->filename;
  });
  // Kept as a bool because push_back may invalidate the iterator, and the answer still needs to
  // tell "modify_file" from "create_file".
  const bool replaced = existing != files_.end();
  StoredFile stored{
      .root = root, .path = file->filename, .size = file->size, .sha256 = file->sha256};
  if (replaced) {
    *existing = stored;
  } else {
    files_.push_back(stored);
  }
  // The file is kept whatever happens to the print; a print that cannot start now is only
  // reported as not started (this Moonraker has no job queue).
  const bool started = print_asked && klippy_ == KlippyState::kReady && !is_busy(print_);
  if (started) {
    // The members not named go back to their defaults, so progress, duration and message start
    // afresh.
    print_ = KlipperPrint{.state = "printing", .filename = file->filename};
    // Without a length the print stays at "printing" until a cancel or set_print().
    if (print_length_) running_.start(print_length_, file->filename, runs_);
  }
  res.status = 201;
  res.set_content(ordered_json{{"item",
                                {{"path", stored.path},
                                 {"root", stored.root},
                                 {"modified", 1700000000.0},
                                 {"size", stored.size},
                                 {"permissions", "rw"}}},
                               {"print_started", started},
                               {"print_queued", false},
                               {"action", replaced ? "modify_file" : "create_file"}}
                      .dump(),
                  "application/json");
}

void FakeMoonraker::answer_cancel(const CapturedRequest&, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  if (klippy_ == KlippyState::kDisconnected)
    return reply_moonraker_error(res, 503, klippy_message_);
  // Klipper runs no G-code while it is not ready and says why.
  if (klippy_ != KlippyState::kReady) return reply_moonraker_error(res, 400, klippy_message_);
  // A print that has just run out is complete by now and is not turned into a cancelled one.
  advance();
  if (is_busy(print_)) {
    print_.state = "cancelled";
    // A print placed by set_print() has no run, and runs_ may then be empty.
    if (running_.active()) {
      runs_.back().end = PrintRun::End::kCancelled;
      running_.stop();
    }
  }
  // Also the answer when nothing was printing.
  reply_result(res, "ok");
}

}  // namespace dira::fakes
