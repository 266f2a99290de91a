// Fuzz target: the strict record reader on every record the service sends, and the credentials'
// round trip through their writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dira-core/src/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dira::core;
  namespace json = dira::platform::json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  (void)json::read_record<PrinterConfig>(input);
  (void)json::read_record<PrintersResponse>(input);
  (void)json::read_record<JobsResponse>(input);
  (void)json::read_record<Job>(input);
  (void)json::read_record<PrinterData>(input);
  if (auto credentials = json::read_record<Credentials>(input)) {
    // What the agent stores must read back as what it stored.
    auto again = json::read_record<Credentials>(write_credentials(*credentials));
    if (!again || *again != *credentials) std::abort();
  }
  return 0;
}
