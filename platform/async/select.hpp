// "Whichever comes first": a wait raced against a timer, a cancellation token, or both.
#pragma once

#include <optional>
#include <type_traits>
#include <variant>

#include "platform/async/asio.hpp"
#include "platform/async/cancellation.hpp"

namespace dira::platform {

struct TimedOut {
  friend bool operator==(const TimedOut&, const TimedOut&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
// What a finished `Task<void>` gives in the results below.
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, Done, T>;

// Sleeps for `d`.
Task<> sleep_for(Duration d);

// Sleeps for `d` unless the token is cancelled first: true when the whole time passed.
Task<bool> sleep_for(Duration d, CancellationToken token);
// The same under a name that can be taken as a plain function pointer.
Task<bool> sleep_for_token(Duration d, CancellationToken token);

namespace detail {
// The result of the raced operation, boxed: Asio's `||` flattens a std::variant result into the
// race's own variant, which would mix up a variant-valued operation with the other branches.
template <class T>
struct Boxed {
  ValueOf<T> value;
};

template <class T>
Task<Boxed<T>> as_value(Task<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return Boxed<T>{Done{}};
  } else {
    // Awaited into a variable first: g++ 12 mishandles an await inside a braced initialiser.
    auto value = co_await std::move(op);
    co_return Boxed<T>{std::move(value)};
  }
}
}  // namespace detail

// Runs `op` unless the token is cancelled first; the loser is cancelled and awaited.
// Nothing when the token won.
template <class T>
Task<std::optional<ValueOf<T>>> unless_cancelled(Task<T> op, CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return std::nullopt;
  auto won = co_await (detail::as_value(std::move(op)) || token.cancelled());
  if (won.index() == 0) co_return std::move(std::get<0>(won).value);
  co_return std::nullopt;
}

// Runs `op` for at most `limit`. Nothing when the time ran out first.
template <class T>
Task<std::optional<ValueOf<T>>> with_timeout(Task<T> op, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto won = co_await (detail::as_value(std::move(op)) || sleep_for(limit));
  if (won.index() == 0) co_return std::move(std::get<0>(won).value);
  co_return std::nullopt;
}

template <class T>
using Race = std::variant<ValueOf<T>, TimedOut, Cancelled>;

// Runs `op` for at most `limit` unless the token is cancelled first.
template <class T>
Task<Race<T>> race(Task<T> op, Duration limit, CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return Cancelled{};
  auto won = co_await (detail::as_value(std::move(op)) || sleep_for(limit) || token.cancelled());
  switch (won.index()) {
    case 0:
      co_return Race<T>(std::in_place_index<0>, std::move(std::get<0>(won).value));
    case 1:
      co_return TimedOut{};
    default:
      co_return Cancelled{};
  }
}

}  // namespace dira::platform
