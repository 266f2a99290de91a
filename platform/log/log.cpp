/*
 * Routes events to the installed logger or to a test capture standing in front of it. Both live in
 * one process-wide Dispatch, whose current route and level floor are worked out again whenever
 * either changes. An event is first compared with the floor without locking, then takes its own
 * reference to the current route, and is filtered and written with the lock released.
 */
#include "platform/log/log.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "platform/log/route.hpp"

namespace dira::log {

namespace detail {
namespace {

// One above the highest level, so with this floor even an error event is turned away before the
// lock.
constexpr int kNothing = static_cast<int>(Level::error) + 1;

class LoggerRoute final : public Route {
 public:
  explicit LoggerRoute(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
  bool enabled(Level level, std::string_view target) const noexcept override {
    return logger_->enabled(level, target);
  }
  std::optional<Level> most_verbose() const noexcept override {
    return logger_->filter().most_verbose();
  }
  void write(Level level, std::string_view target, std::string_view message,
             std::span<const Field> fields) noexcept override {
    logger_->write(level, target, message, fields);
  }

 private:
  std::shared_ptr<Logger> logger_;
};

// current and floor are derived from installed and capture, so a change to either of those must be
// followed by update() under the same exclusive lock.
struct Dispatch {
  std::shared_mutex mutex;
  std::shared_ptr<Route> installed;
  std::shared_ptr<Route> capture;
  std::shared_ptr<Route> current;
  // Lets a call below every level that can pass return before it takes the lock.
  std::atomic<int> floor{kNothing};

  // With the mutex held exclusively.
  void update() {
    current = capture ? capture : installed;
    auto most = current ? current->most_verbose() : std::nullopt;
    // Relaxed order is enough because the floor guards no other data: the route is read under the
    // mutex. A thread racing with a change may briefly act on the old floor.
    floor.store(most ? static_cast<int>(*most) : kNothing, std::memory_order_relaxed);
  }
};

// Never destroyed: threads may still log while the process's statics go away.
Dispatch& dispatch() {
  static auto* instance = new Dispatch;
  return *instance;
}

}  // namespace

std::shared_ptr<Route> route_for(Level level, std::string_view target) noexcept {
  auto& d = dispatch();
  if (static_cast<int>(level) < d.floor.load(std::memory_order_relaxed)) return nullptr;
  std::shared_ptr<Route> route;
  {
    std::shared_lock lock(d.mutex);
    // The copied pointer keeps the route alive if a capture is swapped out while this event is
    // still being written.
    route = d.current;
  }
  if (!route || !route->enabled(level, target)) return nullptr;
  return route;
}

void deliver(Route& route, Level level, std::string_view target, std::string_view message,
             Fields fields) noexcept {
  route.write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

std::shared_ptr<Route> swap_capture(std::shared_ptr<Route> capture) {
  auto& d = dispatch();
  std::unique_lock lock(d.mutex);
  // Leaves the earlier capture in the parameter, to be returned; with a null argument update()
  // falls back to the installed logger.
  std::swap(d.capture, capture);
  d.update();
  return capture;
}

}  // namespace detail

std::expected<void, std::string> install(std::shared_ptr<Logger> logger) {
  if (!logger) return std::unexpected(std::string("no logger to install"));
  auto& d = detail::dispatch();
  std::unique_lock lock(d.mutex);
  // Checked and set under one exclusive lock, so of two racing installs one gets the error. A
  // capture that is active stays the current route.
  if (d.installed) return std::unexpected(std::string("a logger is installed already"));
  d.installed = std::make_shared<detail::LoggerRoute>(std::move(logger));
  d.update();
  return {};
}

std::expected<void, std::string> install(Filter filter, bool colour) {
  return install(Logger::to_stdout(std::move(filter), colour));
}

bool enabled(Level level, std::string_view target) noexcept {
  return detail::route_for(level, target) != nullptr;
}

}  // namespace dira::log
