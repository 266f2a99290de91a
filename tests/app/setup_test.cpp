// What set-up tells the agent: the service's base URL and this computer's name.
#include <gtest/gtest.h>

#include "app/config/config.hpp"
#include "app/src/setup.hpp"

namespace dira::app {
namespace {

// Pins down how set-up picks the two values from raw input, with nothing read from the real
// machine. The service address is a plain argument, and the host name comes from a callable, so
// each fallback can be forced.
TEST(ServiceBaseUrl, FromTheEnvironmentOrBuiltIn) {
  const std::string built_in(kServiceBaseUrl);
  struct Case {
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, built_in},
      {"", built_in},
      {" \t\n ", built_in},
      {"\u3000\u00a0", built_in},
      {"  http://127.0.0.1:8080///  ", "http://127.0.0.1:8080"},
      {"https://a.test/base/", "https://a.test/base"},
      {"///", ""},
      {"\xff", built_in},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_base_url(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(DeviceName, FallsBackToTheHostNameThenFixedTexts) {
  auto host = [](std::optional<std::string> name) { return [name] { return name; }; };
  EXPECT_EQ(device_name("PRETTY_HOSTNAME=Desk\n", host("box")), "Desk");
  EXPECT_EQ(device_name("PRETTY_HOSTNAME= Desk \n", host("box")), " Desk ");
  EXPECT_EQ(device_name("OTHER=1\n", host("box")), "box");
  EXPECT_EQ(device_name(std::nullopt, host("box")), "box");
  EXPECT_EQ(device_name(std::nullopt, host(std::nullopt)), "LocalHost");
  EXPECT_EQ(device_name("PRETTY_HOSTNAME=\n", host("box")), "box");
  // A blank pretty name without a host name gives a different fixed text from a missing one, which
  // gave "LocalHost" above.
  EXPECT_EQ(device_name("PRETTY_HOSTNAME=  \n", host(std::nullopt)), "This computer");
  EXPECT_EQ(device_name("PRETTY_HOSTNAME=\n", host(" ")), " ");
}

}  // namespace
}  // namespace dira::app
