#include "bench/kit/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace dira::bench {

namespace {

// Bodies are read in blocks of this size: large enough that the sink costs little per byte.
constexpr std::size_t kIoBlock = 1024 * 1024;
// A request head longer than this is not one either client sends; the connection is dropped.
constexpr std::size_t kMaxHead = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so each character goes in as unsigned.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool send_all(int fd, std::string_view bytes, int flags = 0) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone into an error return where SIGPIPE would end the process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// An answer without a body, with the connection's fate spelled out when it ends here.
std::string short_answer(std::string_view status, bool keep_alive) {
  // The zero length tells the client that the answer is complete, so a kept connection can go
  // straight on to the next request.
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\n{}\r\n", status,
                     keep_alive ? "" : "Connection: close\r\n");
}

// The parts of a request head the server acts on.
struct Head {
  std::string method;
  std::string target;
  // Absent is not the same as 0: an upload without a length is answered with 411, while
  // "Content-Length: 0" is a valid empty upload.
  std::optional<std::uint64_t> content_length;
  bool expect_continue = false;
  bool keep_alive = true;
};

std::optional<Head> parse_head(std::string_view text) {
  Head head;
  auto line_end = text.find("\r\n");
  const std::string_view request_line = text.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4 on.
  // With a single space both searches find the same one and the line is refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  head.method = std::string(request_line.substr(0, sp1));
  head.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = request_line.substr(sp2 + 1);
  if (version == "HTTP/1.0") {
    head.keep_alive = false;
  } else if (version != "HTTP/1.1") {
    return std::nullopt;
  }

  // Each round drops the line just handled with its line end, 2 bytes, and takes the next; the
  // empty line ends the head.
  while (line_end != std::string_view::npos) {
    text.remove_prefix(line_end + 2);
    line_end = text.find("\r\n");
    const std::string_view line = text.substr(0, line_end);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-length") {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The value must be digits throughout: "12x", "-1", an empty value and a number beyond 64
      // bits are all refused.
      if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
        return std::nullopt;
      }
      // A repeated length is accepted when it agrees. Two different ones would leave it open where
      // the body ends.
      if (head.content_length && *head.content_length != n) return std::nullopt;
      head.content_length = n;
    } else if (name == "expect") {
      head.expect_continue = lower(value) == "100-continue";
    } else if (name == "connection") {
      const std::string tokens = lower(value);
      std::string_view rest = tokens;
      // The tokens are taken in order and the last one that matches wins. "keep-alive" also
      // overrides the default of HTTP/1.0, which is to close.
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view token = trim(rest.substr(0, comma));
        if (token == "close") head.keep_alive = false;
        if (token == "keep-alive") head.keep_alive = true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  return head;
}

}  // namespace

