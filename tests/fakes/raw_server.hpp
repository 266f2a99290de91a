// A bare loopback TCP server for answers no HTTP library would give: broken status lines or
// headers, bodies cut short, a peer that accepts and then says nothing; and a refused port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/fakes/request.hpp"

namespace dira::fakes {

// One accepted connection, handed to the server's script on its own thread. Every wait ends
// when the server stops.
class RawConnection {
 public:
  // The request head up to and including its empty line; what came before the peer closed or
  // the server stopped, if that happened first. The server keeps a copy.
  std::string read_head();
  // False when the peer is gone or the server stopped.
  bool send(std::string_view bytes);
  // False when the server stopped before the pause ended.
  bool pause(std::chrono::milliseconds duration);
  // Says nothing until the peer closes or the server stops.
  void hold();
  // Ends the connection with a reset rather than a close, as a peer that dropped it.
  void reset();

 private:
  friend class RawServer;
  struct Shared;
  RawConnection(int fd, std::shared_ptr<Shared> shared);
  bool wait(short events, int timeout_ms);

  int fd_;
  std::shared_ptr<Shared> shared_;
  std::string pending_;
  bool reset_ = false;
};

class RawServer {
 public:
  using Script = std::function<void(RawConnection&)>;

  // Listens on a port the system chooses and runs `script` for every connection; the
  // connection closes when the script returns.
  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // Reads the request head, sends `bytes` and closes.
  static Script reply(std::string bytes);
  // Reads the request head and never answers.
  static Script silent();
  // Reads the request head and resets the connection.
  static Script reset_after_head();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] std::size_t connection_count() const;
  bool wait_for_connections(std::size_t count,
                            std::chrono::milliseconds safety_timeout = kSafetyTimeout) const;
  // The request heads read so far, in arrival order.
  [[nodiscard]] std::vector<std::string> heads() const;

  // Ends every connection and stops listening.
  void stop();

 private:
  void accept_loop();

  Script script_;
  std::shared_ptr<RawConnection::Shared> shared_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex connections_mutex_;
  std::list<std::thread> connections_;
};

// A loopback port where nothing listens: connecting is refused. The port stays bound (without
// listening) while the object lives, so no other socket can take it meanwhile.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string base_url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace dira::fakes
