/*
 * Measures sending a file as a print job through the Moonraker and PrusaDira adapters against curl
 * making the same requests. The source is hashed once, then one fake printer at a time is started
 * and handed to its comparison, which builds two contenders that differ only in how they send.
 * Both share one prepare step, which resets the fake, and one check step, which reads from the
 * fake's record what arrived and whether the print began. A check therefore depends on prepare
 * having run before the same transfer.
 */
#include "bench/transfer/printer_uploads.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "dira-core/src/adapters/moonraker.hpp"
#include "dira-core/src/adapters/prusalink.hpp"
#include "tests/fakes/checksum.hpp"
#include "tests/fakes/moonraker.hpp"
#include "tests/fakes/prusalink.hpp"

namespace dira::bench {

namespace {

namespace fs = std::filesystem;
using core::AdapterError;

// The adapters, curl's form field and URL, and the checks all use this one name; the checks look
// up the print or the stored file by it, whatever the source file is called.
constexpr std::string_view kJobName = "cube.gcode";
// Only the fake printer ever sees this key.
constexpr std::string_view kApiKey = "bench-key";

// Reads in blocks of 1 MiB, so memory use does not grow with the size of the file. The loop ends
// on 0 at the end of the file or on -1 for an error, and the two are told apart only after the
// descriptor is closed.
std::expected<std::string, std::string> file_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error("open the source file"));
  fakes::Sha256 hash;
  std::vector<char> block(1024 * 1024);
  ssize_t n;
  while ((n = ::read(fd, block.data(), block.size())) > 0) {
    hash.update(block.data(), static_cast<std::size_t>(n));
  }
  // Saved before close(), which may overwrite errno. It means something only when n is negative.
  const int err = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(os_error("read the source file", err));
  return hash.hex();
}

// What the source is, for comparing with what a fake counted of a body.
struct Source {
  fs::path path{};
  std::uint64_t size = 0;
  std::string sha256{};

  // Compares the size first, so a short or padded body is reported with its byte counts; the hash
  // then catches a body of the right length with wrong content.
  [[nodiscard]] Outcome matches(std::uint64_t got_size, const std::string& got_sha256) const {
    if (got_size != size) {
      return std::unexpected(
          fmt::format("the printer counted {} bytes of a {}-byte file", got_size, size));
    }
    if (got_sha256 != sha256) {
      return std::unexpected("the printer got as many bytes as the file has, but other ones");
    }
    return {};
  }
};

// Flattens the adapter's two levels of result: an error keeps its text, and a successful call that
// returned false is a failure too, since the file did not go to the printer as a print.
Outcome printed(const std::expected<bool, AdapterError>& sent) {
  if (!sent) return std::unexpected(sent.error().text());
  if (!*sent) return std::unexpected("the adapter handed the file to another application");
  return {};
}

// ---- Moonraker ----------------------------------------------------------------------------

Row compare_moonraker(platform::Runtime& runtime,
                      std::shared_ptr<platform::http::HttpClient> client, const Source& source,
                      fakes::FakeMoonraker& printer) {
  core::MoonrakerAdapter adapter(printer.base_url(), std::nullopt, std::move(client));

  // Each run finds Klipper standing by and the fake's record empty, so that the check below
  // sees only this run's requests.
  const auto prepare = [&printer]() -> Outcome {
    printer.set_print(fakes::KlipperPrint{});
    printer.server().clear_requests();
    return {};
  };
  // Holds both contenders to the same work: one status query, one complete upload with the right
  // file in it, and a print running under the job's name. A sender that skipped the query or
  // uploaded twice would otherwise be compared on unequal terms.
  const auto check = [&printer, &source]() -> Outcome {
    if (printer.count(fakes::MoonrakerCall::kObjectsQuery) != 1) {
      return std::unexpected("the status was not asked once before the upload");
    }
    const auto uploads = printer.requests_to(fakes::MoonrakerCall::kUpload);
    if (uploads.size() != 1) {
      return std::unexpected(fmt::format("{} uploads instead of one", uploads.size()));
    }
    // Checked ahead of the content, so a body cut short is reported as such and not as a size
    // mismatch.
    if (!uploads.front().body_complete) return std::unexpected("the upload stopped mid-body");
    const auto& parts = uploads.front().parts;
    // Looked up by name because the form has other parts as well: curl sends root and print before
    // the file.
    const auto file = std::ranges::find(parts, std::string("file"), &fakes::CapturedPart::name);
    if (file == parts.end()) return std::unexpected("the upload has no file part");
    if (auto same = source.matches(file->size, file->sha256); !same) return same;
    const auto print = printer.print();
    if (print.state != "printing" || print.filename != kJobName) {
      return std::unexpected("the print did not start");
    }
    return {};
  };

  const Contender ours{
      .run =
          [&] {
            return printed(runtime.block_on(adapter.send(source.path, std::string(kJobName))));
          },
      .check = check,
      .prepare = prepare};

  // The same two requests on one connection, as the adapter makes them.
  const std::string query =
      printer.base_url() + "/printer/objects/query?print_stats&virtual_sdcard&webhooks";
  // Without filename=, curl would send the source's own name, and the check for the job name would
  // fail.
  const std::string form_field = fmt::format("file=@{};filename={};type=application/octet-stream",
                                             source.path.string(), kJobName);
  // The query runs first and the form upload follows in the same curl process. --next starts a
  // fresh set of options for the second transfer, which is why -o is given again. The empty
  // "Expect:" removes that header, so curl does not pause for a 100 Continue before sending the
  // body.
  const Contender curl{
      .run =
          [&] {
            return run_curl({"-s", "-o", "/dev/null", query, "--next", "-s", "-o", "/dev/null",
                             "-F", "root=gcodes", "-F", "print=true", "-F", form_field, "-H",
                             "Expect:", printer.base_url() + "/server/files/upload"});
          },
      .check = check,
      .prepare = prepare};

  return compare("moonraker upload", ours, curl);
}

