#include "dira-core/src/adapters/bambu_connect.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "dira-core/src/adapters/factory.hpp"
#include "platform/async/runtime.hpp"
#include "platform/url/url.hpp"

namespace dira::core {
namespace {

class RecordingOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    // Recorded before the failure is looked at, so a refused URL is listed too.
    urls.emplace_back(url);
    if (failure) return std::unexpected(*failure);
    return {};
  }
  // Fails on purpose: a send that took this way would return an error instead of passing.
  std::expected<void, std::string> open_in_slicer(const std::filesystem::path&,
                                                  const SlicerInstall&) override {
    return std::unexpected("not here");
  }

  std::vector<std::string> urls;
  // Empty means that open_url succeeds; a text becomes its error.
  std::optional<std::string> failure;
};

// Both values are percent-encoded byte by byte. A slash becomes %2F and a space %20, the two bytes
// of the u-umlaut become %C3%BC, and letters, digits and `-_.~` stay as they are.
TEST(BambuConnectLink, ValuesCannotAddParameters) {
  EXPECT_EQ(bambu_connect_link("/home/u/jobs/Cube 1.gcode.3mf", "Cube 1.gcode.3mf"),
            "bambu-connect://import-file?path=%2Fhome%2Fu%2Fjobs%2FCube%201.gcode.3mf"
            "&name=Cube%201.gcode.3mf&version=1.0.0");
  EXPECT_EQ(bambu_connect_link("/a-b_c~d.e", "W\xC3\xBCrfel"),
            "bambu-connect://import-file?path=%2Fa-b_c~d.e&name=W%C3%BCrfel&version=1.0.0");

  // Values with characters that have a meaning in a URL. `+%41` must come back as it was, not as
  // `+A`, so the percent sign itself has to be escaped.
  struct Case {
    std::string path;
    std::string name;
  } cases[] = {
      {"/jobs/a&version=9.9.9", "x.3mf&path=/etc/passwd"},
      {"/jobs/a#frag", "b=c d#e?f"},
      {"/jobs/\xE6\xB5\x8B\xE8\xAF\x95 +%41", "\xF0\x9F\x90\xA2 %26.3mf"},
  };
  for (const auto& c : cases) {
    const std::string link = bambu_connect_link(c.path, c.name);
    const auto url = platform::Url::parse(link);
    ASSERT_TRUE(url.has_value()) << link;
    // A bare `#` from a value would start a fragment and cut off the parameters behind it.
    EXPECT_FALSE(url->fragment().has_value()) << link;
    std::vector<std::string> params;
    std::string_view rest = url->query().value_or("");
    // Split at `&` first and decode later: decoding first would turn an escaped `&` into a
    // separator. When no `&` is left, substr with npos takes the whole rest and the loop ends.
    for (;;) {
      const auto amp = rest.find('&');
      params.emplace_back(rest.substr(0, amp));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
    // An unescaped `&version=9.9.9` would make a fourth parameter. Being an ASSERT, this also
    // guards the indexing below.
    ASSERT_EQ(params.size(), 3u) << link;
    EXPECT_EQ(platform::percent_decode(params[0]), "path=" + c.path);
    EXPECT_EQ(platform::percent_decode(params[1]), "name=" + c.name);
    EXPECT_EQ(params[2], "version=1.0.0");
  }
}

class BambuConnect : public ::testing::Test {
 protected:
  platform::Runtime rt;
  // Declared before `adapter`, whose initializer uses it; members are built in the order of their
  // declaration.
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  BambuConnectAdapter adapter{opener};
};

// The expected `false` is the value of a successful send; a failed one holds an error and would
// not compare equal.
TEST_F(BambuConnect, SendHandsTheFileOverThroughTheOpener) {
  EXPECT_EQ(rt.block_on(adapter.send("/home/u/jobs/j1/Cube.3mf", "Cube #2.3mf")), false);
  // Path bytes that are not UTF-8 reach the link as the replacement character.
  EXPECT_EQ(rt.block_on(adapter.send("/tmp/\xFF.3mf", "x")), false);
  EXPECT_EQ(opener->urls,
            (std::vector<std::string>{
                "bambu-connect://import-file?path=%2Fhome%2Fu%2Fjobs%2Fj1%2FCube.3mf"
                "&name=Cube%20%232.3mf&version=1.0.0",
                "bambu-connect://import-file?path=%2Ftmp%2F%EF%BF%BD.3mf&name=x&version=1.0.0"}));
}

// An empty path and the two relative ones are refused before the opener is asked, hence the empty
// list. An opener's own failure keeps its reason behind the adapter's words.
TEST_F(BambuConnect, FailuresSayWhy) {
  for (const char* path : {"", "jobs/Cube.3mf", "./Cube.3mf"}) {
    EXPECT_EQ(rt.block_on(adapter.send(path, "Cube.3mf")).error(),
              AdapterError::other("Bambu Connect needs an absolute path"))
        << path;
  }
  EXPECT_TRUE(opener->urls.empty());

  opener->failure = "no opener program took it";
  EXPECT_EQ(rt.block_on(adapter.send("/j/Cube.3mf", "Cube.3mf")).error(),
            AdapterError::other("couldn't open Bambu Connect: no opener program took it"));
}

// The status is Idle and cancel is an error that tells the user where to go; can_cancel gives the
// same answer without a call.
TEST_F(BambuConnect, NoLiveStatusAndNoCancel) {
  EXPECT_EQ(rt.block_on(adapter.status()), PrinterStatus{.state = PrinterState::Idle});
  EXPECT_EQ(rt.block_on(adapter.cancel()).error(),
            AdapterError::other("Bambu Connect has the print now; cancel it there"));
  EXPECT_FALSE(adapter.can_cancel());

  // The factory gets the fixture's opener, so the adapter it makes writes to the same list. That
  // list holds one URL at the end because status and cancel above opened nothing.
  PrinterAdapterFactory factory(nullptr, opener);
  const auto made = factory.make_adapter(
      {.id = "b", .kind = PrinterKind::BambuConnect, .name = "X1C", .host = "10.0.0.9"},
      Credentials{.api_key = "k"});
  EXPECT_FALSE(made->can_cancel());
  EXPECT_EQ(rt.block_on(made->send("/j/a.3mf", "a.3mf")), false);
  EXPECT_EQ(opener->urls.size(), 1u);
}

}  // namespace
}  // namespace dira::core
