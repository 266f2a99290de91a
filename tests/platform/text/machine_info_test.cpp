// The pretty host name as /etc/machine-info holds it: the first PRETTY_HOSTNAME line, its
// quotes and escapes undone, and nothing for a value that is not valid UTF-8 or a broken escape.
#include "platform/text/machine_info.hpp"

#include <gtest/gtest.h>

namespace dira::platform::text {
namespace {

TEST(MachineInfo, PrettyHostName) {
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

}  // namespace
}  // namespace dira::platform::text
