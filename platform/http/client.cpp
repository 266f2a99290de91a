#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <system_error>

#include "platform/http/driver.hpp"
#include "platform/text/ascii.hpp"

namespace dira::platform::http {

namespace {

// The longest wait of the transfer thread when nothing is going on.
constexpr int kIdleWaitMs = 24 * 60 * 60 * 1000;

// Curl hands over at most this much per write callback; bigger pieces mean fewer wake-ups.
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kUploadBuffer = 1024 * 1024;
// A reader that falls this far behind pauses the transfer, so memory stays bounded whatever the
// size of the body. A higher mark buys no speed: it only makes each chunk a bigger block, and
// once blocks of several MB have been freed the allocator keeps such blocks resident, which
// costs tens of MB for a single large download.
constexpr std::size_t kHighWater = 1024 * 1024;

std::string os_error(int err) {
  return std::error_code(err, std::generic_category()).message();
}

bool is_token_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (std::isalnum(b)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;
// What is kept of an answer left unread on a closing connection: its head and the start of its
// body, which is all an early refusal has to say.
constexpr std::size_t kUnreadKept = 64 * 1024;

// The address and port of one end of a socket, as text and number.
bool socket_end(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  } else {
    return false;
  }
  ip = text;
  return true;
}

HttpError::Kind classify(CURLcode code, bool after_headers) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::timeout;
    case CURLE_URL_MALFORMAT:
      return HttpError::Kind::builder;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return after_headers ? HttpError::Kind::body : HttpError::Kind::reset;
    default:
      return after_headers ? HttpError::Kind::body : HttpError::Kind::other;
  }
}

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

// ---- Transfer -------------------------------------------------------------------------------

