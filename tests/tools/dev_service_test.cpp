#include "tools/dev_service.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include "dira-core/src/pairing.hpp"
#include "platform/url/url.hpp"
#include "tests/core/agent_kit.hpp"

namespace dira::tools {
namespace {

using namespace core;
using namespace core::testing;

// The demo's road, with the real agent in place of the program: the agent pairs, the user's
// click on the service's page links it, and a print sent from the console reaches the simulated
// printer and is reported back as printing.
class DemoService : public AgentFixture {
 protected:
  DevService dev;

  void SetUp() override {
    ASSERT_TRUE(dev.running());
    auto o = options();
    o.server_url = dev.base_url();
    make_agent(std::move(o));
  }

  // What the page's "Link it" button sends.
  int click(const std::string& code, const std::string& decision) {
    auto url = platform::Url::parse(dev.base_url());
    httplib::Client client(std::string(*url->host()), static_cast<int>(*url->port()));
    auto answer = client.Post("/dira/link?code=" + code + "&decision=" + decision);
    return answer ? answer->status : -1;
  }
};

TEST_F(DemoService, LinksOnAClickAndPrintsWhatTheConsoleSends) {
  auto pairing = rt.block_on(begin_pairing(agent));
  ASSERT_TRUE(pairing) << pairing.error();
  EXPECT_TRUE(pairing->verification_url.starts_with(dev.base_url() + "/dira/link?code="));

  EXPECT_EQ(click(pairing->code, "approve"), 200);
  ASSERT_TRUE(eventually([&] { return is_linked(*agent); }));
  // The service lists its simulated printer, which the agent then follows.
  ASSERT_TRUE(eventually([&] {
    const auto s = snapshot();
    return s.connection == ConnectionState::Online && s.printers.size() == 1 &&
           s.printers[0].state == PrinterState::Idle;
  }));

  const std::string job = dev.send_print();
  EXPECT_TRUE(eventually([&] { return dev.job_status(job) == "printing"; })) << dev.job_status(job);
  EXPECT_TRUE(
      eventually([&] { return snapshot().printers.at(0).state == PrinterState::Printing; }));
}

TEST_F(DemoService, ARefusedLinkLeavesTheComputerUnlinked) {
  auto pairing = rt.block_on(begin_pairing(agent));
  ASSERT_TRUE(pairing) << pairing.error();
  EXPECT_EQ(click(pairing->code, "deny"), 200);
  EXPECT_TRUE(eventually([&] { return snapshot().pairing_error.has_value(); }));
  EXPECT_FALSE(is_linked(*agent));
  EXPECT_EQ(click("NOPE-0000", "approve"), 404);
}

}  // namespace
}  // namespace dira::tools
