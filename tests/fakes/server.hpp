// An in-process HTTP server on 127.0.0.1 for tests: routes answered by test code, every request
// captured in arrival order, and a stop that is prompt even while responses stream or stall.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/bodies.hpp"
#include "tests/fakes/checksum.hpp"
#include "tests/fakes/request.hpp"

namespace dira::fakes {

class FakeServer {
 public:
  // Serves at once, on `port` or, for 0, on a port the system chooses. If it cannot listen,
  // `running()` is false and the reason was written to standard error.
  explicit FakeServer(int port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  [[nodiscard]] int port() const;
  [[nodiscard]] std::string base_url() const;  // "http://127.0.0.1:PORT"
  [[nodiscard]] bool running() const;

  // Stops listening and cuts every connection, streaming or not. While stopped the port stays
  // reserved, so clients are refused and `start_again` can have it back.
  void stop();
  // Serves again on the same port, with the same routes and captured requests.
  std::expected<void, std::string> start_again();

  // Answers `method` on paths that fully match the regular expression `path_pattern`. Routes may
  // be added while serving; the latest added route that matches wins, so a test can replace an
  // answer. HEAD requests also match GET routes. Anything unmatched gets 404.
  //
  // `early` sees each request before its body is read. When it sets a status, that is the
  // answer: the body is left unread and the connection closes (which resets it under a client
  // still sending), as servers do that refuse an upload from its head alone.
  void on(std::string method, const std::string& path_pattern, Handler handler,
          BodyCapture body = BodyCapture::kKeep, Handler early = {});

  // Called with each request's method, path and headers as soon as its head has arrived, before
  // its body is read: the moment its first bytes reached the server. Null stops the calls.
  using ArrivalWatcher = std::function<void(const CapturedRequest&)>;
  void watch_arrivals(ArrivalWatcher watcher);

  // Holds back the answer to each request for as long as `delay` says, after its route has made
  // it: a printer whose answers hang, or one that has done what it was asked and not said so yet.
  // The server's stop ends every hold. None by default.
  void delay_answers(std::function<std::chrono::milliseconds(const CapturedRequest&)> delay);

  [[nodiscard]] std::vector<CapturedRequest> requests() const;
  [[nodiscard]] std::size_t request_count() const;
  // Connections accepted since the server was made, over all its starts.
  [[nodiscard]] std::size_t accepted_connections() const { return accepted_.load(); }
  // True once `count` requests were captured, or `ready` holds for the captured list; false if
  // the safety timeout passed first.
  bool wait_for(std::size_t count, std::chrono::milliseconds safety_timeout = kSafetyTimeout) const;
  bool wait_for(const std::function<bool(const std::vector<CapturedRequest>&)>& ready,
                std::chrono::milliseconds safety_timeout = kSafetyTimeout) const;
  void clear_requests();

 private:
  class Engine;
  struct Route;

  void serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader);
  std::shared_ptr<const Route> find_route(const std::string& method, const std::string& path,
                                          std::vector<std::string>& matches) const;
  void capture(const CapturedRequest& request);
  void reserve_port();
  void release_port();

  mutable std::mutex routes_mutex_;
  std::vector<std::shared_ptr<const Route>> routes_;
  std::shared_ptr<const ArrivalWatcher> arrivals_;

  std::atomic<std::size_t> accepted_{0};

  std::function<std::chrono::milliseconds(const CapturedRequest&)> delay_;

  // Held answers wait on this; the stop wakes them.
  std::mutex holds_mutex_;
  std::condition_variable holds_changed_;
  bool stopping_ = false;

  mutable std::mutex requests_mutex_;
  mutable std::condition_variable requests_changed_;
  std::vector<CapturedRequest> requests_;

  // Start and stop; only the test's thread takes it.
  mutable std::mutex life_mutex_;
  std::unique_ptr<Engine> engine_;
  std::thread listener_;
  int port_ = 0;
  int reservation_fd_ = -1;
};

}  // namespace dira::fakes
