// Internal: the thread that drives one client's curl multi handle, and one transfer on it.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/async/waiters.hpp"
#include "platform/http/http.hpp"

namespace dira::platform::http {

class Driver;

// One request in flight. Curl's callbacks run on the driver thread; the task that reads the answer
// runs on the runtime. Both meet under `mutex`.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  ~Transfer();

  // Builds the easy handle from the request; a failure is the error sending gives.
  static std::expected<std::shared_ptr<Transfer>, HttpError> make(
      const HttpClient::Options& o, const Request& request, const std::shared_ptr<Driver>& driver);

  // What the reading task waits on.
  enum class Phase { headers, body, done };

  std::mutex mutex;
  Phase phase = Phase::headers;
  int status = 0;
  Headers headers;  // of the final answer, once `phase` is past headers
  Headers block;    // the header block being received
  std::string url;
  std::string buffer;   // body bytes not yet taken by the reader
  std::string spare;    // an emptied buffer the reader gave back, for the next piece
  bool paused = false;  // curl holds back the body until the reader catches up
  // How many buffered bytes wake the reader; when the first byte of `buffer` and the latest
  // body bytes arrived.
  std::size_t wanted = 1;
  Clock::time_point first_arrived{};
  Clock::time_point arrived{};
  std::optional<HttpError> error;
  bool answered = false;  // the final answer's headers have arrived
  detail::WaiterList waiters;

  CURL* easy() const { return easy_; }
  // Stops the transfer (when it is still running); any thread.
  void abort();
  // Lets a paused transfer go on; any thread.
  void resume();

  // Called on the driver thread when curl has finished with the transfer.
  void finish(CURLcode code);
  // The driver is going away with this transfer unfinished.
  void orphan();

  // Driver thread: the connection that carried this transfer is being closed; keeps what the
  // server sent that curl had not read yet, when the answer is still missing.
  void keep_unread(int fd);

 private:
  Transfer() = default;
  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_write(char* data, size_t size, size_t n, void* self);
  static size_t on_read(char* data, size_t size, size_t n, void* self);
  static int on_seek(void* self, curl_off_t offset, int origin);
  static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
  static int on_request_ready(void* self, char* remote_ip, char* local_ip, int remote_port,
                              int local_port);
  void wake_locked(std::vector<std::shared_ptr<detail::Waiter>>& out) { out = waiters.take_all(); }
  // One line of the answer's head; under `mutex`. True when it ended the final answer's head.
  bool header_line_locked(std::string_view line);
  // Reads the answer that arrived while the body was going out from `unread_`; under `mutex`.
  bool recover_early_answer_locked();

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_mime* mime_ = nullptr;
  std::string body_;
  int upload_fd_ = -1;
  std::string upload_error_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::weak_ptr<Driver> driver_;
  Driver* driver_thread_ = nullptr;  // the same driver, for its own thread's callbacks

  // The stall limit, and when bytes last moved (driver thread only).
  std::optional<Duration> stall_limit_;
  Clock::time_point last_moved_{};
  curl_off_t last_down_ = 0;
  curl_off_t last_up_ = 0;
  bool stalled_ = false;

  // Bytes of the answer left unread on a connection that closed under the upload; `mutex`.
  std::string unread_;
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  // `kept_connections` as in `HttpClient::Options`.
  explicit Driver(std::size_t kept_connections);
  ~Driver();
  bool ok() const { return multi_ != nullptr; }

  // Runs `command` on the driver thread, soon.
  void post(std::function<void()> command);

  // Driver-thread only.
  void add(std::shared_ptr<Transfer> transfer);
  void remove(Transfer* transfer);
  void resume(Transfer* transfer);
  // The open socket that has these ends now carries `transfer`.
  void claim_socket(Transfer* transfer, std::string_view remote_ip, int remote_port,
                    std::string_view local_ip, int local_port);

  // Curl's callbacks for the sockets it opens and closes, with the driver as their data.
  static int on_socket_open(void* driver, curl_socket_t fd, curlsocktype purpose);
  static int on_socket_close(void* driver, curl_socket_t fd);

 private:
  void run();
  void collect_finished();
  // Forgets which sockets `transfer` used; it is done with them.
  void release_sockets(Transfer* transfer);

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::function<void()>> commands_;
  bool stopping_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // driver thread only
  // Every socket curl has open, with the transfer it carries for a body being sent (driver thread
  // only). Curl closes a connection that failed under an upload before it says the transfer
  // failed, so the answer the server sent first is read off the socket while it is closed.
  std::unordered_map<curl_socket_t, Transfer*> sockets_;
  std::thread thread_;
};

}  // namespace dira::platform::http
