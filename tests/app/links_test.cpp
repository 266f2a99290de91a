// Which texts are links of the program's scheme, and what they ask for.
#include <gtest/gtest.h>

#include "app/src/links.hpp"

namespace dira::app {
namespace {

// The three functions under test read links with different strictness. link_action parses the text
// as a URL: the scheme matches in either case, the host keeps its case, a link without "//" means
// "open", and an empty host gives an empty action rather than none.
TEST(Links, ActionOfALink) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"tillerform-link://dira", "dira"},
      {"tillerform-link://DIRA", "DIRA"},
      {"TILLERFORM-LINK://dira", "dira"},
      {"tillerform-link:link", "open"},
      {"tillerform-link://", ""},
      {"tillerform-link://open/page?x=1", "open"},
      {"tillerform-link://[", std::nullopt},
      {"https://tillerform.com", std::nullopt},
      {"--background", std::nullopt},
  };
  for (const auto& [text, action] : cases) EXPECT_EQ(link_action(text), action) << text;
}

TEST(Links, ArgumentPrefixIsCaseSensitiveAndNeedsTheColon) {
  using Args = std::vector<std::string>;
  EXPECT_FALSE(has_link_argument(Args{"/usr/bin/tillerform-dira"}));
  EXPECT_FALSE(has_link_argument(Args{"/usr/bin/tillerform-dira", "--background"}));
  EXPECT_FALSE(has_link_argument(Args{"prog", "tillerform-link"}));
  EXPECT_FALSE(has_link_argument(Args{"prog", "TILLERFORM-LINK://dira"}));
  EXPECT_TRUE(has_link_argument(Args{"prog", "tillerform-link://dira", "more"}));
  EXPECT_TRUE(has_link_argument(Args{"tillerform-link:whatever"}));
}

TEST(Links, EventPayloadMustBeAnArrayOfUrls) {
  EXPECT_EQ(link_event_urls(shell::Json::parse(R"(["tillerform-link://dira","https://a.test"])")),
            (std::vector<std::string>{"tillerform-link://dira", "https://a.test/"}));
  EXPECT_EQ(link_event_urls(shell::Json::array()), std::vector<std::string>{});
  EXPECT_EQ(link_event_urls(shell::Json::parse(R"("tillerform-link://dira")")), std::nullopt);
  EXPECT_EQ(link_event_urls(shell::Json::parse(R"(["tillerform-link://dira", 3])")), std::nullopt);
  EXPECT_EQ(link_event_urls(shell::Json::parse(R"(["tillerform-link://dira", "not a url"])")),
            std::nullopt);
}

}  // namespace
}  // namespace dira::app
