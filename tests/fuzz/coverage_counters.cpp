// Edge feedback for libFuzzer from g++'s instrumentation. g++ cannot emit the guards libFuzzer
// expects, only a call per basic block (-fsanitize-coverage=trace-pc); the link wraps that call
// (-Wl,--wrap=__sanitizer_cov_trace_pc) so each block bumps one of these counters, which libFuzzer
// takes as its coverage map. This file itself is built without instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = 1 << 18;
std::uint8_t counters[kCounters];

const bool registered = [] {
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  return true;
}();

}  // namespace

extern "C" void __wrap___sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 18)) % kCounters];
}

// g++ also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