std::expected<std::shared_ptr<Transfer>, HttpError> Transfer::make(
    const HttpClient::Options& o, const Request& request, const std::shared_ptr<Driver>& driver) {
  using Kind = HttpError::Kind;
  if (request.build_error_) return std::unexpected(HttpError(Kind::builder, *request.build_error_));
  for (const auto& h : request.headers_) {
    if (h.name.empty() || !std::ranges::all_of(h.name, is_token_char)) {
      return std::unexpected(
          HttpError(Kind::builder, fmt::format("invalid header name {:?}", h.name)));
    }
    if (!is_valid_header_value(h.value)) {
      // The value itself may be a secret, so only the name is shown.
      return std::unexpected(
          HttpError(Kind::builder, fmt::format("invalid value for header {}", h.name)));
    }
  }

  const auto scheme_end = request.url_.find("://");
  const auto scheme =
      scheme_end == std::string::npos ? std::string() : request.url_.substr(0, scheme_end);
  if (!(text::iequals_ascii(scheme, "http") || text::iequals_ascii(scheme, "https"))) {
    return std::unexpected(HttpError(
        Kind::builder,
        fmt::format("unsupported URL scheme {:?}: only http and https are spoken", scheme)));
  }

  std::shared_ptr<Transfer> t(new Transfer());
  t->driver_ = driver;
  t->driver_thread_ = driver.get();
  t->easy_ = curl_easy_init();
  if (!t->easy_) return std::unexpected(HttpError(Kind::other, "curl_easy_init failed"));
  CURL* e = t->easy_;

  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer_);
  curl_easy_setopt(e, CURLOPT_URL, request.url_.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by `HttpClient::send`, one request per hop: curl would carry every
  // header of our own (a printer's key among them) to any host a redirect names.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Driver::on_socket_open);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, driver.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Driver::on_socket_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, driver.get());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(o.connect_timeout).count()));
  if (request.timeout_) {
    curl_easy_setopt(
        e, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::max<std::int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(*request.timeout_).count())));
  }
  if (request.stall_limit_) {
    t->stall_limit_ = request.stall_limit_;
    t->last_moved_ = Clock::now();
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  }
  if (!std::holds_alternative<std::monostate>(request.body_)) {
    // A request with a body learns which socket carries it, so that an answer the server sends
    // before it has read the body can still be read when the server then drops the connection.
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_request_ready);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
  }
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  const std::string& method = request.method_;
  bool custom_method = !(method == "GET" || method == "POST" || method == "HEAD");

  if (const auto* bytes = std::get_if<std::string>(&request.body_)) {
    t->body_ = *bytes;
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_.size()));
  } else if (const auto* path = std::get_if<std::filesystem::path>(&request.body_)) {
    t->upload_fd_ = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (t->upload_fd_ < 0) return std::unexpected(HttpError(Kind::file, os_error(errno)));
    struct stat st {};
    if (::fstat(t->upload_fd_, &st) != 0)
      return std::unexpected(HttpError(Kind::file, os_error(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(HttpError(Kind::file, os_error(EISDIR)));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    if (method == "PUT") {
      // An upload with a known size goes out with Content-Length, never chunked: printers refuse
      // chunked uploads.
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
      custom_method = false;
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    }
  } else if (const auto* parts = std::get_if<std::vector<FormPart>>(&request.body_)) {
    t->mime_ = curl_mime_init(e);
    for (const auto& p : *parts) {
      curl_mimepart* part = curl_mime_addpart(t->mime_);
      if (const auto* text = std::get_if<TextPart>(&p)) {
        curl_mime_name(part, text->name.c_str());
        curl_mime_data(part, text->value.data(), text->value.size());
      } else {
        const auto& file = std::get<FilePart>(p);
        // Curl opens the file only while sending; opening it here too gives the caller the
        // system's reason now rather than a vague read error later.
        const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(HttpError(Kind::file, os_error(errno)));
        ::close(fd);
        curl_mime_name(part, file.name.c_str());
        if (curl_mime_filedata(part, file.path.c_str()) != CURLE_OK) {
          return std::unexpected(HttpError(Kind::file, "the file cannot be read"));
        }
        curl_mime_filename(part, file.file_name.c_str());
        curl_mime_type(part, file.content_type.c_str());
      }
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime_);
    // A form carries its file in blocks as large as a file body's; curl's default of 64 KiB
    // costs a fifth of the speed on a fast link.
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  } else if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && std::holds_alternative<std::monostate>(request.body_)) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "GET") {
    custom_method = true;
  }
  if (custom_method) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());

  for (const auto& h : request.headers_) {
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list_ = curl_slist_append(t->header_list_, line.c_str());
  }
  // Printers and small servers handle "Expect: 100-continue" badly; send bodies straight away.
  if (!request.has_header("Expect"))
    t->header_list_ = curl_slist_append(t->header_list_, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list_);
  t->url = request.url_;
  return t;
}

Transfer::~Transfer() {
  if (easy_) curl_easy_cleanup(easy_);
  if (mime_) curl_mime_free(mime_);
  if (header_list_) curl_slist_free_all(header_list_);
  if (upload_fd_ >= 0) ::close(upload_fd_);
}

bool Transfer::header_line_locked(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    block.clear();
    const auto sp = line.find(' ');
    status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (trim(line).empty()) {
    // Interim answers (100 Continue) have heads of their own before the final one.
    if (status >= 100 && status < 200) return false;
    headers = block;
    phase = Phase::body;
    answered = true;
    return true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    block.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return false;
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const std::string_view line(data, size * n);
  std::vector<std::shared_ptr<detail::Waiter>> wake;
  {
    std::lock_guard lock(self->mutex);
    if (self->phase != Phase::headers) return size * n;  // trailers
    if (self->header_line_locked(line)) self->wake_locked(wake);
  }
  detail::wake_all(wake);
  return size * n;
}

size_t Transfer::on_write(char* data, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  std::vector<std::shared_ptr<detail::Waiter>> wake;
  {
    std::lock_guard lock(self->mutex);
    if (self->phase == Phase::headers) {
      // A body without a blank line before it (an HTTP/0.9-style answer): take what we have.
      self->headers = self->block;
      self->phase = Phase::body;
      self->answered = true;
    }
    // Room for two of the pieces the reader asks for: it takes one while the next arrives.
    if (self->buffer.size() >= std::max(kHighWater, 2 * self->wanted)) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl hands these bytes over again once resumed
    }
    const bool first = self->buffer.empty();
    self->buffer.append(data, size * n);
    self->arrived = Clock::now();
    if (first) self->first_arrived = self->arrived;
    // A reader that waits for a large piece is woken when it is there, and when its first byte
    // comes (from then on it waits for the piece's hold at most), not for each of the small
    // pieces (a TLS record each) in between.
    if (first || self->buffer.size() >= self->wanted) self->wake_locked(wake);
  }
  detail::wake_all(wake);
  return size * n;
}

