// A wake-up signal with a single stored permit.
#pragma once

#include <mutex>

#include "platform/async/waiters.hpp"

namespace dira::platform {

// Wakes a loop that sleeps between rounds of work (the report loop). A wake-up given while nobody
// waits is kept as one permit, so the next wait returns at once; more wake-ups before that wait
// add nothing.
class WakeSignal {
 public:
  // Wakes the waiting tasks, or stores the permit when none waits. Any thread.
  void notify();

  // Returns at once, using up the permit, when one is stored; else waits for `notify`.
  Task<> wait();

 private:
  std::mutex mutex_;
  bool permit_ = false;
  detail::WaiterList waiters_;
};

}  // namespace dira::platform
