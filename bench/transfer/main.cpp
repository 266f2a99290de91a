// The transfer benchmark: our HTTP client against the curl command line on one large file,
// downloaded into a file, uploaded as a PUT body and as a multipart file part, and sent as a print
// job to fake Moonraker and PrusaDira printers by their adapters, all over loopback.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "bench/kit/files.hpp"
#include "bench/kit/loopback_server.hpp"
#include "bench/kit/measure.hpp"
#include "bench/transfer/printer_uploads.hpp"
#include "platform/async/runtime.hpp"
#include "platform/http/http.hpp"
#include "platform/io/write_all.hpp"

namespace dira::bench {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;

constexpr std::uint64_t kDefaultBytes = std::uint64_t{1} << 30;
constexpr double kRatioGoal = 0.95;
constexpr double kRssGoalMb = 64.0;

// ---- our client ---------------------------------------------------------------------------

// Downloads the way the program does: each chunk as it arrives, written on the blocking pool.
Task<Outcome> download_ours(http::HttpClient& client, std::string url, fs::path out) {
  auto sent = co_await client.send(http::Request::get(std::move(url)));
  if (!sent) co_return std::unexpected(sent.error().text());
  if (sent->status() != 200) co_return std::unexpected(fmt::format("status {}", sent->status()));
  // The jobs for the blocking pool capture only numbers and pointers into this frame: g++ 12
  // destroys the captures of a lambda twice when the lambda owns them and is made inside a
  // co_await expression, as run_blocking's own wrapper is.
  const int fd = co_await platform::run_blocking([&out] {
    const int opened = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return opened >= 0 ? opened : -errno;
  });
  if (fd < 0) co_return std::unexpected(os_error("create the download file", -fd));
  Outcome result;
  for (;;) {
    auto event = co_await sent->next_chunk();
    if (auto* chunk = std::get_if<std::string>(&event)) {
      const int err =
          co_await platform::run_blocking([fd, chunk] { return platform::write_all(fd, *chunk); });
      if (err != 0) {
        result = std::unexpected(os_error("write the download file", err));
        break;
      }
    } else if (auto* error = std::get_if<http::HttpError>(&event)) {
      result = std::unexpected(error->text());
      break;
    } else {
      break;
    }
  }
  co_await platform::run_blocking([fd] { ::close(fd); });
  co_return result;
}

Task<Outcome> upload_ours(http::HttpClient& client, http::Request request) {
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return std::unexpected(sent.error().text());
  auto body = co_await sent->bytes();
  if (!body) co_return std::unexpected(body.error().text());
  if (sent->status() != 201) co_return std::unexpected(fmt::format("status {}", sent->status()));
  co_return Outcome{};
}

std::expected<std::uint64_t, std::string> source_size() {
  const char* text = std::getenv("DIRA_BENCH_BYTES");
  if (text == nullptr || *text == '\0') return kDefaultBytes;
  const std::string_view s(text);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n == 0) {
    return std::unexpected(
        fmt::format("DIRA_BENCH_BYTES must be a positive number of bytes, not {:?}", s));
  }
  return n;
}