size_t Transfer::on_read(char* data, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  for (;;) {
    const ssize_t got = ::read(self->upload_fd_, data, size * n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    self->upload_error_ = os_error(errno);
    return CURL_READFUNC_ABORT;
  }
}

int Transfer::on_seek(void* self_ptr, curl_off_t offset, int origin) {
  auto* self = static_cast<Transfer*>(self_ptr);
  return ::lseek(self->upload_fd_, offset, origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

int Transfer::on_progress(void* self_ptr, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* self = static_cast<Transfer*>(self_ptr);
  const auto now = Clock::now();
  bool held;
  {
    std::lock_guard lock(self->mutex);
    held = self->paused;
  }
  // While our own reader holds the body back, the quiet is ours, not the peer's.
  if (held || down != self->last_down_ || up != self->last_up_) {
    self->last_down_ = down;
    self->last_up_ = up;
    self->last_moved_ = now;
    return 0;
  }
  if (now - self->last_moved_ < *self->stall_limit_) return 0;
  self->stalled_ = true;
  return 1;  // curl ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

int Transfer::on_request_ready(void* self_ptr, char* remote_ip, char* local_ip, int remote_port,
                               int local_port) {
  auto* self = static_cast<Transfer*>(self_ptr);
  self->driver_thread_->claim_socket(self, remote_ip, remote_port, local_ip, local_port);
  return CURL_PREREQFUNC_OK;
}

void Transfer::keep_unread(int fd) {
  std::lock_guard lock(mutex);
  if (answered) return;
  char piece[16 * 1024];
  while (unread_.size() < kUnreadKept) {
    const ssize_t got = ::recv(fd, piece, sizeof piece, MSG_DONTWAIT);
    if (got > 0) {
      unread_.append(piece, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // the end, a reset, or nothing more for now
    }
  }
}

bool Transfer::recover_early_answer_locked() {
  // Curl may have read part of the head already; the rest continues it, line by line. Without a
  // status line from curl the bytes must begin with one (a TLS connection's bytes never do).
  if (status == 0 && !std::string_view(unread_).starts_with("HTTP/1.")) return false;
  std::size_t at = 0;
  while (at < unread_.size()) {
    const auto end = unread_.find('\n', at);
    if (end == std::string::npos) return false;  // the head was cut short
    const std::string_view line(unread_.data() + at, end + 1 - at);
    at = end + 1;
    if (header_line_locked(line)) {
      buffer = unread_.substr(at);
      unread_.clear();
      return true;
    }
  }
  return false;
}

void Transfer::finish(CURLcode code) {
  std::vector<std::shared_ptr<detail::Waiter>> wake;
  {
    std::lock_guard lock(mutex);
    const bool after_headers = phase == Phase::body;
    // A server that refuses a body before reading it answers and closes; curl, still sending,
    // then fails on the closed connection without having read the answer that came first.
    const bool cut_off = code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
    if (cut_off && !answered && !unread_.empty() && recover_early_answer_locked()) {
      // The answer is whole as far as it arrived; the connection that would carry more is gone.
    } else if (code == CURLE_OK) {
      if (phase == Phase::headers) {
        headers = block;
        long status_code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_code);
        status = static_cast<int>(status_code);
        answered = true;
      }
    } else if (!upload_error_.empty()) {
      error = HttpError(HttpError::Kind::file, upload_error_);
    } else if (code == CURLE_ABORTED_BY_CALLBACK && stalled_) {
      error = HttpError(HttpError::Kind::stalled,
                        fmt::format("no data moved for {}", describe_duration(*stall_limit_)));
    } else {
      std::string message = error_buffer_[0] ? error_buffer_ : curl_easy_strerror(code);
      error = HttpError(classify(code, after_headers), std::move(message));
    }
    phase = Phase::done;
    wake_locked(wake);
  }
  detail::wake_all(wake);
}

void Transfer::orphan() {
  std::vector<std::shared_ptr<detail::Waiter>> wake;
  {
    std::lock_guard lock(mutex);
    if (phase == Phase::done) return;
    error = HttpError(HttpError::Kind::other, "the HTTP client was shut down");
    phase = Phase::done;
    wake_locked(wake);
  }
  detail::wake_all(wake);
}

void Transfer::abort() {
  if (auto d = driver_.lock()) {
    d->post([d = d.get(), self = shared_from_this()] { d->remove(self.get()); });
  }
}

void Transfer::resume() {
  if (auto d = driver_.lock()) {
    d->post([d = d.get(), self = shared_from_this()] { d->resume(self.get()); });
  }
}

// ---- Driver ---------------------------------------------------------------------------------

Driver::Driver(std::size_t kept_connections) {
  global_init();
  multi_ = curl_multi_init();
  if (!multi_) return;
  if (kept_connections > 0) {
    // Each kept connection holds a file descriptor; half of what the process may open stays
    // free for everything else (files, the window's own sockets).
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      kept_connections = std::min<std::size_t>(kept_connections, files.rlim_cur / 2);
    }
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(std::clamp<std::size_t>(kept_connections, 1, LONG_MAX)));
  }
  thread_ = std::thread([this] { run(); });
}

Driver::~Driver() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (multi_) curl_multi_wakeup(multi_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  if (multi_) curl_multi_cleanup(multi_);
}

void Driver::post(std::function<void()> command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  curl_multi_wakeup(multi_);
}

void Driver::add(std::shared_ptr<Transfer> transfer) {
  CURL* easy = transfer->easy();
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    transfer->finish(CURLE_FAILED_INIT);
    return;
  }
  active_.emplace(easy, std::move(transfer));
}

void Driver::remove(Transfer* transfer) {
  auto it = active_.find(transfer->easy());
  if (it == active_.end()) return;
  curl_multi_remove_handle(multi_, it->first);
  release_sockets(transfer);
  active_.erase(it);
}

void Driver::release_sockets(Transfer* transfer) {
  for (auto& [fd, carried] : sockets_) {
    if (carried == transfer) carried = nullptr;
  }
}

void Driver::claim_socket(Transfer* transfer, std::string_view remote_ip, int remote_port,
                          std::string_view local_ip, int local_port) {
  release_sockets(transfer);
  for (auto& [fd, carried] : sockets_) {
    std::string ip;
    int port = 0;
    if (!socket_end(fd, false, ip, port) || port != local_port || ip != local_ip) continue;
    if (!socket_end(fd, true, ip, port) || port != remote_port || ip != remote_ip) continue;
    carried = transfer;
    return;
  }
}

int Driver::on_socket_open(void* driver, curl_socket_t fd, curlsocktype) {
  static_cast<Driver*>(driver)->sockets_[fd] = nullptr;
  return CURL_SOCKOPT_OK;
}

int Driver::on_socket_close(void* driver, curl_socket_t fd) {
  auto& sockets = static_cast<Driver*>(driver)->sockets_;
  if (auto it = sockets.find(fd); it != sockets.end()) {
    if (it->second) it->second->keep_unread(fd);
    sockets.erase(it);
  }
  return ::close(fd);
}

void Driver::resume(Transfer* transfer) {
  if (active_.contains(transfer->easy())) curl_easy_pause(transfer->easy(), CURLPAUSE_CONT);
}

void Driver::collect_finished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    auto transfer = std::move(it->second);
    const CURLcode code = msg->data.result;
    curl_multi_remove_handle(multi_, it->first);
    active_.erase(it);
    release_sockets(transfer.get());
    transfer->finish(code);
  }
}

