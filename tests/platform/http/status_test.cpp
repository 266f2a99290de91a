// The registered reason phrases, and none for codes that have no phrase of their own.
#include "platform/http/status.hpp"

#include <gtest/gtest.h>

namespace dira::platform::http {
namespace {

TEST(ReasonPhrase, RegisteredCodesOnly) {
  const std::pair<int, std::string_view> cases[] = {
      {100, "Continue"},
      {200, "OK"},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {418, "I'm a teapot"},
      {511, "Network Authentication Required"},
      {306, ""},
      {299, ""},
      {0, ""},
      {-404, ""},
      {1404, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(reason_phrase(status), phrase) << status;
}

}  // namespace
}  // namespace dira::platform::http
