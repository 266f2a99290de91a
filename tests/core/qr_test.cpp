/*
 * Checks the SVG that qr_svg draws in two ways: by having outside tools render and read it back,
 * and by comparing its exact text and size. The numbers rest on eight units per module, so the
 * declared width tells which QR version was chosen.
 */
#include "dira-core/src/qr.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

namespace dira::core {
namespace {

// Returns what the command printed. The exit status is dropped, so a missing tool shows up as
// empty text and fails the comparison in the test.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The first width in the text belongs to the outer svg element; the one of the background rect
// comes later.
int declared_width(const std::string& svg) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex(R"re(width="(\d+)")re")));
  return std::stoi(m[1]);
}

// Decodes the SVG with tools we did not write: librsvg renders it, zbar reads the symbol back.
// Readers need a light margin around a symbol, which the window's image leaves out, so the test
// places the image on a larger white page first.
std::string decode(const std::string& svg) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("dira-qr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const int w = declared_width(svg);
  // Adds 32 units on each side, which is four modules of eight.
  const int page = w + 64;
  std::ofstream(dir / "page.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << page
                                  << "\" height=\"" << page << "\"><rect width=\"" << page
                                  << "\" height=\"" << page << "\" fill=\"#fff\"/>"
                                  << "<g transform=\"translate(32,32)\">"
                                  << svg.substr(svg.find("<svg")) << "</g></svg>";
  run("rsvg-convert -o '" + (dir / "page.png").string() + "' '" + (dir / "page.svg").string() +
      "' 2>/dev/null");
  auto text = run("zbarimg --quiet --raw '" + (dir / "page.png").string() + "' 2>/dev/null");
  std::filesystem::remove_all(dir);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(QrCode, RealReadersDecodeTheVerificationUrl) {
  for (const std::string& url :
       std::vector<std::string>{"https://tillerform.example/dira/link?code=ABCD-1234",
                                "http://127.0.0.1:8787/dira/verify?c=K7Q2M9&n=caf%C3%A9",
                                "https://tillerform.example/" + std::string(900, 'a')}) {
    const auto svg = qr_svg(url);
    // Stops before decode, which looks for "<svg" and would throw on an empty string.
    ASSERT_FALSE(svg.empty());
    EXPECT_EQ(decode(svg), url);
  }
}

TEST(QrCode, TheExactFormTheWindowExpects) {
  const auto svg = qr_svg("https://tillerform.example/dira/link?code=ABCD-1234");
  EXPECT_TRUE(svg.starts_with(
      R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")"));
  const int w = declared_width(svg);
  EXPECT_EQ(w % 8, 0);
  const std::string n = std::to_string(w);
  EXPECT_NE(svg.find("viewBox=\"0 0 " + n + " " + n +
                     "\" shape-rendering=\"crispEdges\">"
                     "<rect x=\"0\" y=\"0\" width=\"" +
                     n + "\" height=\"" + n +
                     "\" fill=\"#fff\"/>"
                     "<path fill=\"#000\" d=\"M0 0h8v8H0V0"),
            std::string::npos);
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
  // The first blank after the start of the path data must be the one inside the first move, "M0
  // 0h8v8H".
  EXPECT_EQ(svg.find(' ', svg.find(" d=\"") + 4), svg.find(" 0h8v8H", svg.find(" d=\"")))
      << "the path holds no blanks but the one in each move";
}

TEST(QrCode, SizeFollowsTheSmallestVersion) {
  // 40 bytes fit version 3 at level M (29 modules); 26 alphanumeric characters fit version 2 (25).
  EXPECT_EQ(declared_width(qr_svg("HTTPS://TILLERFORM.TEST/AB")), 200);
  // Version 3 has 29 modules a side, so the width is 232.
  EXPECT_EQ(declared_width(qr_svg("https://tillerform.example/dira/abc12345")), 8 * 29);
}

TEST(QrCode, TooLongForAnyVersionGivesNothing) {
  // Even the largest version at the lowest correction level holds only 2953 bytes, so 3000 cannot
  // fit and the result is an empty string.
  EXPECT_EQ(qr_svg(std::string(3000, 'x')), "");
}

}  // namespace
}  // namespace dira::core
