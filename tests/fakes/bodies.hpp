// Response bodies that tests steer: streams fed piece by piece, slow bodies, bodies cut short
// and huge bodies made on the fly.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/request.hpp"

namespace dira::fakes {

// A chunked response body that the test feeds while the client reads, such as an events stream.
// Pushing nothing is a stall; the server's stop ends it like any other wait.
class ResponseStream {
 public:
  // Turns `res` into a chunked response fed by the returned stream.
  static std::shared_ptr<ResponseStream> attach(httplib::Response& res,
                                                std::string content_type = "text/event-stream");

  // Sends the bytes as one chunk, after the ones pushed before. Empty pushes are ignored, since
  // an empty chunk would end the body.
  void push(std::string bytes);
  // Ends the body properly (the final chunk) once everything pushed is sent.
  void close();
  // Cuts the connection once everything pushed is sent, without the final chunk.
  void abort();

  // The response is over: closed, aborted, the client left or the server stopped.
  [[nodiscard]] bool finished() const;
  bool wait_finished(std::chrono::milliseconds safety_timeout = kSafetyTimeout) const;

 private:
  enum class End { kNone, kClose, kAbort };
  ResponseStream() = default;
  bool provide(httplib::DataSink& sink);
  void mark_finished();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::string> pieces_;
  End end_ = End::kNone;
  bool finished_ = false;
};

// A route that opens a new ResponseStream for every request, so a test can follow a client
// across reconnections: each `next()` hands over the stream of the next request that came.
class StreamRoute {
 public:
  explicit StreamRoute(int status = 200, std::string content_type = "text/event-stream");

  [[nodiscard]] Handler handler() const;
  // The stream of the next request not yet handed over; null if none came in time.
  std::shared_ptr<ResponseStream> next(std::chrono::milliseconds safety_timeout = kSafetyTimeout);
  // How many streams requests have opened so far.
  [[nodiscard]] std::size_t opened() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A body of known length sent piece by piece with a pause before every piece but the first.
[[nodiscard]] Handler slow_body(std::vector<std::string> pieces, std::chrono::milliseconds pause,
                                std::string content_type = "application/octet-stream",
                                int status = 200);
// Declares `declared_length` bytes, sends `sent` and then closes the connection.
[[nodiscard]] Handler truncated_body(std::size_t declared_length, std::string sent,
                                     std::string content_type = "application/octet-stream",
                                     int status = 200);
// `size` bytes of the pattern in checksum.hpp, made as they are sent, never held whole.
[[nodiscard]] Handler big_body(std::uint64_t size,
                               std::string content_type = "application/octet-stream");

}  // namespace dira::fakes
