#include "tests/fakes/server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <regex>
#include <set>

namespace dira::fakes {

namespace {

// A wait for the peer while a request or response is under way. Only a client that vanished
// without closing meets it; the server's stop ends every wait long before.
constexpr int kIoTimeoutMs = 60'000;

// httplib lists these among the request headers although no client sent them.
constexpr std::array kPseudoHeaders = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

// httplib compresses answers for clients that accept it, which would change the bytes a test
// wrote and hold back the pieces of streams. The request's Accept-Encoding is therefore taken
// out before routing and kept here for the capture; a connection's requests run on one thread.
thread_local std::vector<std::pair<std::string, std::string>> t_accept_encoding;
// Set by a route that answered before reading the body: the connection ends after the answer.
thread_local bool t_close_after_answer = false;

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
    port = ntohs(v6->sin6_port);
  }
  ip = text.data();
}

// One accepted connection as httplib's request processing sees it. Every wait polls the socket,
// so shutting the socket down (as `stop` does) ends it at once.
class ConnectionStream final : public httplib::Stream {
 public:
  explicit ConnectionStream(int fd) : fd_(fd) {}

  bool is_readable() const override { return begin_ < end_ || wait(POLLIN, kIoTimeoutMs); }

  // A client that closed its side counts as gone, so a stalled stream notices it at its next
  // check instead of writing into a dead connection much later.
  bool is_writable() const override { return wait(POLLOUT, kIoTimeoutMs); }

  ssize_t read(char* out, size_t size) override {
    for (;;) {
      if (begin_ < end_) {
        const size_t take = std::min(size, end_ - begin_);
        std::memcpy(out, buffer_.data() + begin_, take);
        begin_ += take;
        return static_cast<ssize_t>(take);
      }
      if (!wait(POLLIN, kIoTimeoutMs)) return -1;
      const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (got > 0) {
        begin_ = 0;
        end_ = static_cast<size_t>(got);
      } else if (got == 0) {
        return 0;
      } else if (errno != EINTR && errno != EAGAIN) {
        return -1;
      }
    }
  }

  ssize_t write(const char* data, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return sent;
      if (errno == EAGAIN) return 0;  // httplib calls again, which waits for room.
      if (errno != EINTR) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Waits without limit between requests: the client's close or the server's stop ends it.
  bool wait_next_request() const { return begin_ < end_ || wait(POLLIN, -1); }

 private:
  bool wait(short events, int timeout_ms) const {
    pollfd entry{.fd = fd_, .events = static_cast<short>(events | POLLRDHUP), .revents = 0};
    for (;;) {
      const int ready = ::poll(&entry, 1, timeout_ms);
      if (ready > 0) break;
      if (ready == 0 || errno != EINTR) return false;
    }
    if (events == POLLIN) return true;  // Data or the end of it: recv tells which.
    return (entry.revents & POLLOUT) != 0 &&
           (entry.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) == 0;
  }

  int fd_;
  std::array<char, 65536> buffer_{};
  size_t begin_ = 0;
  size_t end_ = 0;
};

// httplib's own pool has a fixed number of threads, and every stalled stream holds one; a thread
// per connection never runs out.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    workers_.remove_if([](Worker& worker) {
      if (!worker.done->load()) return false;
      worker.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                              }),
                              done});
  }

  void shutdown() override {
    std::list<Worker> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Worker> workers_;
};

void set_reuse_address(int fd) {
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool has_body(const httplib::Request& req) {
  // httplib reads a request without Content-Length or chunked coding until the client closes;
  // such a request has no body at all.
  if (req.has_header("Content-Length")) return true;
  std::string coding = req.get_header_value("Transfer-Encoding");
  for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return coding == "chunked";
}

bool read_body(const httplib::Request& req, const httplib::ContentReader& reader, bool keep,
               CapturedRequest& out) {
  if (req.is_multipart_form_data()) {
    std::vector<Sha256> hashes;
    const bool complete = reader(
        [&](const httplib::MultipartFormData& part) {
          CapturedPart captured;
          captured.name = part.name;
          captured.filename = part.filename;
          captured.content_type = part.content_type;
          out.parts.push_back(std::move(captured));
          hashes.emplace_back();
          return true;
        },
        [&](const char* data, size_t size) {
          if (out.parts.empty()) return false;
          CapturedPart& part = out.parts.back();
          if (keep) part.content.append(data, size);
          part.size += size;
          hashes.back().update(data, size);
          return true;
        });
    for (size_t i = 0; i < out.parts.size(); ++i) out.parts[i].sha256 = hashes[i].hex();
    return complete;
  }
  Sha256 hash;
  const bool complete = reader([&](const char* data, size_t size) {
    if (keep) out.body.append(data, size);
    out.body_size += size;
    hash.update(data, size);
    return true;
  });
  out.body_sha256 = hash.hex();
  return complete;
}

}  // namespace

