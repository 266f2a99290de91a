/*
 * Runs coroutines on a set of worker threads that share one io_context, and keeps a separate
 * thread pool for blocking calls. Each spawned task gets its own strand, so its handlers never
 * overlap while different tasks run in parallel. The per-context service ties the parts together:
 * it leads from an executor back to the io_context, the pool and the gate that waiters check
 * before waking. Stopping goes in order: release the work guard, wait for the workers, stop the
 * io_context, join, close the gate.
 */
#include "platform/async/runtime.hpp"

#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "platform/log/log.hpp"

namespace dira::platform {

namespace {
constexpr std::string_view kTarget = "dira_platform::async";

// The io_context whose worker thread this is.
thread_local asio::io_context* current_io = nullptr;

bool is_cancellation(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled;
}
}  // namespace

std::optional<Executor> current_executor() {
  if (!current_io) return std::nullopt;
  return asio::make_strand(*current_io);
}

Executor new_strand(const Executor& ex) {
  // Going back to the io_context keeps the new strand independent: a strand laid over the caller's
  // strand would still be serialised with it. The fallback serves contexts on which no Runtime has
  // set the pointer.
  if (auto* io = detail::runtime_service(ex).io) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

void spawn(const Executor& ex, Task<> task, std::string what) {
  asio::co_spawn(new_strand(ex), std::move(task),
                 [what = std::move(what)](std::exception_ptr failure) {
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const boost::system::system_error& e) {
                     if (is_cancellation(e.code())) {
                       log::debug(kTarget, "task {} stopped: {}", what, e.what());
                     } else {
                       log::error(kTarget, "task {} failed: {}", what, e.what());
                     }
                   } catch (const std::exception& e) {
                     log::error(kTarget, "task {} failed: {}", what, e.what());
                   } catch (...) {
                     log::error(kTarget, "task {} failed", what);
                   }
                 });
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : io_(static_cast<int>(options.workers)),
      work_(asio::make_work_guard(io_)),
      grace_(options.shutdown_grace) {
  auto& service = asio::use_service<detail::RuntimeService>(io_);
  service.set_threads(options.blocking_threads);
  // Set before the first worker starts, because tasks read this pointer without a lock.
  service.io = &io_;
  threads_.reserve(options.workers);
  for (unsigned i = 0; i < options.workers; ++i) {
    threads_.emplace_back([this] {
      current_io = &io_;
      io_.run();
      std::lock_guard lock(idle_mutex_);
      // Counted under the mutex so that the waiter in stop() cannot miss the last worker's return.
      ++returned_;
      idle_.notify_all();
    });
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  if (threads_.empty()) return;  // stopped already
  // While the guard exists, run() does not return even with nothing left to do, and the wait below
  // would always last the whole grace period.
  work_.reset();
  // A worker that stops its own runtime cannot wait for the others to run dry.
  const bool on_worker = current_io == &io_;
  if (!on_worker) {
    // run() returns on every worker once no task has anything left to wait for.
    std::unique_lock lock(idle_mutex_);
    idle_.wait_for(lock, grace_, [&] { return returned_ == threads_.size(); });
  }
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
  // From here on the io_context only winds down: no wake may touch its channels any more.
  auto& service = asio::use_service<detail::RuntimeService>(io_);
  // The exclusive lock waits for wakes already in progress, which hold the gate shared; later ones
  // find it closed.
  std::unique_lock closing(service.gate->mutex);
  service.gate->closed = true;
}

namespace detail {

RuntimeService::RuntimeService(asio::execution_context& owner)
    : asio::execution_context::service(owner) {}

void RuntimeService::set_threads(unsigned n) {
  std::lock_guard lock(mutex_);
  // The count is read only when the pool is first made, so a later call does not resize it.
  threads_ = n == 0 ? 1 : n;
}

asio::thread_pool& RuntimeService::pool() {
  std::lock_guard lock(mutex_);
  // Made on first use, so a runtime that never blocks starts no threads for it.
  if (!pool_) pool_ = std::make_unique<asio::thread_pool>(threads_);
  return *pool_;
}

void RuntimeService::shutdown() {
  std::unique_ptr<asio::thread_pool> pool;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined after releasing it, since pool() needs the same mutex.
    pool = std::move(pool_);
  }
  if (pool) {
    pool->stop();
    pool->join();
  }
}

RuntimeService& runtime_service(const Executor& ex) {
  return asio::use_service<RuntimeService>(asio::query(ex, asio::execution::context));
}

asio::thread_pool& blocking_pool(const Executor& ex) {
  return runtime_service(ex).pool();
}

}  // namespace detail
}  // namespace dira::platform
