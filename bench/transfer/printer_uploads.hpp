// Printer uploads for the transfer benchmark: the real Moonraker and PrusaDira adapters sending a
// job to the fake printers, against the curl command line making the same requests.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/kit/measure.hpp"
#include "platform/async/runtime.hpp"
#include "platform/http/http.hpp"

namespace dira::bench {

// The rows "moonraker upload" and "prusalink upload" for the `size`-byte file at `source`, our
// side sent by `client` on `runtime`. Fails only when the fakes cannot be set up.
std::expected<std::vector<Row>, std::string> compare_printer_uploads(
    platform::Runtime& runtime, std::shared_ptr<platform::http::HttpClient> client,
    const std::filesystem::path& source, std::uint64_t size);

}  // namespace dira::bench
