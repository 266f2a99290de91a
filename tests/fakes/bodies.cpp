/*
 * Builds httplib handlers whose bodies stall, trickle, break off or run on. For streams, the test
 * queues bytes and an end mark under a mutex, httplib drains them through provide(), and a
 * condition variable wakes whichever side waits. StreamRoute passes each new stream from its
 * handler to the test through a shared queue. The other bodies need no such queue: their providers
 * work out what to send from the offset httplib asks for.
 */
#include "tests/fakes/bodies.hpp"

#include <algorithm>
#include <numeric>
#include <thread>

#include "tests/fakes/checksum.hpp"

namespace dira::fakes {

namespace {

// How often an idle stream looks whether its client or the server went away.
constexpr std::chrono::milliseconds kIdleCheck{20};

// Waits in short steps, so that a client leaving or the server stopping ends the pause early.
bool pause_while_connected(httplib::DataSink& sink, std::chrono::milliseconds pause) {
  // A pause of 50 ms sleeps about 20, 20 and 10 ms; a pause of zero still checks the connection
  // once.
  const auto deadline = std::chrono::steady_clock::now() + pause;
  for (;;) {
    if (!sink.is_writable()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kIdleCheck, deadline - now));
  }
}

}  // namespace

std::shared_ptr<ResponseStream> ResponseStream::attach(httplib::Response& res,
                                                       std::string content_type) {
  std::shared_ptr<ResponseStream> stream(new ResponseStream);
  // Both callbacks hold a shared_ptr, so the stream outlives the test's own pointer if need be.
  // The body is sent after the handler returns; bytes pushed earlier wait in the queue.
  res.set_chunked_content_provider(
      content_type, [stream](size_t, httplib::DataSink& sink) { return stream->provide(sink); },
      [stream](bool) { stream->mark_finished(); });
  return stream;
}

void ResponseStream::push(std::string bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard lock(mutex_);
    pieces_.push_back(std::move(bytes));
  }
  changed_.notify_all();
}

void ResponseStream::close() {
  {
    std::lock_guard lock(mutex_);
    // The first ending wins: abort() after close(), or the reverse, changes nothing.
    if (end_ == End::kNone) end_ = End::kClose;
  }
  changed_.notify_all();
}

void ResponseStream::abort() {
  {
    std::lock_guard lock(mutex_);
    if (end_ == End::kNone) end_ = End::kAbort;
  }
  changed_.notify_all();
}

bool ResponseStream::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool ResponseStream::wait_finished(std::chrono::milliseconds safety_timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, safety_timeout, [this] { return finished_; });
}

// httplib calls this again and again while the response lasts. Returning without writing keeps
// the body open; returning false cuts the connection.
bool ResponseStream::provide(httplib::DataSink& sink) {
  std::unique_lock lock(mutex_);
  // The wait is short so that a stalled stream soon reaches the is_writable() check below.
  changed_.wait_for(lock, kIdleCheck, [this] { return !pieces_.empty() || end_ != End::kNone; });
  while (!pieces_.empty()) {
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    // Writing without the lock keeps a slow client from blocking push() or close(). Order still
    // holds, because pieces are taken only here.
    lock.unlock();
    if (!sink.write(piece.data(), piece.size())) return false;
    lock.lock();
  }
  // Read under the same lock that saw the queue empty, so bytes pushed before close() or abort()
  // go out before the ending takes effect.
  const End end = end_;
  lock.unlock();
  switch (end) {
    case End::kClose:
      sink.done();
      return true;
    case End::kAbort:
      return false;
    case End::kNone:
      break;
  }
  return sink.is_writable();
}

// Runs when httplib releases the response. close() and abort() only ask for an end, so finished()
// can stay false for a while after them.
void ResponseStream::mark_finished() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

// Shared by the route and its handlers, so a handler can outlive the StreamRoute. The mutex guards
// the queue and the counter; status and content type are set in the constructor and only read
// afterwards.
struct StreamRoute::State {
  int status;
  std::string content_type;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::shared_ptr<ResponseStream>> waiting;
  std::size_t opened = 0;
};

