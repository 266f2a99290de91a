// Cancellation tokens that form a tree: cancelling a token cancels everything made from it.
#pragma once

#include <memory>

#include "platform/async/asio.hpp"

namespace dira::platform {

// A shared handle; copies refer to the same token. The agent's tokens go root → link → one per
// printer monitor and running job, so tearing down a link ends all of its tasks at their next wait.
class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  // A token that is cancelled with this one (and may also be cancelled on its own). A child made
  // from a token that is already cancelled is born cancelled.
  [[nodiscard]] CancellationToken child() const;

  // Cancels this token and all its descendants. Idempotent, any thread.
  void cancel() const;

  // Cheap: one atomic load.
  [[nodiscard]] bool is_cancelled() const noexcept;

  // Completes once the token is cancelled (at once when it already is). Meant for
  // `co_await (work() || token.cancelled())`; the wait itself honours Asio's cancellation.
  [[nodiscard]] Task<> cancelled() const;

  // Two handles to the same token.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.state_ == b.state_;
  }

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace dira::platform