// ---- PrusaDira ----------------------------------------------------------------------------

Row compare_prusalink(platform::Runtime& runtime,
                      std::shared_ptr<platform::http::HttpClient> client, const Source& source,
                      fakes::FakePrusaDira& printer) {
  // The key is the same constant the fake was created with in compare_printer_uploads, and curl
  // sends it too.
  core::PrusaDiraAdapter adapter(
      core::AdapterSettings{.base_url = printer.base_url(), .api_key = std::string(kApiKey)},
      std::move(client));

  // Each run finds the printer idle, so that the upload's print starts, and the fake's record
  // empty. The file of the run before stays: both sides ask to overwrite it.
  const auto prepare = [&printer]() -> Outcome {
    printer.set_state("IDLE");
    printer.server().clear_requests();
    return {};
  };
  // Allows a single request, the PUT, so any extra call by either side fails the run. The file of
  // an earlier run has the same content and stays on the printer, so the stored copy alone would
  // not show that this run sent anything; the body in the freshly cleared record does.
  const auto check = [&printer, &source]() -> Outcome {
    const auto requests = printer.requests();
    if (requests.size() != 1 || requests.front().method != "PUT") {
      return std::unexpected(fmt::format("{} requests instead of the one upload", requests.size()));
    }
    const auto& upload = requests.front();
    if (!upload.body_complete) return std::unexpected("the upload stopped mid-body");
    if (auto same = source.matches(upload.body_size, upload.body_sha256); !same) return same;
    const auto stored = printer.file(std::string(kJobName));
    if (!stored) return std::unexpected("the printer kept no file");
    if (auto same = source.matches(stored->size, stored->sha256); !same) return same;
    // Prepare set the state to IDLE, so PRINTING together with a current job can only come from
    // this run.
    if (printer.state() != "PRINTING" || !printer.current_job()) {
      return std::unexpected("the print did not start");
    }
    return {};
  };

  const Contender ours{
      .run =
          [&] {
            return printed(runtime.block_on(adapter.send(source.path, std::string(kJobName))));
          },
      .check = check,
      .prepare = prepare};

  // The headers the adapter sends with an API key, and its body's type.
  const std::vector<std::string> curl_args{
      "-s",
      "-o",
      "/dev/null",
      "-T",
      source.path.string(),
      "-H",
      fmt::format("X-Api-Key: {}", kApiKey),
      "-H",
      "Content-Type: application/octet-stream",
      "-H",
      "Print-After-Upload: ?1",
      "-H",
      "Overwrite: ?1",
      "-H",
      "Expect:",
      fmt::format("{}/api/v1/files/usb/{}", printer.base_url(), kJobName)};
  // The arguments are built once above and captured by reference, so repeated runs reuse them.
  const Contender curl{
      .run = [&] { return run_curl(curl_args); }, .check = check, .prepare = prepare};

  return compare("prusalink upload", ours, curl);
}

}  // namespace

// Returns the Moonraker row, then the PrusaDira one. If hashing fails or a fake does not start,
// the whole result is an error and a row already measured is dropped. size comes from the caller
// and must be the file's real length, or the checks fail even for a correct upload.
std::expected<std::vector<Row>, std::string> compare_printer_uploads(
    platform::Runtime& runtime, std::shared_ptr<platform::http::HttpClient> client,
    const fs::path& source, std::uint64_t size) {
  auto sha256 = file_sha256(source);
  if (!sha256) return std::unexpected(sha256.error());
  const Source file{.path = source, .size = size, .sha256 = std::move(*sha256)};

  std::vector<Row> rows;
  {
    // The inner scope destroys this fake before the next one starts, so its server is not running
    // during the second comparison. Each comparison gets its own copy of the client pointer, and
    // both use the same client.
    fakes::FakeMoonraker printer;
    if (!printer.server().running()) return std::unexpected("the fake Moonraker did not start");
    rows.push_back(compare_moonraker(runtime, client, file, printer));
  }
  {
    fakes::FakePrusaDira printer(fakes::PrusaDiraOptions{.api_key = std::string(kApiKey)});
    if (!printer.server().running()) return std::unexpected("the fake PrusaDira did not start");
    rows.push_back(compare_prusalink(runtime, client, file, printer));
  }
  return rows;
}

}  // namespace dira::bench
