#include "dira-core/src/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>

#include "dira-core/src/store_io.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/io/fd.hpp"
#include "platform/io/folders.hpp"
#include "platform/io/write_all.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/url.hpp"

namespace dira::core {

namespace {

// A name longer than 120 characters is cut down to this many.
constexpr std::size_t kMaxNameChars = 120;
// Linux file systems take at most 255 bytes in one name; the download's ".part" name may be a
// few bytes longer than the final one, so names stay well below that.
constexpr std::size_t kMaxNameBytes = 250;
// The body reaches the file in writes of at least this much. Every piece is one hand-over from
// the transfer's thread to the job's task and one from the task to the blocking pool; pieces as
// small as they arrive (a TLS record, 16 KiB) make tens of thousands of them per GiB, and on a
// machine whose cores are all busy each one waits for a core.
constexpr std::size_t kWritePiece = std::size_t{1} << 20;
// A piece that fills slowly is written once its first byte has waited this long, or half the
// stall limit when that is shorter, so what arrived before a stall is in the file.
constexpr Duration kPieceHold = std::chrono::milliseconds(200);
// How much of the id's hash a job folder's name carries, in hex digits (48 bits).
constexpr std::size_t kFolderHashDigits = 12;
// The readable part of a job folder's name, so that the hash always fits beside it.
constexpr std::size_t kFolderIdBytes = kMaxNameBytes - kFolderHashDigits - 1;

bool is_loopback_name(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool is_replaced(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return c < 0x20 || (c >= 0x7F && c <= 0x9F);
  }
}

// The characters of valid UTF-8 text, each as its byte range.
std::vector<std::string_view> split_chars(std::string_view text) {
  std::vector<std::string_view> chars;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = platform::text::code_point_at(text, at).second;
    chars.push_back(text.substr(at, length));
    at += length;
  }
  return chars;
}

std::size_t bytes_of(const std::vector<std::string_view>& chars, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from; i < to; ++i) n += chars[i].size();
  return n;
}

std::string join_chars(const std::vector<std::string_view>& chars, std::size_t from,
                       std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += chars[i];
  return out;
}

// Shortens a long name, keeping its extension: the first ".gcode.3mf" on, else the last ".".
std::string shorten(const std::string& name) {
  const auto chars = split_chars(name);
  std::size_t ext_at_byte = name.find(".gcode.3mf");
  if (ext_at_byte == std::string::npos) ext_at_byte = name.rfind('.');
  if (ext_at_byte == std::string::npos) ext_at_byte = name.size();
  std::size_t ext_at = 0;  // in characters
  for (std::size_t bytes = 0; bytes < ext_at_byte; ++ext_at) bytes += chars[ext_at].size();

  const std::size_t ext_chars = chars.size() - ext_at;
  std::size_t keep = chars.size() > kMaxNameChars
                         ? (ext_chars > kMaxNameChars ? 0 : kMaxNameChars - ext_chars)
                         : ext_at;
  keep = std::min(keep, ext_at);
  // Characters of several bytes can still make the name too long for the file system: the stem
  // gives way first, then the end of the extension.
  std::size_t ext_keep = chars.size();
  while (keep > 0 && bytes_of(chars, 0, keep) + bytes_of(chars, ext_at, ext_keep) > kMaxNameBytes)
    --keep;
  while (ext_keep > ext_at && bytes_of(chars, ext_at, ext_keep) > kMaxNameBytes) --ext_keep;
  return join_chars(chars, 0, keep) + join_chars(chars, ext_at, ext_keep);
}

}  // namespace

std::string safe_file_name(std::string_view text) {
  const std::string decoded = platform::text::decode_lossy(text);
  std::string replaced;
  replaced.reserve(decoded.size());
  for (std::size_t at = 0; at < decoded.size();) {
    const auto [value, length] = platform::text::code_point_at(decoded, at);
    if (is_replaced(value)) {
      replaced += '_';
    } else {
      replaced.append(decoded, at, length);
    }
    at += length;
  }

  // Trim white space from both ends, then the dots at the start.
  std::string_view kept = platform::text::trim_white_space(replaced);
  while (kept.starts_with('.')) kept.remove_prefix(1);
  std::string name(kept);

  if (name.empty()) return "model";
  if (split_chars(name).size() > kMaxNameChars || name.size() > kMaxNameBytes) return shorten(name);
  return name;
}

std::string job_folder_name(std::string_view job_id) {
  std::string readable = safe_file_name(job_id);
  if (readable.size() > kFolderIdBytes) {
    std::size_t cut = kFolderIdBytes;
    // Never in the middle of a character.
    while (cut > 0 && (static_cast<unsigned char>(readable[cut]) & 0xC0) == 0x80) --cut;
    readable.resize(cut);
  }
  gchar* digest = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(job_id.data()), job_id.size());
  std::string hash(digest, kFolderHashDigits);
  g_free(digest);
  return readable + "-" + hash;
}