int run() {
  // A client that goes away mid-answer must not end the benchmark through its server.
  std::signal(SIGPIPE, SIG_IGN);

  const auto size = source_size();
  if (!size) {
    fmt::print(stderr, "{}\n", size.error());
    return 0;
  }
  auto folder = TempFolder::make();
  if (!folder) {
    fmt::print(stderr, "{}\n", folder.error());
    return 0;
  }
  const fs::path source = folder->path() / "source.bin";
  const fs::path ours_out = folder->path() / "ours.bin";
  const fs::path curl_out = folder->path() / "curl.bin";
  if (auto made = write_source(source, *size); !made) {
    fmt::print(stderr, "{}\n", made.error());
    return 0;
  }
  if (auto warmed = warm_cache(source); !warmed) {
    fmt::print(stderr, "{}\n", warmed.error());
    return 0;
  }
  auto server = LoopbackServer::start(source);
  if (!server) {
    fmt::print(stderr, "{}\n", server.error());
    return 0;
  }

  platform::Runtime runtime;
  auto client = http::HttpClient::create({.user_agent = "tillerform-dira-bench"});
  if (!client) {
    fmt::print(stderr, "{}\n", client.error().text());
    return 0;
  }
  http::HttpClient& ours = **client;
  LoopbackServer& sink = **server;
  const std::string get_url = sink.url(LoopbackServer::source_path());
  const std::string sink_url = sink.url("/upload");

  // A download is checked against the source and then removed, so that its dirty pages are
  // dropped rather than written back while the next transfer runs.
  auto check_download = [&](const fs::path& out) {
    return [&source, out]() -> Outcome {
      auto same = same_content(source, out);
      std::error_code ec;
      fs::remove(out, ec);
      return same;
    };
  };
  // An upload is checked by what the sink read: the whole file, plus the form's framing for a
  // multipart body.
  std::uint64_t sink_before = 0;
  auto start_upload = [&](std::function<Outcome()> run) {
    return [&sink, &sink_before, run = std::move(run)] {
      sink_before = sink.bytes_discarded();
      return run();
    };
  };
  auto check_upload = [&](bool framed) {
    return [&sink, &sink_before, size = *size, framed]() -> Outcome {
      const std::uint64_t got = sink.bytes_discarded() - sink_before;
      if (framed ? got > size : got == size) return {};
      return std::unexpected(fmt::format("the sink read {} bytes of a {}-byte file", got, size));
    };
  };

  const Contender ours_download{
      [&] { return runtime.block_on(download_ours(ours, get_url, ours_out)); },
      check_download(ours_out)};
  const Contender curl_download{[&] {
                                  return run_curl({"-s", "-o", curl_out.string(), get_url});
                                },
                                check_download(curl_out)};

  const Contender ours_put{
      start_upload([&] {
        return runtime.block_on(upload_ours(ours, http::Request::put(sink_url).file_body(source)));
      }),
      check_upload(false)};
  const Contender curl_put{start_upload([&] {
                             return run_curl({"-s", "-T", source.string(), sink_url, "-H",
                                              "Expect:", "-o", "/dev/null"});
                           }),
                           check_upload(false)};

  const Contender ours_multipart{start_upload([&] {
                                   auto request = http::Request::post(sink_url).multipart(
                                       {http::FilePart{"file", source, "cube.gcode"}});
                                   return runtime.block_on(upload_ours(ours, std::move(request)));
                                 }),
                                 check_upload(true)};
  const std::string form_field =
      fmt::format("file=@{};filename=cube.gcode;type=application/octet-stream", source.string());
  const Contender curl_multipart{
      start_upload([&] {
        return run_curl({"-s", "-F", form_field, "-H", "Expect:", sink_url, "-o", "/dev/null"});
      }),
      check_upload(true)};

  std::vector<Row> rows{compare("download", ours_download, curl_download),
                        compare("put", ours_put, curl_put),
                        compare("multipart", ours_multipart, curl_multipart)};
  // The rows from here on have the fake printers serving inside this process.
  const std::size_t first_with_fakes = rows.size();
  auto printer_rows = compare_printer_uploads(runtime, *client, source, *size);
  if (printer_rows) {
    std::ranges::move(*printer_rows, std::back_inserter(rows));
  }

  const double mb = static_cast<double>(*size) / 1e6;
  auto in_mb = [](std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; };
  fmt::print("{} bytes ({:.1f} MB) over loopback, best of {} runs; MB = 10^6 bytes\n\n", *size, mb,
             kRuns);
  fmt::print("{:<16} {:>11} {:>11} {:>10} {:>12}  {}\n", "transfer", "ours MB/s", "curl MB/s",
             "ours/curl", "peak RSS MB", fmt::format("goal >= {:.2f}", kRatioGoal));
  bool ratios_met = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    auto rate = [&](const Best& b) {
      return b.seconds ? fmt::format("{:.1f}", mb / *b.seconds) : std::string("failed");
    };
    std::string ratio = "-";
    std::string verdict = "not met";
    if (row.ours.seconds && row.curl.seconds) {
      const double r = *row.curl.seconds / *row.ours.seconds;
      ratio = fmt::format("{:.3f}", r);
      if (r >= kRatioGoal) verdict = "met";
    }
    if (verdict != "met") ratios_met = false;
    std::string rss = row.peak_rss ? fmt::format("{:.1f}", in_mb(*row.peak_rss)) : "-";
    if (i >= first_with_fakes) rss += "*";
    fmt::print("{:<16} {:>11} {:>11} {:>10} {:>12}  {}\n", row.name, rate(row.ours), rate(row.curl),
               ratio, rss, verdict);
    if (!row.ours.failure.empty()) fmt::print("  ours failed: {}\n", row.ours.failure);
    if (!row.curl.failure.empty()) fmt::print("  curl failed: {}\n", row.curl.failure);
  }
  if (!printer_rows) {
    ratios_met = false;
    fmt::print("printer uploads failed: {}\n", printer_rows.error());
  }

  // Both figures count this process only: the curl children are not in them.
  fmt::print(
      "\npeak RSS MB: the highest resident set of this process while the row ran; curl's are not\n"
      "counted. * The fake printers serve inside this process, so their threads and buffers are "
      "in\n"
      "these figures and in the whole run's figure below, on top of ours.\n");
  const double rss_mb = in_mb(lifetime_peak_rss());
  fmt::print("peak RSS of this process over the whole run: {:.1f} MB (goal < {:.0f} MB: {})\n",
             rss_mb, kRssGoalMb, rss_mb < kRssGoalMb ? "met" : "not met");
  fmt::print("every ratio at least {:.2f}: {}\n", kRatioGoal, ratios_met ? "met" : "not met");
  return 0;
}

}  // namespace
}  // namespace dira::bench

int main() {
  return dira::bench::run();
}
