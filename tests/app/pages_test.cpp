// The addresses behind the page names.
#include <gtest/gtest.h>

#include "app/src/pages.hpp"

namespace dira::app {
namespace {

// Checks that page_address turns an exact, case-sensitive page name into an optional address, with
// service pages built by the joined callback and unknown or empty names giving nullopt.
TEST(Pages, AddressByPageName) {
  auto joined = [](std::string_view path) { return "https://t.test" + std::string(path); };
  const core::PairingInfo pairing{"C", "https://t.test/dira/link?code=C", "", 1};
  EXPECT_EQ(page_address("help", joined, std::nullopt), "https://t.test/dira");
  EXPECT_EQ(page_address("printers", joined, std::nullopt), "https://t.test/dashboard/printers");
  EXPECT_EQ(page_address("verification", joined, pairing), "https://t.test/dira/link?code=C");
  // Verification needs a pairing: the name that gave the link above gives nullopt without one.
  EXPECT_EQ(page_address("verification", joined, std::nullopt), std::nullopt);
  EXPECT_EQ(page_address("bambu_connect", joined, std::nullopt),
            std::string(kBambuConnectDownload));
  EXPECT_EQ(page_address("Help", joined, std::nullopt), std::nullopt);
  EXPECT_EQ(page_address("", joined, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace dira::app
