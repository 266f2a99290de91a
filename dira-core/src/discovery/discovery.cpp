#include "dira-core/src/discovery/discovery.hpp"

#include <exception>

#include "dira-core/src/discovery/mdns.hpp"
#include "dira-core/src/discovery/ssdp.hpp"
#include "platform/async/runtime.hpp"

namespace dira::core {

namespace {

Task<std::vector<MdnsService>> browse_on_pool(Duration window) {
  try {
    co_return co_await platform::run_blocking([window] { return browse_mdns(window); });
  } catch (const std::exception&) {
    // The browse reports its own troubles; a job that died on the pool only loses its list.
  }
  co_return std::vector<MdnsService>{};
}

}  // namespace

Task<Discovery> discover(Duration window) {
  using namespace asio::experimental::awaitable_operators;
  auto [bambu, mdns] = co_await (search_ssdp(window) && browse_on_pool(window));
  Discovery found;
  found.bambu = std::move(bambu);
  found.mdns = std::move(mdns);
  co_return found;
}

}  // namespace dira::core