std::optional<std::string> CapturedRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> CapturedRequest::header_values(const std::string& name) const {
  std::vector<std::string> values;
  const auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

std::optional<std::string> CapturedRequest::param(const std::string& name) const {
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

Handler reply_json(int status, std::string body) {
  return reply_text(status, std::move(body), "application/json");
}

Handler reply_text(int status, std::string body, std::string content_type) {
  return [status, body = std::move(body), content_type = std::move(content_type)](
             const CapturedRequest&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type);
  };
}

Handler reply_headers(int status, std::vector<std::pair<std::string, std::string>> headers,
                      std::string body, std::string content_type) {
  return [status, headers = std::move(headers), body = std::move(body),
          content_type = std::move(content_type)](const CapturedRequest&, httplib::Response& res) {
    res.status = status;
    for (const auto& [name, value] : headers) res.headers.emplace(name, value);
    if (!body.empty()) res.set_content(body, content_type);
  };
}

struct FakeServer::Route {
  std::string method;
  std::regex pattern;
  Handler handler;
  BodyCapture body;
  Handler early;
};

// httplib's server with our own connection handling: unlimited keep-alive, and connections that
// `cut_connections` can end at any moment.
class FakeServer::Engine final : public httplib::Server {
 public:
  explicit Engine(FakeServer& owner) : owner_(owner) {
    new_task_queue = [] { return new ThreadPerConnection; };
    set_socket_options(set_reuse_address);
    set_tcp_nodelay(true);
    // Match every path, newlines included; FakeServer does its own routing.
    const std::string all = R"([\s\S]*)";
    const httplib::Server::Handler serve = [this](const httplib::Request& req,
                                                  httplib::Response& res) {
      owner_.serve(req, res, nullptr);
    };
    const httplib::Server::HandlerWithContentReader serve_with_body =
        [this](const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& reader) { owner_.serve(req, res, &reader); };
    Get(all, serve);
    Options(all, serve);
    Delete(all, serve);
    Post(all, serve_with_body);
    Put(all, serve_with_body);
    Patch(all, serve_with_body);
    Delete(all, serve_with_body);
  }

  // Runs httplib's accept loop; returns once `stop` closed the listening socket and every
  // connection thread has ended.
  void listen() {
    listen_after_bind();
    listen_ended_ = true;
  }

  // Until httplib's loop runs, its `stop` does nothing; waiting here keeps a stop right after
  // the start from missing it.
  void wait_listening() const {
    while (!is_running() && !listen_ended_) std::this_thread::yield();
  }

  void cut_connections() {
    std::lock_guard lock(connections_mutex_);
    cut_ = true;
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    {
      std::lock_guard lock(connections_mutex_);
      if (cut_) {
        ::close(sock);
        return false;
      }
      connections_.insert(sock);
    }
    ++owner_.accepted_;
    const int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

    static const std::function<void(httplib::Request&)> prepare = [](httplib::Request& req) {
      for (const char* name : kPseudoHeaders) req.headers.erase(name);
      t_accept_encoding.clear();
      const auto [first, last] = req.headers.equal_range("Accept-Encoding");
      for (auto it = first; it != last; ++it) t_accept_encoding.emplace_back(*it);
      req.headers.erase("Accept-Encoding");
    };

    ConnectionStream stream(sock);
    bool ok = true;
    while (stream.wait_next_request()) {
      bool closed = false;
      t_close_after_answer = false;
      ok = process_request(stream, false, closed, prepare);
      if (!ok || closed || t_close_after_answer) break;
    }

    // Closed under the lock, so `cut_connections` never shuts down a number the system has
    // already given to another file.
    std::lock_guard lock(connections_mutex_);
    connections_.erase(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  FakeServer& owner_;
  std::atomic<bool> listen_ended_ = false;
  std::mutex connections_mutex_;
  std::set<int> connections_;
  bool cut_ = false;
};

FakeServer::FakeServer(int port) : port_(port) {
  if (auto started = start_again(); !started) {
    std::fprintf(stderr, "FakeServer: %s\n", started.error().c_str());
  }
}

FakeServer::~FakeServer() {
  stop();
  release_port();
}

int FakeServer::port() const {
  std::lock_guard lock(life_mutex_);
  return port_;
}

std::string FakeServer::base_url() const {
  return fmt::format("http://127.0.0.1:{}", port());
}

bool FakeServer::running() const {
  std::lock_guard lock(life_mutex_);
  return engine_ != nullptr;
}

std::expected<void, std::string> FakeServer::start_again() {
  std::lock_guard lock(life_mutex_);
  if (engine_) return {};
  {
    std::lock_guard holds(holds_mutex_);
    stopping_ = false;
  }
  auto engine = std::make_unique<Engine>(*this);
  if (port_ == 0) {
    const int chosen = engine->bind_to_any_port("127.0.0.1");
    if (chosen <= 0) return std::unexpected("can't listen on 127.0.0.1");
    port_ = chosen;
  } else if (!engine->bind_to_port("127.0.0.1", port_)) {
    return std::unexpected(fmt::format("can't listen on 127.0.0.1:{}", port_));
  }
  release_port();
  listener_ = std::thread([raw = engine.get()] { raw->listen(); });
  engine->wait_listening();
  engine_ = std::move(engine);
  return {};
}

void FakeServer::stop() {
  std::lock_guard lock(life_mutex_);
  if (!engine_) return;
  {
    std::lock_guard holds(holds_mutex_);
    stopping_ = true;
  }
  holds_changed_.notify_all();
  engine_->stop();
  // Taken at once, before another program's connection can take the port as its local end.
  reserve_port();
  engine_->cut_connections();
  listener_.join();
  engine_.reset();
}

void FakeServer::reserve_port() {
  // A bound socket that does not listen: connections to the port are refused, and with
  // SO_REUSEADDR on both sides the next listener may bind beside it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  set_reuse_address(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  reservation_fd_ = fd;
}

void FakeServer::release_port() {
  if (reservation_fd_ < 0) return;
  ::close(reservation_fd_);
  reservation_fd_ = -1;
}

void FakeServer::on(std::string method, const std::string& path_pattern, Handler handler,
                    BodyCapture body, Handler early) {
  auto route = std::make_shared<const Route>(Route{std::move(method), std::regex(path_pattern),
                                                   std::move(handler), body, std::move(early)});
  std::lock_guard lock(routes_mutex_);
  routes_.push_back(std::move(route));
}

void FakeServer::watch_arrivals(ArrivalWatcher watcher) {
  auto held = watcher ? std::make_shared<const ArrivalWatcher>(std::move(watcher)) : nullptr;
  std::lock_guard lock(routes_mutex_);
  arrivals_ = std::move(held);
}

std::shared_ptr<const FakeServer::Route> FakeServer::find_route(
    const std::string& method, const std::string& path, std::vector<std::string>& matches) const {
  const auto find = [&](const std::string& wanted) -> std::shared_ptr<const Route> {
    std::lock_guard lock(routes_mutex_);
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      std::smatch match;
      if ((*it)->method == wanted && std::regex_match(path, match, (*it)->pattern)) {
        matches.assign(match.begin(), match.end());
        return *it;
      }
    }
    return nullptr;
  };
  auto route = find(method);
  if (!route && method == "HEAD") route = find("GET");
  return route;
}

void FakeServer::serve(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader* reader) {
  CapturedRequest captured;
  captured.method = req.method;
  captured.path = req.path;
  captured.target = req.target;
  captured.params = req.params;
  captured.headers = req.headers;
  for (auto& header : t_accept_encoding) captured.headers.insert(header);
  const auto route = find_route(req.method, req.path, captured.matches);
  std::shared_ptr<const ArrivalWatcher> arrivals;
  {
    std::lock_guard lock(routes_mutex_);
    arrivals = arrivals_;
  }
  if (arrivals) (*arrivals)(captured);
  const bool keep = !route || route->body == BodyCapture::kKeep;
  const bool body = reader != nullptr && has_body(req);
  if (route && route->early) {
    route->early(captured, res);
    if (res.status != -1) {
      captured.answered_early = true;
      captured.body_complete = !body;
      captured.body_sha256 = sha256_hex({});
      capture(captured);
      res.set_header("Connection", "close");
      t_close_after_answer = true;
      return;
    }
  }
  if (body) {
    captured.body_complete = read_body(req, *reader, keep, captured);
  } else {
    captured.body_sha256 = sha256_hex({});
  }
  capture(captured);

  if (!captured.body_complete) {
    res.status = 400;
  } else if (!route) {
    res.status = 404;
  } else {
    route->handler(captured, res);
  }
  std::function<std::chrono::milliseconds(const CapturedRequest&)> delay;
  {
    std::lock_guard lock(routes_mutex_);
    delay = delay_;
  }
  if (!delay) return;
  const auto hold = delay(captured);
  if (hold <= std::chrono::milliseconds::zero()) return;
  std::unique_lock lock(holds_mutex_);
  holds_changed_.wait_for(lock, hold, [&] { return stopping_; });
}

void FakeServer::delay_answers(
    std::function<std::chrono::milliseconds(const CapturedRequest&)> delay) {
  std::lock_guard lock(routes_mutex_);
  delay_ = std::move(delay);
}

void FakeServer::capture(const CapturedRequest& request) {
  {
    std::lock_guard lock(requests_mutex_);
    requests_.push_back(request);
  }
  requests_changed_.notify_all();
}

std::vector<CapturedRequest> FakeServer::requests() const {
  std::lock_guard lock(requests_mutex_);
  return requests_;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(requests_mutex_);
  return requests_.size();
}

bool FakeServer::wait_for(std::size_t count, std::chrono::milliseconds safety_timeout) const {
  return wait_for([count](const auto& requests) { return requests.size() >= count; },
                  safety_timeout);
}

bool FakeServer::wait_for(const std::function<bool(const std::vector<CapturedRequest>&)>& ready,
                          std::chrono::milliseconds safety_timeout) const {
  std::unique_lock lock(requests_mutex_);
  return requests_changed_.wait_for(lock, safety_timeout, [&] { return ready(requests_); });
}

void FakeServer::clear_requests() {
  std::lock_guard lock(requests_mutex_);
  requests_.clear();
}

}  // namespace dira::fakes