// One connection's bytes, plain or through TLS.
class LoopbackServer::Link {
 public:
  // The Link takes over `ssl` and frees it, but the socket stays with the Connection and is closed
  // by close_connection.
  Link(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  // As recv(2): the bytes read, 0 at the end, below 0 on a failure.
  ssize_t read(char* into, std::size_t size) {
    if (ssl_ == nullptr) {
      for (;;) {
        const ssize_t got = ::recv(fd_, into, size, 0);
        if (got < 0 && errno == EINTR) continue;
        return got;
      }
    }
    // SSL_read takes its size as an int, so a larger buffer is filled only in part and the caller
    // reads again.
    const int got = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (got > 0) return got;
    // Only the peer's proper TLS close counts as the end; a connection that breaks off is a
    // failure.
    return SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }

  // With `more`, the bytes may wait to leave with the ones written next.
  bool write(std::string_view bytes, bool more = false) {
    // `more` matters on a plain socket alone; through TLS it is ignored.
    if (ssl_ == nullptr) return send_all(fd_, bytes, more ? MSG_MORE : 0);
    while (!bytes.empty()) {
      const int sent = SSL_write(ssl_, bytes.data(),
                                 static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)));
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // The first `size` bytes of the file: by sendfile(2) on a plain connection, else read in blocks
  // (from the page cache) and written through TLS.
  bool send_file(int file, std::uint64_t size, std::vector<char>& block) {
    off_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < size) {
      const auto left = static_cast<std::size_t>(size - static_cast<std::uint64_t>(offset));
      if (ssl_ == nullptr) {
        // sendfile moves `offset` on by itself, so the loop goes round without adding to it.
        const ssize_t sent = ::sendfile(fd_, file, &offset, left);
        if (sent < 0 && errno == EINTR) continue;
        // Zero means that the file ended before `size` bytes. The length has already been
        // announced by then, so this has to count as a failure.
        if (sent <= 0) return false;
        continue;
      }
      const ssize_t got = ::pread(file, block.data(), std::min(left, block.size()), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !write(std::string_view(block.data(), static_cast<std::size_t>(got)))) {
        return false;
      }
      offset += got;
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

std::expected<std::unique_ptr<LoopbackServer>, std::string> LoopbackServer::start(
    std::filesystem::path source, Options options) {
  SSL_CTX* tls = nullptr;
  if (options.tls) {
    // The pair in the options is the certificate chain's file first, then the key's, both in PEM.
    tls = SSL_CTX_new(TLS_server_method());
    if (tls == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls, options.tls->first.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, options.tls->second.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (tls != nullptr) SSL_CTX_free(tls);
      return std::unexpected("the TLS certificate or its key cannot be used");
    }
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (tls != nullptr) SSL_CTX_free(tls);
    return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one; getsockname then writes it into
  // `address`, from where the server takes it.
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Kept before the clean-up, since close may change errno.
    const int err = errno;
    ::close(fd);
    if (tls != nullptr) SSL_CTX_free(tls);
    return std::unexpected(fmt::format("listen on 127.0.0.1: {}", std::strerror(err)));
  }
  std::unique_ptr<LoopbackServer> server(
      new LoopbackServer(std::move(source), std::move(options), fd, ntohs(address.sin_port)));
  // Set before the accept thread starts, so the connection threads can read it without a lock.
  server->tls_context_ = tls;
  server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
  return server;
}

LoopbackServer::LoopbackServer(std::filesystem::path source, Options options, int listen_fd,
                               std::uint16_t port)
    : source_(std::move(source)),
      options_(std::move(options)),
      listen_fd_(listen_fd),
      port_(port) {}

LoopbackServer::~LoopbackServer() {
  // Set before the shutdown, so that the accept loop sees it when it wakes and does not report an
  // error.
  stopping_ = true;
  // Shutting a listening socket down wakes a thread blocked in accept().
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mutex_);
    // The accept thread has been joined, so no connection can be added any more. Those with -1
    // have closed their socket already; the shutdown makes a blocked read or write in the others
    // return.
    for (auto& c : connections_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // Joined without the lock, because each thread takes it in close_connection and would otherwise
  // wait for ever.
  for (auto& c : connections_) c.thread.join();
  if (tls_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

std::string LoopbackServer::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", options_.tls ? "https" : "http", port_, path);
}

void LoopbackServer::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (stopping_) {
      // A client may connect just as the server stops; its socket has no thread yet and is closed
      // here.
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // A client that gave up before it was accepted is no reason to stop listening; other errors
      // end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "loopback server: accept: %s\n", std::strerror(errno));
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // The thread keeps a reference to this element, so the container must not move its elements as
    // it grows. Ended connections stay in it, with fd -1, until the destructor joins them.
    auto& c = connections_.emplace_back(Connection{fd, {}});
    c.thread = std::thread([this, &c] { serve(c); });
  }
}

void LoopbackServer::close_connection(Connection& c) {
  // Closing and marking happen under one lock, so the destructor sees either an open socket or -1.
  std::lock_guard lock(mutex_);
  ::close(c.fd);
  c.fd = -1;
}

void LoopbackServer::serve(Connection& c) {
  // Only this thread closes the socket (under the lock, so that stopping never shuts a number the
  // system has already given to another socket); reading it needs no lock here.
  SSL* ssl = nullptr;
  if (tls_context_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
    // A failed handshake ends the connection without an HTTP answer, as there is no channel to
    // send one through.
    if (ssl == nullptr || SSL_set_fd(ssl, c.fd) != 1 || SSL_accept(ssl) != 1) {
      if (ssl != nullptr) SSL_free(ssl);
      return close_connection(c);
    }
  }
  {
    // The inner scope frees the TLS state while its socket is still open; only then is the socket
    // closed.
    Link link(c.fd, ssl);
    serve_requests(link);
  }
  close_connection(c);
}

void LoopbackServer::serve_requests(Link& link) {
  // One buffer per connection serves for reading heads, for discarding bodies and for sending the
  // file through TLS.
  std::vector<char> block(kIoBlock);
  // Bytes received but not yet used. It outlives a request, so that one sent early behind another
  // is not lost.
  std::string pending;
  const auto answer = [](std::string_view status, const std::optional<std::string>& json,
                         bool keep_alive) {
    if (!json) return short_answer(status, keep_alive);
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}", status,
        json->size(), keep_alive ? "" : "Connection: close\r\n", *json);
  };

  for (;;) {
    std::size_t head_end;
    // The search comes before the read: when a whole head is left over from the last request,
    // waiting for more bytes could block for ever.
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHead) return;
      const ssize_t got = link.read(block.data(), block.size());
      if (got <= 0) return;
      pending.append(block.data(), static_cast<std::size_t>(got));
    }
    const auto head = parse_head(std::string_view(pending).substr(0, head_end + 4));
    // The head holds copies of its method and target, so the text it was parsed from can go.
    pending.erase(0, head_end + 4);
    if (!head) {
      // After a head that does not parse there is no telling where the next request starts, so the
      // connection ends.
      link.write(short_answer("400 Bad Request", false));
      return;
    }

