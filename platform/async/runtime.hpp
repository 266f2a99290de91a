// The asynchronous runtime: an io_context run by a few worker threads, and a blocking pool.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/async/asio.hpp"

namespace dira::platform {

// A fresh strand on the io_context behind `ex` (which may itself be a strand), for a new task.
Executor new_strand(const Executor& ex);

// A fresh strand of the runtime whose worker thread calls this; nothing on any other thread.
// Code that must run "within the runtime" (it starts tasks) finds its runtime this way.
std::optional<Executor> current_executor();

// Starts `task` on a strand of its own on the io_context behind `ex`, without anyone awaiting it.
// Its failure is logged as an error naming `what` (a cancellation at shutdown only at debug level),
// never thrown into the void.
void spawn(const Executor& ex, Task<> task, std::string what);

class Runtime {
 public:
  struct Options {
    unsigned workers = 4;
    unsigned blocking_threads = 8;
    // How long `stop` lets tasks that are winding down finish before it abandons them.
    std::chrono::milliseconds shutdown_grace{2000};
  };

  Runtime();
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the workers and the blocking pool; tasks still waiting after the grace period are
  // destroyed.
  ~Runtime();

  // A new strand of the runtime for one task. Each task runs on a strand of its own: Asio's
  // awaitable operators complete a branch on the task's executor, and on a bare multi-threaded
  // io_context that completion could run while the task is still starting the other branch.
  [[nodiscard]] Executor executor() { return asio::make_strand(io_); }
  asio::io_context& context() { return io_; }

  void spawn(Task<> task, std::string what) {
    platform::spawn(executor(), std::move(task), std::move(what));
  }

  // Runs `task` on the runtime and waits for its result on the calling thread, which must not be
  // one of the runtime's own threads. For the main thread and for tests.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
      return asio::co_spawn(executor(), std::move(task), asio::use_future).get();
    } else {
      // Asio's futures need a default value to start from; an optional gives one to any T.
      auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
      return std::move(
          *asio::co_spawn(executor(), wrapped(std::move(task)), asio::use_future).get());
    }
  }

  // Stops the workers. Tasks that are already ending (a cancelled request acknowledged by its
  // transfer thread, a wait woken by a cancelled token) get up to the grace period to finish, so
  // that what they touch from other threads is done before the io_context drops their waits; then
  // the workers return once the handler running on each has finished.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::chrono::milliseconds grace_;
  std::mutex idle_mutex_;
  std::condition_variable idle_;
  unsigned returned_ = 0;
};

namespace detail {
// Closed once the runtime's workers are gone. Our primitives wake their waiters from any thread
// (the HTTP transfer thread among them), but while the io_context goes away Asio drops pending
// waits without taking each channel's own lock; a wake from another thread at that moment would
// race with it. After the gate closes, wakes do nothing: nobody is left to run a woken task.
struct WakeGate {
  std::shared_mutex mutex;
  bool closed = false;
};

// What a task needs of its runtime, kept as an Asio service on the runtime's io_context so that
// any task can reach it from its own executor: the blocking pool and the io_context itself.
class RuntimeService : public asio::execution_context::service {
 public:
  using key_type = RuntimeService;
  static inline asio::execution_context::id id;

  explicit RuntimeService(asio::execution_context& owner);
  void set_threads(unsigned n);
  asio::thread_pool& pool();
  asio::io_context* io = nullptr;
  const std::shared_ptr<WakeGate> gate = std::make_shared<WakeGate>();

 private:
  void shutdown() override;
  unsigned threads_ = 8;
  std::unique_ptr<asio::thread_pool> pool_;
  std::mutex mutex_;
};

asio::thread_pool& blocking_pool(const Executor& ex);
RuntimeService& runtime_service(const Executor& ex);
}  // namespace detail

// Runs `f` on the blocking pool of the runtime that runs the calling task and resumes on the
// caller's executor with its result (or its exception). For file work and other blocking calls.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  auto& pool = detail::blocking_pool(ex);
  // The job is named before the await: g++ 12 destroys a capturing lambda made inside a
  // co_await expression twice.
  auto job = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
  co_return co_await asio::co_spawn(pool.get_executor(), std::move(job), asio::use_awaitable);
}

}  // namespace dira::platform
