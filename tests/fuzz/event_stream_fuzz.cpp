// Fuzz target: the events stream parser, fed the same bytes whole and in pieces. Any input may be
// refused, but the two feeds must agree and every payload must read or fail without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dira-core/src/events.hpp"
#include "dira-core/src/records.hpp"

namespace {

using namespace dira::core;
namespace json = dira::platform::json;

void read_payloads(const std::vector<StreamEvent>& events) {
  for (const auto& e : events) {
    (void)json::read_record<HelloData>(e.data);
    (void)json::read_record<JobData>(e.data);
    (void)json::read_record<PrinterData>(e.data);
    (void)json::read_record<PrinterIdData>(e.data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  EventStreamParser whole;
  auto at_once = whole.feed(input);

  EventStreamParser pieces;
  std::vector<StreamEvent> collected;
  bool refused = false;
  const std::size_t step = size ? static_cast<std::size_t>(data[0] % 13) + 1 : 1;
  for (std::size_t i = 0; i < input.size(); i += step) {
    auto got = pieces.feed(input.substr(i, step));
    collected.insert(collected.end(), got.events.begin(), got.events.end());
    if (got.broken) {
      refused = true;
      break;
    }
  }

  if (!at_once.broken && !refused) {
    if (at_once.events != collected) std::abort();
    read_payloads(at_once.events);
  }
  return 0;
}