    if (head->method == "PUT" || head->method == "POST") {
      if (!head->content_length) {
        link.write(short_answer("411 Length Required", false));
        return;
      }
      // A client that sent this header may hold the body back until it gets the interim answer, so
      // this goes out before the body is read.
      if (head->expect_continue && !link.write("HTTP/1.1 100 Continue\r\n\r\n")) return;
      std::uint64_t left = *head->content_length;
      // Bytes that came in with the head belong to the body first.
      const auto early = static_cast<std::size_t>(std::min<std::uint64_t>(left, pending.size()));
      // With a length of 10 and 4 bytes pending, 6 are left to read; with 15 pending nothing is
      // left, and the last 5 stay as the start of the next request.
      pending.erase(0, early);
      left -= early;
      while (left > 0) {
        // Never asks for more than the body still has, so the next request's bytes stay out of
        // this read.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        const ssize_t got = link.read(block.data(), want);
        if (got <= 0) return;
        left -= static_cast<std::uint64_t>(got);
      }
      // Counted once the body is complete; an upload that breaks off adds nothing.
      discarded_ += *head->content_length;
      if (!link.write(answer("201 Created", options_.upload_json, head->keep_alive)) ||
          !head->keep_alive) {
        return;
      }
      continue;
    }

    if (head->method != "GET") {
      link.write(short_answer("405 Method Not Allowed", false));
      return;
    }
    // A body on a GET is not read here, and its bytes would be taken for the next request's head.
    if (head->content_length.value_or(0) != 0) {
      link.write(short_answer("400 Bad Request", false));
      return;
    }
    // Any other target gets the JSON set for it, or 404 when there is none; neither ends a
    // connection that is to be kept.
    if (head->target != source_path()) {
      const bool answered =
          options_.other_get_json
              ? link.write(answer("200 OK", options_.other_get_json, head->keep_alive))
              : link.write(short_answer("404 Not Found", head->keep_alive));
      if (!answered || !head->keep_alive) return;
      continue;
    }

    // Opened anew for each request, and the size is taken from the open descriptor, so the
    // announced length and the bytes sent belong to the same file.
    const int file = ::open(source_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0) {
      if (file >= 0) ::close(file);
      link.write(short_answer("500 Internal Server Error", false));
      return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string head_text = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n{}\r\n",
        size, head->keep_alive ? "" : "Connection: close\r\n");
    // MSG_MORE lets the head leave in the same segment as the first bytes of the file.
    const bool ok = link.write(head_text, true) && link.send_file(file, size, block);
    ::close(file);
    // Once the head is out a failure cannot be told by a status any more; closing short of the
    // announced length is what shows it.
    if (!ok || !head->keep_alive) return;
  }
}

}  // namespace dira::bench
