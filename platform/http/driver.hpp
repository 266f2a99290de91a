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
  static std::expected<std::shared_ptr<Transfer>, HttpError> make(const HttpClient::Options& o,
                                                                  Request request,
                                                                  std::weak_ptr<Driver> driver);

  // What the reading task waits on.
  enum class Phase { headers, body, done };

  std::mutex mutex;
  Phase phase = Phase::headers;
  int status = 0;
  Headers headers;  // of the final answer, once `phase` is past headers
  Headers block;    // the header block being received
  std::string url;
  std::string buffer;   // body bytes not yet taken by the reader
  bool paused = false;  // curl holds back the body until the reader catches up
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

 private:
  Transfer() = default;
  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_write(char* data, size_t size, size_t n, void* self);
  static size_t on_read(char* data, size_t size, size_t n, void* self);
  static int on_seek(void* self, curl_off_t offset, int origin);
  void wake_locked(std::vector<std::shared_ptr<detail::Waiter>>& out) { out = waiters.take_all(); }
  void end_header_block();

  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_mime* mime_ = nullptr;
  std::string body_;
  int upload_fd_ = -1;
  std::string upload_error_;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::weak_ptr<Driver> driver_;
  bool follow_redirects_ = true;
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  Driver();
  ~Driver();
  bool ok() const { return multi_ != nullptr; }

  // Runs `command` on the driver thread, soon.
  void post(std::function<void()> command);

  // Driver-thread only.
  void add(std::shared_ptr<Transfer> transfer);
  void remove(Transfer* transfer);
  void resume(Transfer* transfer);

 private:
  void run();
  void collect_finished();

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::function<void()>> commands_;
  bool stopping_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // driver thread only
  std::thread thread_;
};

}  // namespace dira::platform::http
