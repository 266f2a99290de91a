// A small loopback HTTP/1.1 server for the transfer benchmark: it serves one file by sendfile(2)
// and discards uploaded bodies, fast enough that neither client under test waits on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace dira::bench {

// GET of `source_path()` answers the file with its Content-Length; PUT and POST to any path read
// the body by its Content-Length, throw it away and answer 201. Each connection has a thread of
// its own and may carry several requests.
class LoopbackServer {
 public:
  static constexpr std::string_view source_path() { return "/source"; }

  static std::expected<std::unique_ptr<LoopbackServer>, std::string> start(
      std::filesystem::path source);
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  // Stops accepting, cuts every open connection and waits for their threads.
  ~LoopbackServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path) const;

  // Body bytes of PUT and POST requests read to the end so far, over all connections.
  [[nodiscard]] std::uint64_t bytes_discarded() const { return discarded_.load(); }

 private:
  struct Connection {
    int fd;
    std::thread thread;
  };

  LoopbackServer(std::filesystem::path source, int listen_fd, std::uint16_t port);
  void accept_loop();
  void serve(Connection& connection);
  void close_connection(Connection& connection);

  std::filesystem::path source_;
  int listen_fd_;
  std::uint16_t port_;
  std::atomic<std::uint64_t> discarded_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards connections_ and each connection's fd
  std::list<Connection> connections_;
  std::thread acceptor_;
};

}  // namespace dira::bench
