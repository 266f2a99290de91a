/*
 * Runs scripted TCP conversations on loopback: one thread accepts, and each connection gets its
 * own thread that runs the script and then closes the socket. An eventfd shared by the server and
 * its connections is polled beside the sockets, so a single write to it ends blocked waits.
 * Request heads and the connection count gather under one mutex, for tests to read from their own
 * thread. Stopping signals first, then joins the acceptor, then the connection threads, and closes
 * the listening socket last.
 */
#include "tests/fakes/raw_server.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace dira::fakes {

namespace {

// A limit on single reads and writes, only against a peer that vanished without closing.
constexpr int kIoTimeoutMs = 60'000;
// How long a finished connection waits for the client's close, so that closing does not reset
// a connection whose client still has bytes in flight.
constexpr int kLingerMs = 2'000;

// Port 0 in the bind lets the system choose, and getsockname reads the choice back. On failure it
// returns -1, leaves `port` untouched and keeps no descriptor open.
int bind_loopback(bool listening, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      (listening && ::listen(fd, 64) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

// What the server shares with its connections: the stop signal and the record of requests.
struct RawConnection::Shared {
  // Written once by `stop` and never read, so it stays readable and wakes every thread that polls
  // it, including one that starts to wait later.
  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::size_t connections = 0;
  std::vector<std::string> heads;

  ~Shared() { ::close(stop_fd); }
};

// Takes the descriptor without owning it: the thread in `accept_loop` closes it after the script
// returns.
RawConnection::RawConnection(int fd, std::shared_ptr<Shared> shared)
    : fd_(fd), shared_(std::move(shared)) {}

// Waits for `events` on the socket (none: only for the stop signal). False on stop or timeout.
bool RawConnection::wait(short events, int timeout_ms) {
  std::array<pollfd, 2> entries{pollfd{.fd = shared_->stop_fd, .events = POLLIN, .revents = 0},
                                pollfd{.fd = fd_, .events = events, .revents = 0}};
  const nfds_t count = events != 0 ? 2 : 1;
  for (;;) {
    const int ready = ::poll(entries.data(), count, timeout_ms);
    if (ready > 0) break;
    // A signal restarts the wait with the full timeout.
    if (ready == 0 || errno != EINTR) return false;
  }
  // The stop signal wins even when the socket is ready too. An error or hang-up on the socket
  // counts as ready, and the caller's next recv or send tells which it was.
  return entries[0].revents == 0;
}

std::string RawConnection::read_head() {
  std::array<char, 4096> buffer{};
  std::size_t end = std::string::npos;
  // Searches all pending bytes again after each read, so an empty line split between two reads is
  // still found.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!wait(POLLIN, kIoTimeoutMs)) break;
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) {
      pending_.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      break;
    }
  }
  // Bytes past the head stay pending for the next call. With "GET / HTTP/1.1\r\n\r\nabc", `end` is
  // 14, 18 bytes are taken and "abc" remains.
  const std::size_t take = end == std::string::npos ? pending_.size() : end + 4;
  std::string head = pending_.substr(0, take);
  pending_.erase(0, take);
  {
    std::lock_guard lock(shared_->mutex);
    // Recorded even when cut short, so a peer that closes without sending anything adds an empty
    // string.
    shared_->heads.push_back(head);
  }
  shared_->changed.notify_all();
  return head;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!wait(POLLOUT, kIoTimeoutMs)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end the
    // whole test process. A partial send just goes round the loop with the rest.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno != EINTR && errno != EAGAIN) {
      return false;
    }
  }
  return true;
}

// Doesn't watch the socket, so a peer that closes meanwhile goes unnoticed until the next read or
// send.
bool RawConnection::pause(std::chrono::milliseconds duration) {
  // Without socket events the wait ends only by its timeout or by the stop signal.
  std::array<pollfd, 1> entry{pollfd{.fd = shared_->stop_fd, .events = POLLIN, .revents = 0}};
  for (;;) {
    const int ready = ::poll(entry.data(), 1, static_cast<int>(duration.count()));
    if (ready == 0) return true;
    if (ready > 0 || errno != EINTR) return false;
  }
}