LinkAccess link_access(const platform::Url& link, const platform::Url& service_base) {
  const bool own_origin = platform::same_origin(link, service_base);
  const auto host = link.host();
  const bool allowed = link.scheme() == "https" || own_origin || (host && is_loopback_name(*host));
  return {.allowed = allowed, .with_token = own_origin};
}

std::filesystem::path part_path(const std::filesystem::path& destination) {
  const std::string name = destination.filename().string();
  const auto dot = name.rfind('.');
  const std::string part =
      dot == std::string::npos || dot == 0 ? name + ".part" : name.substr(0, dot) + ".part";
  return destination.parent_path() / part;
}

Task<std::expected<void, ApiError>> download_file(const ApiClient& api, std::string url,
                                                  std::filesystem::path destination,
                                                  CancellationToken job_token,
                                                  Duration chunk_limit) {
  auto link = platform::Url::parse(url);
  if (!link)
    co_return std::unexpected(ApiError::unexpected(fmt::format("file url: {}", link.error())));

  const auto refusal = [&base = api.base()](const platform::Url& to) -> std::optional<std::string> {
    if (link_access(to, base).allowed) return std::nullopt;
    return fmt::format("refusing to download over {}", to.scheme());
  };
  if (auto refused = refusal(*link)) co_return std::unexpected(ApiError::unexpected(*refused));

  auto request = http::Request::get(link->text());
  // Each hop of a redirect meets the rule the link met, so a link cannot lead the download to
  // a host it could not have named itself.
  request.check_redirects(refusal);
  // The bearer token is the agent's key to the service; no other host ever sees it (the client
  // drops it from a redirect to another origin).
  if (link_access(*link, api.base()).with_token) api.authorize(request);

  auto answer = co_await platform::unless_cancelled(api.send(std::move(request)), job_token);
  if (!answer) co_return std::unexpected(ApiError::cancelled());
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  http::Response response = std::move(**answer);
  // A file host says 403 when a signed link has run out.
  if (response.status() == 403) co_return std::unexpected(ApiError::gone());
  auto checked = co_await api.check_response(std::move(response));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  response = std::move(*checked);

  const std::filesystem::path part = part_path(destination);
  // The jobs folder lies in the cache folder, made private at start; a jobs folder that went
  // away meanwhile comes back the same way.
  const int made = co_await platform::run_blocking(
      [&part] { return platform::create_private_folders(part.parent_path()).value(); });
  if (made != 0) co_return std::unexpected(ApiError::io(store_io::system_text(made)));

  const auto opened = co_await platform::run_blocking([&part]() -> std::pair<int, int> {
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return {fd, fd < 0 ? errno : 0};
  });
  if (opened.first < 0)
    co_return std::unexpected(ApiError::io(store_io::system_text(opened.second)));
  // The temporary file, closed when it goes out of scope on an error path.
  platform::Fd file(opened.first);

  const Duration piece_hold = std::min<Duration>(kPieceHold, chunk_limit / 2);
  for (;;) {
    // The limit is the time without a single byte; a piece is handed over when it is a whole
    // write's worth, has waited its hold, or the body ended.
    auto event = co_await platform::unless_cancelled(
        response.next_chunk(chunk_limit, kWritePiece, piece_hold), job_token);
    if (!event) {
      co_await platform::run_blocking([&part, &file] {
        file.close();
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
      });
      co_return std::unexpected(ApiError::cancelled());
    }
    if (auto* chunk = std::get_if<std::string>(&*event)) {
      const int fd = file.get();
      const int written =
          co_await platform::run_blocking([fd, chunk] { return platform::write_all(fd, *chunk); });
      if (written != 0) co_return std::unexpected(ApiError::io(store_io::system_text(written)));
      response.give_back(std::move(*chunk));
      continue;
    }
    if (std::holds_alternative<http::BodyEnd>(*event)) break;
    if (auto* error = std::get_if<http::HttpError>(&*event)) {
      co_return std::unexpected(ApiError::network(std::move(*error)));
    }
    co_return std::unexpected(ApiError::io("the download stalled"));
  }

  const int closed = co_await platform::run_blocking([&file] { return file.close(); });
  if (closed != 0) co_return std::unexpected(ApiError::io(store_io::system_text(closed)));
  const int renamed = co_await platform::run_blocking([&part, &destination] {
    std::error_code error;
    std::filesystem::rename(part, destination, error);
    return error.value();
  });
  if (renamed != 0) co_return std::unexpected(ApiError::io(store_io::system_text(renamed)));
  co_return std::expected<void, ApiError>{};
}

}  // namespace dira::core
