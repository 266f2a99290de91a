// A fake Moonraker on loopback in front of a simulated Klipper: server info, the object query,
// uploads that can start a print, cancel, an optional API key, and Moonraker's error bodies.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/prints.hpp"
#include "tests/fakes/request.hpp"
#include "tests/fakes/server.hpp"

namespace dira::fakes {

// The Moonraker calls the fake serves, for forcing answers and picking requests out.
enum class MoonrakerCall { kServerInfo, kObjectsQuery, kUpload, kCancel };

// Klippy as Moonraker sees it. The first four are Klipper's own host states; `kDisconnected` is
// a Klipper that is not running at all, for which Moonraker refuses every printer call.
enum class KlippyState { kReady, kStartup, kShutdown, kError, kDisconnected };

// Klipper's print, as print_stats and virtual_sdcard show it.
struct KlipperPrint {
  std::string state = "standby";  // standby, printing, paused, complete, cancelled, error
  std::string filename{};
  std::string message{};
  double print_duration = 0;
  double progress = 0;
};

// A file stored by an upload; uploads are counted, never kept.
struct StoredFile {
  std::string root{};
  std::string path{};
  std::uint64_t size = 0;
  std::string sha256{};
};

class FakeMoonraker {
 public:
  // Serves at once, on `port` or, for 0, on a port the system chooses; Klipper starts ready
  // and standing by.
  explicit FakeMoonraker(int port = 0);
  ~FakeMoonraker();
  FakeMoonraker(const FakeMoonraker&) = delete;
  FakeMoonraker& operator=(const FakeMoonraker&) = delete;

  [[nodiscard]] std::string base_url() const { return server_.base_url(); }
  [[nodiscard]] int port() const { return server_.port(); }
  // Every request captured, and raw routes that win over the fake's own.
  [[nodiscard]] FakeServer& server() { return server_; }
  void stop() { server_.stop(); }
  std::expected<void, std::string> start_again() { return server_.start_again(); }

  // From now on every call without this key in "X-Api-Key" gets 401; nothing lifts the need.
  void require_api_key(std::optional<std::string> key);
  // Klippy's state, with Klipper's own text for it unless `message` is given.
  void set_klippy(KlippyState state, std::optional<std::string> message = std::nullopt);
  // A print set here stands still until it is set again.
  void set_print(KlipperPrint print);
  [[nodiscard]] KlipperPrint print() const;
  // From now on a print that an upload starts runs by itself for `length`, its progress and
  // duration rising, and then shows complete.
  void run_prints(PrintLength length);
  // Every print an upload started, oldest first.
  [[nodiscard]] std::vector<PrintRun> prints() const;
  [[nodiscard]] std::vector<StoredFile> files() const;

  // Answers a call this way, after the key check, until a null handler gives the fake's own
  // answer back.
  void force(MoonrakerCall call, Handler handler);

  [[nodiscard]] std::vector<CapturedRequest> requests_to(MoonrakerCall call) const;
  [[nodiscard]] std::size_t count(MoonrakerCall call) const;
  bool wait_for(MoonrakerCall call, std::size_t count,
                std::chrono::milliseconds safety_timeout = kSafetyTimeout) const;

 private:
  static constexpr std::size_t kCalls = 4;

  void route(MoonrakerCall call,
             void (FakeMoonraker::*answer)(const CapturedRequest&, httplib::Response&));
  [[nodiscard]] bool authorised(const CapturedRequest& request) const;
  void answer_server_info(const CapturedRequest& request, httplib::Response& res);
  void answer_query(const CapturedRequest& request, httplib::Response& res);
  void answer_upload(const CapturedRequest& request, httplib::Response& res);
  void answer_cancel(const CapturedRequest& request, httplib::Response& res);
  [[nodiscard]] nlohmann::ordered_json object_status(const std::string& name) const;
  // Moves a print that runs by itself on to the present; under mutex_.
  void advance() const;

  mutable std::mutex mutex_;
  std::optional<std::string> api_key_{};
  KlippyState klippy_ = KlippyState::kReady;
  std::string klippy_message_ = "Printer is ready";
  mutable KlipperPrint print_{};
  PrintLength print_length_{};
  mutable RunningPrint running_{};
  mutable std::vector<PrintRun> runs_{};
  std::vector<StoredFile> files_{};
  std::array<Handler, kCalls> forced_{};
  // Last, so that it stops, and its handlers end, before the state above goes away.
  FakeServer server_;
};

}  // namespace dira::fakes