void RawConnection::hold() {
  std::array<char, 4096> buffer{};
  while (wait(POLLIN, -1)) {
    // Incoming bytes are thrown away; reading them is what reveals the peer's close.
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

void RawConnection::reset() {
  // A close with a zero linger time sends a reset in place of the orderly end.
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  // Nothing is sent yet: the reset goes out when the connection's thread closes the descriptor,
  // and this flag makes it skip the half-close and the draining.
  reset_ = true;
}

RawServer::RawServer(Script script)
    : script_(std::move(script)), shared_(std::make_shared<RawConnection::Shared>()) {
  listen_fd_ = bind_loopback(true, port_);
  if (listen_fd_ < 0 || shared_->stop_fd < 0) {
    std::fprintf(stderr, "RawServer: can't listen on 127.0.0.1\n");
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    // With no acceptor thread started, a later `stop` returns at once.
    return;
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  stop();
}

RawServer::Script RawServer::reply(std::string bytes) {
  // One script object serves all connections, possibly at the same time, so a script with state of
  // its own must guard it.
  return [bytes = std::move(bytes)](RawConnection& connection) {
    connection.read_head();
    connection.send(bytes);
  };
}

RawServer::Script RawServer::silent() {
  return [](RawConnection& connection) {
    connection.read_head();
    connection.hold();
  };
}

RawServer::Script RawServer::reset_after_head() {
  return [](RawConnection& connection) {
    connection.read_head();
    connection.reset();
  };
}

std::string RawServer::base_url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::size_t RawServer::connection_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections;
}

// Counts connections accepted since the start, including those already closed.
bool RawServer::wait_for_connections(std::size_t count,
                                     std::chrono::milliseconds safety_timeout) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, safety_timeout,
                                   [&] { return shared_->connections >= count; });
}

std::vector<std::string> RawServer::heads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->heads;
}

void RawServer::accept_loop() {
  for (;;) {
    std::array<pollfd, 2> entries{pollfd{.fd = shared_->stop_fd, .events = POLLIN, .revents = 0},
                                  pollfd{.fd = listen_fd_, .events = POLLIN, .revents = 0}};
    if (::poll(entries.data(), entries.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[0].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(shared_->mutex);
      // Counted before the script's thread starts, so a test woken by this may not find the head
      // in `heads` yet.
      ++shared_->connections;
    }
    shared_->changed.notify_all();
    std::lock_guard lock(connections_mutex_);
    // Finished threads stay in the list until `stop` joins them.
    connections_.emplace_back([this, fd] {
      RawConnection connection(fd, shared_);
      script_(connection);
      if (connection.reset_) {
        ::close(fd);
        return;
      }
      // Half-close first and let the client see the end before the socket goes away.
      ::shutdown(fd, SHUT_WR);
      std::array<char, 4096> buffer{};
      // The limit applies to each wait anew, and the stop signal cuts it short.
      while (connection.wait(POLLIN, kLingerMs)) {
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) break;
      }
      ::close(fd);
    });
  }
}

// A second call finds the acceptor already joined and does nothing. A script must not call this,
// as its thread would then join itself.
void RawServer::stop() {
  if (!acceptor_.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(shared_->stop_fd, &one, sizeof one);
  // Joined before the list is taken, so no connection thread can be added after the swap.
  acceptor_.join();
  std::list<std::thread> connections;
  {
    std::lock_guard lock(connections_mutex_);
    connections.swap(connections_);
  }
  // Waits for scripts to return, so a script that loops must heed the false from `send` or
  // `pause`.
  for (auto& connection : connections) connection.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

RefusedPort::RefusedPort() : fd_(bind_loopback(false, port_)) {
  if (fd_ < 0) std::fprintf(stderr, "RefusedPort: can't bind 127.0.0.1\n");
}

RefusedPort::~RefusedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusedPort::base_url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

}  // namespace dira::fakes