void Driver::run() {
  std::vector<std::function<void()>> commands;
  for (;;) {
    bool stop;
    {
      std::lock_guard lock(mutex_);
      commands.swap(commands_);
      stop = stopping_;
    }
    for (auto& c : commands) c();
    commands.clear();
    if (stop) break;
    int running = 0;
    curl_multi_perform(multi_, &running);
    collect_finished();
    // Every command wakes the wait (`post`), and libcurl shortens it to its own next timer, so
    // nothing needs the thread before then: an idle client sleeps instead of waking every second.
    curl_multi_poll(multi_, nullptr, 0, kIdleWaitMs, nullptr);
  }
  for (auto& [easy, transfer] : active_) {
    curl_multi_remove_handle(multi_, easy);
    release_sockets(transfer.get());
    transfer->orphan();
  }
  active_.clear();
}

// ---- Response -------------------------------------------------------------------------------

Response::Response(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (transfer_) transfer_->abort();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

Response::~Response() {
  if (!transfer_) return;
  bool running;
  {
    std::lock_guard lock(transfer_->mutex);
    running = transfer_->phase != Transfer::Phase::done;
  }
  if (running) transfer_->abort();
}

int Response::status() const {
  return transfer_->status;
}
const Headers& Response::headers() const {
  return transfer_->headers;
}
const std::string& Response::url() const {
  return transfer_->url;
}

void Response::give_back(std::string buffer) {
  buffer.clear();
  std::lock_guard lock(transfer_->mutex);
  transfer_->spare = std::move(buffer);
}

Task<BodyEvent> Response::next_chunk(std::optional<Duration> limit, std::size_t at_least,
                                     Duration hold) {
  auto t = transfer_;
  auto ex = co_await asio::this_coro::executor;
  const auto called = Clock::now();
  at_least = std::max<std::size_t>(at_least, 1);
  for (;;) {
    std::shared_ptr<detail::Waiter> waiter;
    std::string chunk;
    bool resume = false;
    std::optional<Clock::time_point> wake_by;
    {
      std::lock_guard lock(t->mutex);
      const auto now = Clock::now();
      const bool ended = t->phase == Transfer::Phase::done;
      // The quiet that counts against the limit began with the latest byte, or with this wait
      // when that came before it.
      const auto quiet_since = std::max(called, t->arrived);
      const auto stall_at = limit ? std::optional(quiet_since + *limit) : std::nullopt;
      const bool stalled = stall_at && now >= *stall_at;
      // A paused transfer has all the room it will get, and a stalled one will bring no more:
      // what is there is the piece.
      if (!t->buffer.empty() && (t->buffer.size() >= at_least || ended || t->paused || stalled ||
                                 now - t->first_arrived >= hold)) {
        chunk = std::move(t->buffer);
        t->buffer = std::move(t->spare);
        resume = std::exchange(t->paused, false);
      } else if (ended) {
        if (t->error) co_return *t->error;
        co_return BodyEnd{};
      } else if (stalled) {
        co_return TimedOut{};
      } else {
        t->wanted = at_least;
        waiter = t->waiters.park(ex);
        wake_by = stall_at;
        if (!t->buffer.empty()) {
          const auto piece_due = t->first_arrived + hold;
          wake_by = wake_by ? std::min(*wake_by, piece_due) : piece_due;
        }
      }
    }
    if (!waiter) {
      if (resume) t->resume();
      co_return chunk;
    }
    if (!wake_by) {
      co_await waiter->wait();
      continue;
    }
    const Duration left = *wake_by - Clock::now();
    // Running out only means looking again: bytes too few to wake this wait may have moved the
    // stall limit on.
    if (left > Duration::zero()) (void)co_await with_timeout(waiter->wait(), left);
  }
}

Task<std::expected<std::string, HttpError>> Response::bytes(std::size_t max_bytes) {
  const auto too_large = [&] {
    transfer_->abort();
    return std::unexpected(HttpError(
        HttpError::Kind::too_large,
        fmt::format("the answer is larger than the limit of {}", describe_size(max_bytes))));
  };
  // An answer that says up front it is too large is refused before a byte of it is read.
  if (const auto length = headers().get("Content-Length")) {
    std::size_t announced = 0;
    const auto* end = length->data() + length->size();
    const auto [at, ec] = std::from_chars(length->data(), end, announced);
    if ((ec == std::errc() && at == end && announced > max_bytes) ||
        ec == std::errc::result_out_of_range) {
      co_return too_large();
    }
  }
  std::string body;
  for (;;) {
    auto event = co_await next_chunk();
    if (auto* chunk = std::get_if<std::string>(&event)) {
      if (chunk->size() > max_bytes - body.size()) co_return too_large();
      if (body.empty()) {
        body = std::move(*chunk);
      } else {
        body += *chunk;
      }
    } else if (auto* error = std::get_if<HttpError>(&event)) {
      co_return std::unexpected(std::move(*error));
    } else {
      co_return body;
    }
  }
}

// ---- HttpClient -----------------------------------------------------------------------------

HttpClient::HttpClient(Options options, std::shared_ptr<Driver> driver)
    : options_(std::move(options)), driver_(std::move(driver)) {}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(Options options) {
  auto driver = std::make_shared<Driver>(options.kept_connections);
  if (!driver->ok())
    return std::unexpected(HttpError(HttpError::Kind::other, "curl_multi_init failed"));
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(options), std::move(driver)));
}

