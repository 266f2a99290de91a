// What set-up tells the agent: the service's base URL and this computer's name.
#include <gtest/gtest.h>

#include "app/config/config.hpp"
#include "setup.hpp"

namespace dira::app {
namespace {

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

TEST(DeviceName, PrettyHostNameOfMachineInfo) {
  struct Case {
    std::string file;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"PRETTY_HOSTNAME=\"Ada's \\\"big\\\" desk\"\n", "Ada's \"big\" desk"},
      {"CHASSIS=desktop\nPRETTY_HOSTNAME=Work=bench\n", "Work"},
      {"pretty_hostname=Lower\n", std::nullopt},
      {" PRETTY_HOSTNAME=Blank\n", std::nullopt},
      {"DEPLOYMENT=x\n", std::nullopt},
      {"PRETTY_HOSTNAME=\n", ""},
      {"PRETTY_HOSTNAME=bad\\x\n", std::nullopt},
      {"PRETTY_HOSTNAME=ends\\", std::nullopt},
      {"PRETTY_HOSTNAME=\"Quoted\"\r\n", "\"Quoted\"\r"},
      {"PRETTY_HOSTNAME=\"", "\""},
      {"PRETTY_HOSTNAME=  spaced  ", "  spaced  "},
      {"PRETTY_HOSTNAME=a\\tb\\nc\\\\", "a\tb\nc\\"},
      {"PRETTY_HOSTNAME\n", std::nullopt},
      {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "first"},
      {"PRETTY_HOSTNAME=\xc3\x28", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_hostname(c.file), c.expected) << c.file;
}

TEST(DeviceName, FallsBackToTheHostNameThenFixedTexts) {
  auto host = [](std::optional<std::string> name) { return [name] { return name; }; };
  EXPECT_EQ(device_name("PRETTY_HOSTNAME=Desk\n", host("box")), "Desk");
  EXPECT_EQ(device_name("PRETTY_HOSTNAME= Desk \n", host("box")), " Desk ");
  EXPECT_EQ(device_name("OTHER=1\n", host("box")), "box");
  EXPECT_EQ(device_name(std::nullopt, host("box")), "box");
  EXPECT_EQ(device_name(std::nullopt, host(std::nullopt)), "LocalHost");
  EXPECT_EQ(device_name("PRETTY_HOSTNAME=\n", host("box")), "box");
  EXPECT_EQ(device_name("PRETTY_HOSTNAME=  \n", host(std::nullopt)), "This computer");
  EXPECT_EQ(device_name("PRETTY_HOSTNAME=\n", host(" ")), " ");
}

}  // namespace
}  // namespace dira::app