StreamRoute::StreamRoute(int status, std::string content_type) : state_(std::make_shared<State>()) {
  state_->status = status;
  state_->content_type = std::move(content_type);
}

Handler StreamRoute::handler() const {
  return [state = state_](const CapturedRequest&, httplib::Response& res) {
    res.status = state->status;
    auto stream = ResponseStream::attach(res, state->content_type);
    {
      std::lock_guard lock(state->mutex);
      state->waiting.push_back(std::move(stream));
      ++state->opened;
    }
    state->arrived.notify_all();
  };
}

std::shared_ptr<ResponseStream> StreamRoute::next(std::chrono::milliseconds safety_timeout) {
  std::unique_lock lock(state_->mutex);
  // The predicate is checked before waiting, so a request that came earlier is handed over at
  // once, oldest first.
  if (!state_->arrived.wait_for(lock, safety_timeout,
                                [this] { return !state_->waiting.empty(); })) {
    return nullptr;
  }
  auto stream = std::move(state_->waiting.front());
  state_->waiting.pop_front();
  return stream;
}

std::size_t StreamRoute::opened() const {
  std::lock_guard lock(state_->mutex);
  return state_->opened;
}

Handler slow_body(std::vector<std::string> pieces, std::chrono::milliseconds pause,
                  std::string content_type, int status) {
  return [pieces = std::move(pieces), pause, content_type = std::move(content_type), status](
             const CapturedRequest&, httplib::Response& res) {
    res.status = status;
    const std::size_t total = std::accumulate(
        pieces.begin(), pieces.end(), std::size_t{0},
        [](std::size_t sum, const std::string& piece) { return sum + piece.size(); });
    res.set_content_provider(total, content_type,
                             [pieces, pause](size_t offset, size_t, httplib::DataSink& sink) {
                               // Find the piece that holds `offset`; a range request may start
                               // inside one.
                               std::size_t start = 0;
                               // With pieces "abc" and "de", offset 3 passes the first piece and
                               // sends "de" after a pause; offset 4 sends just "e". An empty piece
                               // never holds an offset, so it adds no pause.
                               for (const auto& piece : pieces) {
                                 if (offset < start + piece.size()) {
                                   if (offset > 0 && !pause_while_connected(sink, pause))
                                     return false;
                                   const std::size_t skip = offset - start;
                                   return sink.write(piece.data() + skip, piece.size() - skip);
                                 }
                                 start += piece.size();
                               }
                               return false;
                             });
  };
}

Handler truncated_body(std::size_t declared_length, std::string sent, std::string content_type,
                       int status) {
  return [declared_length, sent = std::move(sent), content_type = std::move(content_type), status](
             const CapturedRequest&, httplib::Response& res) {
    res.status = status;
    res.set_content_provider(declared_length, content_type,
                             [sent](size_t offset, size_t, httplib::DataSink& sink) {
                               // Returning false before the declared length is reached makes
                               // httplib drop the connection, so the result of the write doesn't
                               // matter.
                               if (offset == 0 && !sent.empty())
                                 sink.write(sent.data(), sent.size());
                               return false;
                             });
  };
}

Handler big_body(std::uint64_t size, std::string content_type) {
  return [size, content_type = std::move(content_type)](const CapturedRequest&,
                                                        httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(static_cast<size_t>(size), content_type,
                             [block = std::string(std::size_t{1} << 16, '\0')](
                                 size_t offset, size_t length, httplib::DataSink& sink) mutable {
                               // `length` is what remains to be sent, so 100000 bytes go out as
                               // 65536 and then 34464. Each response gets its own block, so
                               // concurrent requests don't overwrite each other's bytes.
                               const std::size_t take = std::min(length, block.size());
                               fill_pattern(offset, block.data(), take);
                               return sink.write(block.data(), take);
                             });
  };
}

}  // namespace dira::fakes