Task<std::expected<Response, HttpError>> HttpClient::send(Request request) {
  for (int followed = 0;; ++followed) {
    auto response = co_await send_once(request);
    if (!response) co_return response;
    const int status = response->status();
    const auto location = response->headers().get("Location");
    if (!is_redirect(status) || !location) co_return response;
    if (followed == kMaxRedirects) {
      co_return std::unexpected(HttpError(
          HttpError::Kind::other, fmt::format("Maximum ({}) redirects followed", kMaxRedirects)));
    }
    auto here = Url::parse(request.url());
    auto next = here ? here->join(*location) : std::unexpected(here.error());
    if (!next) {
      co_return std::unexpected(
          HttpError(HttpError::Kind::other,
                    fmt::format("the redirect's address is unusable: {}", next.error())));
    }
    auto redirected = request.redirected(status, *next);
    if (!redirected) co_return std::unexpected(std::move(redirected.error()));
    request = std::move(*redirected);
    // The redirect's own answer is dropped here, which ends its transfer.
  }
}

Task<std::expected<Response, HttpError>> HttpClient::send_once(const Request& request) {
  auto made = Transfer::make(options_, request, driver_);
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto t = *made;
  // Owns the transfer from here on: leaving this coroutine early (a cancelled wait) stops it.
  Response response(t);
  driver_->post([d = driver_.get(), t] { d->add(t); });
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<detail::Waiter> waiter;
    {
      std::lock_guard lock(t->mutex);
      if (t->phase == Transfer::Phase::body) break;
      if (t->phase == Transfer::Phase::done) {
        if (t->error && !t->answered) co_return std::unexpected(*t->error);
        break;
      }
      waiter = t->waiters.park(ex);
    }
    co_await waiter->wait();
  }
  co_return std::move(response);
}

}  // namespace dira::platform::http
