// A small loopback HTTP/1.1 server for the benchmarks: it serves one file by sendfile(2) (or over
// TLS), discards uploaded bodies, and can answer like a printer that takes them, fast enough that
// no client under test waits on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace dira::bench {

struct LoopbackOptions {
  // PEM files of a certificate and its key: the server then speaks only TLS.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls{};
  // The JSON body of a 200 answer to a GET of any other path (none: 404), and of the 201 answers
  // to PUT and POST (none: an empty body).
  std::optional<std::string> other_get_json{};
  std::optional<std::string> upload_json{};
};

// GET of `source_path()` answers the file with its Content-Length; PUT and POST to any path read
// the body by its Content-Length, throw it away and answer 201. Each connection has a thread of
// its own and may carry several requests.
class LoopbackServer {
 public:
  static constexpr std::string_view source_path() { return "/source"; }

  using Options = LoopbackOptions;

  static std::expected<std::unique_ptr<LoopbackServer>, std::string> start(
      std::filesystem::path source, Options options = {});
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  // Stops accepting, cuts every open connection and waits for their threads.
  ~LoopbackServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}", or https with TLS.
  [[nodiscard]] std::string url(std::string_view path) const;

  // Body bytes of PUT and POST requests read to the end so far, over all connections.
  [[nodiscard]] std::uint64_t bytes_discarded() const { return discarded_.load(); }

 private:
  struct Connection {
    int fd;
    std::thread thread;
  };

  class Link;

  LoopbackServer(std::filesystem::path source, Options options, int listen_fd, std::uint16_t port);
  void accept_loop();
  void serve(Connection& connection);
  void serve_requests(Link& link);
  void close_connection(Connection& connection);

  std::filesystem::path source_;
  Options options_;
  void* tls_context_ = nullptr;  // an SSL_CTX when the server speaks TLS
  int listen_fd_;
  std::uint16_t port_;
  std::atomic<std::uint64_t> discarded_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards connections_ and each connection's fd
  std::list<Connection> connections_;
  std::thread acceptor_;
};

}  // namespace dira::bench
