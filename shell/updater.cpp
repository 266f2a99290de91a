// The update service: asks the feed for a newer release, downloads its package and checks its
// minisign signature with libsodium, and installs it the way the package kind needs.

#include <sodium.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <span>

#include "platform/async/select.hpp"
#include "platform/http/http.hpp"
#include "platform/http/status.hpp"
#include "platform/log/log.hpp"
#include "platform/semver/semver.hpp"
#include "platform/text/replace.hpp"
#include "platform/url/url.hpp"
#include "shell/services.hpp"
#include "shell/updater_detail.hpp"

namespace dira::shell {

namespace {

constexpr std::string_view kTarget = "dira_shell::updater";

using platform::semver::Version;
using namespace updater;

// The packaging step records the package kind here. The section holds the kind's name, padded
// with NUL bytes to its full 16 bytes, and an unpackaged build keeps "unknown". A packager
// writes the kind into its copy of the executable without relinking, for example:
//
//   { printf deb; head -c 13 /dev/zero; } > kind.bin
//   objcopy --update-section .dira_bundle_type=kind.bin tillerform-dira
//
// The array is volatile so that the compiler reads the bytes from the file's section at run
// time rather than folding in the value it was built with.
[[gnu::used, gnu::section(".dira_bundle_type")]] volatile const char kBundleType[16] = "unknown";

// ---- The feed ---------------------------------------------------------------------------------

// The running version as it goes into an endpoint: a '+' would read as a blank in a query.
std::string encode_version(std::string_view version) {
  std::string out;
  for (unsigned char c : version) {
    if (c < 0x20 || c >= 0x7f || c == '+') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A parsed endpoint has its braces percent-encoded, so both spellings of a placeholder are
// replaced, in either case of the hex digits.
std::string fill_endpoint(std::string url, std::string_view current_version, BundleType bundle) {
  const std::pair<std::string_view, std::string> values[] = {
      {"current_version", encode_version(current_version)},
      {"target", "linux"},
      {"arch", "x86_64"},
      {"bundle_type", std::string(bundle_type_name(bundle))},
  };
  for (const auto& [name, value] : values) {
    url = platform::text::replace_all(url, fmt::format("{{{{{}}}}}", name), value);
    url = platform::text::replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), value);
    url = platform::text::replace_all(url, fmt::format("%7b%7b{}%7d%7d", name), value);
  }
  return url;
}

bool digits_at(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// An RFC 3339 date-time: "2026-12-21T10:00:00Z", with optional fractions and a numeric offset.
bool is_rfc3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits_at(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !digits_at(text, 5, 2, month) || text[7] != '-' || !digits_at(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits_at(text, 11, 2, hour) ||
      text[13] != ':' || !digits_at(text, 14, 2, minute) || text[16] != ':' ||
      !digits_at(text, 17, 2, second)) {
    return false;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > days[month - 1] || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  std::size_t at = 19;
  if (text[at] == '.') {
    std::size_t digits = 0;
    while (at + 1 + digits < text.size() && text[at + 1 + digits] >= '0' &&
           text[at + 1 + digits] <= '9') {
      ++digits;
    }
    if (digits == 0) return false;
    at += 1 + digits;
  }
  std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") return true;
  int zone_hour = 0, zone_minute = 0;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
         digits_at(zone, 1, 2, zone_hour) && zone[3] == ':' && digits_at(zone, 4, 2, zone_minute) &&
         zone_hour <= 23 && zone_minute <= 59;
}

struct Package {
  std::string url;
  std::string signature;
};

// A release as the feed describes it, checked for shape before anything is decided on it.
struct Release {
  Version version;
  std::string version_text;
  std::optional<Package> everywhere;         // the top-level url and signature, when no platforms
  std::map<std::string, Package> platforms;  // empty when the release has none
};

std::expected<std::string, std::string> text_field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("`{}` is not a text", key));
  return it->get<std::string>();
}

std::expected<Package, std::string> package_of(const Json& object) {
  auto url = text_field(object, "url");
  if (!url) return std::unexpected(url.error());
  if (auto parsed = platform::Url::parse(*url); !parsed) {
    return std::unexpected(fmt::format("`url` is not a valid URL: {}", parsed.error()));
  }
  auto signature = text_field(object, "signature");
  if (!signature) return std::unexpected(signature.error());
  return Package{.url = std::move(*url), .signature = std::move(*signature)};
}

bool present(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

std::expected<Release, std::string> read_release(const Json& json) {
  if (!json.is_object()) return std::unexpected(std::string("the release is not a JSON object"));
  Release release;
  auto version = text_field(json, "version");
  if (!version) return std::unexpected(version.error());
  auto parsed = Version::parse_tag(*version);
  if (!parsed) {
    return std::unexpected(
        fmt::format("the version `{}` is not a semantic version: {}", *version, parsed.error()));
  }
  release.version = *parsed;
  release.version_text = parsed->to_string();

  if (present(json, "notes") && !json["notes"].is_string()) {
    return std::unexpected(std::string("`notes` is not a text"));
  }
  if (present(json, "pub_date")) {
    const Json& date = json["pub_date"];
    if (!date.is_string() || !is_rfc3339(date.get<std::string>())) {
      return std::unexpected(std::string("`pub_date` is not an RFC 3339 date-time"));
    }
  }
  if (present(json, "platforms")) {
    const Json& platforms = json["platforms"];
    if (!platforms.is_object()) return std::unexpected(std::string("`platforms` is not an object"));
    for (const auto& [key, entry] : platforms.items()) {
      if (!entry.is_object()) {
        return std::unexpected(fmt::format("the platform `{}` is not an object", key));
      }
      auto package = package_of(entry);
      if (!package) return std::unexpected(fmt::format("platform `{}`: {}", key, package.error()));
      release.platforms.emplace(key, std::move(*package));
    }
  } else {
    auto package = package_of(json);
    if (!package) return std::unexpected(package.error());
    release.everywhere = std::move(*package);
  }
  return release;
}

std::expected<Package, std::string> package_for(const Release& release, BundleType bundle) {
  if (release.everywhere) return *release.everywhere;
  std::vector<std::string> keys;
  if (bundle != BundleType::Unknown)
    keys.push_back(fmt::format("linux-x86_64-{}", bundle_type_name(bundle)));
  keys.emplace_back("linux-x86_64");
  for (const auto& key : keys) {
    if (auto it = release.platforms.find(key); it != release.platforms.end()) return it->second;
  }
  std::string tried = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    tried += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", keys[i]);
  }
  tried += "]";
  return std::unexpected(fmt::format(
      "None of the fallback platforms `{}` were found in the response `platforms` object", tried));
}
bool same_version(std::string_view a, std::string_view b) {
  auto va = Version::parse_tag(a);
  auto vb = Version::parse_tag(b);
  if (va && vb) return *va == *vb;
  return a == b;
}

// A package's own version as a semantic version. The epoch goes: our packages never set one.
// Debian's '~', which sorts a pre-release before its release, is semver's '-'; and what follows
// the last '-' may be the Debian revision, which semver has no place for.
std::expected<Version, std::string> semver_of_package(std::string_view text) {
  std::string_view rest = text;
  if (auto colon = rest.find(':');
      colon != std::string_view::npos && rest.find_first_not_of("0123456789") == colon) {
    rest.remove_prefix(colon + 1);
  }
  std::string version(rest);
  if (auto tilde = version.find('~'); tilde != std::string::npos) {
    version[tilde] = '-';
    std::replace(version.begin() + static_cast<std::ptrdiff_t>(tilde), version.end(), '~', '.');
  }
  auto parsed = Version::parse(version);
  if (!parsed) {
    if (auto dash = version.rfind('-'); dash != std::string::npos) {
      parsed = Version::parse(std::string_view(version).substr(0, dash));
    }
  }
  if (!parsed) {
    return std::unexpected(
        fmt::format("the package's version {} cannot be compared with the running version", text));
  }
  return parsed;
}

// "30 s", or "250 ms" for a limit that is no whole number of seconds.
std::string duration_text(Duration d) {
  using std::chrono::duration_cast;
  if (d % std::chrono::seconds(1) == Duration::zero()) {
    return fmt::format("{} s", duration_cast<std::chrono::seconds>(d).count());
  }
  return fmt::format("{} ms", duration_cast<std::chrono::milliseconds>(d).count());
}

// ---- The service ------------------------------------------------------------------------------

constexpr std::size_t kMaxFeedBytes = std::size_t{1} << 20;

std::string status_text(int status) {
  std::string_view reason = platform::http::reason_phrase(status);
  return reason.empty() ? fmt::to_string(status) : fmt::format("{} {}", status, reason);
}

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

class FeedUpdater final : public Updater {
 public:
  FeedUpdater(std::vector<std::string> endpoints, const UpdaterConfig& limits, PublicKey key,
              Version current, std::string current_text, BundleType bundle,
              std::optional<std::filesystem::path> appimage,
              std::shared_ptr<platform::http::HttpClient> client)
      : endpoints_(std::move(endpoints)),
        feed_timeout_(limits.feed_timeout),
        stall_limit_(limits.download_stall_limit),
        max_package_bytes_(limits.max_package_bytes),
        key_(key),
        current_(std::move(current)),
        current_text_(std::move(current_text)),
        bundle_(bundle),
        appimage_(std::move(appimage)),
        client_(std::move(client)) {}

  Task<std::expected<std::optional<Update>, std::string>> check() override {
    std::string last_error = "no update endpoint is configured";
    // Endpoints are tried in order until one answers with a release or with "no update".
    for (const auto& endpoint : endpoints_) {
      auto result = co_await check_endpoint(fill_endpoint(endpoint, current_text_, bundle_));
      if (result) co_return std::move(*result);
      last_error = std::move(result.error());
    }
    co_return std::unexpected(std::move(last_error));
  }

  Task<std::expected<std::vector<std::uint8_t>, std::string>> download(
      const Update& update) override {
    auto url = platform::Url::parse(update.download_url);
    if (!url) {
      co_return std::unexpected(fmt::format("the download address {} is not a URL: {}",
                                            update.download_url, url.error()));
    }
    if (url->scheme() != "https") {
      log::warn(kTarget, "the update is downloaded without https, from {}", update.download_url);
    }
    auto request = platform::http::Request::get(update.download_url);
    request.header("Accept", "application/octet-stream");
    // A server that takes the request and then says nothing would hold the check cycle, and so
    // every later check, for the life of the program: the answer, like every part of the body,
    // has to come within the stall limit.
    auto sent = co_await platform::with_timeout(client_->send(std::move(request)), stall_limit_);
    if (!sent) {
      co_return std::unexpected(
          fmt::format("the update server sent no answer within {}", duration_text(stall_limit_)));
    }
    auto& response = *sent;
    if (!response) co_return std::unexpected(response.error().text());
    const int status = response->status();
    if (!is_success(status)) {
      co_return std::unexpected(
          fmt::format("Download request failed with status: {}", status_text(status)));
    }
    auto read = co_await read_package(*response);
    if (!read) co_return std::unexpected(read.error());
    std::vector<std::uint8_t> bytes = std::move(*read);

    auto signature = read_signature(update.signature);
    if (!signature) co_return std::unexpected(signature.error());
    if (auto verified = verify(key_, *signature, bytes); !verified) {
      co_return std::unexpected(verified.error());
    }
    if (auto signed_for = signed_version(signature->trusted_comment)) {
      if (!same_version(*signed_for, update.version)) {
        co_return std::unexpected(fmt::format(
            "The update was signed for version {} but the update endpoint announced version {}. "
            "The endpoint response may have been tampered with to force installing a different "
            "release.",
            *signed_for, update.version));
      }
    }
    if (auto newer = check_newer(bytes); !newer) co_return std::unexpected(newer.error());
    co_return bytes;
  }

  std::expected<void, std::string> install(const Update& /*update*/,
                                           std::span<const std::uint8_t> bytes) override {
    switch (bundle_) {
      case BundleType::AppImage:
        if (!appimage_) {
          return std::unexpected(
              std::string("this copy is packaged as an AppImage but was not started from one"));
        }
        return replace_appimage(*appimage_, bytes);
      case BundleType::Deb:
        return install_package("dpkg", {"-i"}, ".deb", bytes);
      case BundleType::Rpm:
        return install_package("rpm", {"-U"}, ".rpm", bytes);
      case BundleType::Unknown:
        break;
    }
    return std::unexpected(
        std::string("this copy was not installed from a package, so updates cannot be installed"));
  }

 private:
  // The whole package, within the size limit: refused at once when the server announces more,
  // and stopped as soon as more arrives than it may have.
  Task<std::expected<std::vector<std::uint8_t>, std::string>> read_package(
      platform::http::Response& response) {
    auto too_large = [this](std::string_view size) {
      return std::unexpected(
          fmt::format("the update package is {} bytes, more than the {} bytes an update may have",
                      size, max_package_bytes_));
    };
    if (auto length = response.headers().get("Content-Length")) {
      std::size_t announced = 0;
      const char* end = length->data() + length->size();
      auto [stop, error] = std::from_chars(length->data(), end, announced);
      if (error == std::errc::result_out_of_range ||
          (error == std::errc() && stop == end && announced > max_package_bytes_)) {
        co_return too_large(*length);
      }
    }
    std::vector<std::uint8_t> bytes;
    for (;;) {
      auto event = co_await response.next_chunk(stall_limit_);
      if (auto* chunk = std::get_if<std::string>(&event)) {
        if (chunk->size() > max_package_bytes_ - bytes.size()) {
          co_return too_large(fmt::format("over {}", max_package_bytes_));
        }
        bytes.insert(bytes.end(), chunk->begin(), chunk->end());
      } else if (std::holds_alternative<platform::http::BodyEnd>(event)) {
        co_return bytes;
      } else if (auto* error = std::get_if<platform::http::HttpError>(&event)) {
        co_return std::unexpected(error->text());
      } else {
        co_return std::unexpected(fmt::format("the update download stalled: nothing arrived for {}",
                                              duration_text(stall_limit_)));
      }
    }
  }

  // A deb or rpm package that is not newer than the running program is refused, as the package
  // tools refuse a downgrade unless told otherwise. The signature does not cover the feed's
  // version, so an older release, signed in its day, could otherwise be offered as the latest;
  // the package's own metadata, which the signature does cover, tells its real version.
  std::expected<void, std::string> check_newer(std::span<const std::uint8_t> bytes) const {
    if (bundle_ != BundleType::Deb && bundle_ != BundleType::Rpm) return {};
    auto text =
        package_version(bundle_ == BundleType::Deb ? PackageTool::Dpkg : PackageTool::Rpm, bytes);
    if (!text) return std::unexpected(text.error());
    auto version = semver_of_package(*text);
    if (!version) return std::unexpected(version.error());
    if (!(*version > current_)) {
      return std::unexpected(fmt::format(
          "the package holds version {}, which is not newer than the running version {}, so it "
          "is not installed",
          version->to_string(), current_text_));
    }
    return {};
  }

  Task<std::expected<std::optional<Update>, std::string>> check_endpoint(std::string url) {
    auto request = platform::http::Request::get(url);
    request.header("Accept", "application/json");
    request.timeout(feed_timeout_);
    auto response = co_await client_->send(std::move(request));
    if (!response) {
      if (response.error().is_timeout()) {
        co_return std::unexpected(
            fmt::format("the update feed did not answer within {}", duration_text(feed_timeout_)));
      }
      co_return std::unexpected(response.error().text());
    }
    const int status = response->status();
    if (status == 204) co_return std::optional<Update>{};
    if (!is_success(status)) {
      std::string error = "update endpoint did not respond with a successful status code";
      log::error(kTarget, "{}", error);
      co_return std::unexpected(std::move(error));
    }
    // A release is a few hundred bytes; a feed that sends megabytes is no feed.
    auto body = co_await response->bytes(kMaxFeedBytes);
    if (!body) co_return std::unexpected(body.error().text());

    Json json = Json::parse(*body, nullptr, false);
    if (json.is_discarded()) {
      co_return std::unexpected(std::string("the update endpoint's answer is not JSON"));
    }
    auto release = read_release(json);
    if (!release) {
      co_return std::unexpected(
          fmt::format("the update endpoint's answer is not a release: {}", release.error()));
    }
    // Precedence alone decides: a different build of the running version is no update.
    if (!(release->version > current_)) co_return std::optional<Update>{};
    auto package = package_for(*release, bundle_);
    if (!package) co_return std::unexpected(package.error());
    co_return Update{.version = release->version_text,
                     .current_version = current_text_,
                     .download_url = package->url,
                     .signature = package->signature,
                     .raw = std::move(json)};
  }

  std::vector<std::string> endpoints_;
  Duration feed_timeout_;
  Duration stall_limit_;
  std::size_t max_package_bytes_;
  PublicKey key_;
  Version current_;
  std::string current_text_;
  BundleType bundle_;
  std::optional<std::filesystem::path> appimage_;
  std::shared_ptr<platform::http::HttpClient> client_;
};

}  // namespace

std::expected<std::shared_ptr<Updater>, std::string> make_updater(
    UpdaterConfig config, std::string current_version, BundleType bundle,
    std::optional<std::filesystem::path> appimage) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium cannot start"));
  if (config.endpoints.empty()) {
    return std::unexpected(std::string("no update endpoint is configured"));
  }
  std::vector<std::string> endpoints;
  for (const auto& endpoint : config.endpoints) {
    auto url = platform::Url::parse(endpoint);
    if (!url) {
      return std::unexpected(
          fmt::format("the update endpoint {} is not a URL: {}", endpoint, url.error()));
    }
    // The feed says which package to trust next; only tests point it at a plain-http server.
    if (url->scheme() != "https" && !config.insecure_transport) {
      return std::unexpected(fmt::format("the update endpoint {} must use https", endpoint));
    }
    endpoints.push_back(url->text());
  }
  auto key = read_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  auto current = Version::parse(current_version);
  if (!current) {
    return std::unexpected(fmt::format("the running version {} is not a semantic version: {}",
                                       current_version, current.error()));
  }
  auto client = platform::http::HttpClient::create(
      {.user_agent = fmt::format("tillerform-dira-updater/{}", current_version)});
  if (!client) return std::unexpected(client.error().text());
  return std::make_shared<FeedUpdater>(std::move(endpoints), config, *key, std::move(*current),
                                       std::move(current_version), bundle, std::move(appimage),
                                       std::move(*client));
}

std::string_view bundle_type_name(BundleType bundle) {
  switch (bundle) {
    case BundleType::Deb:
      return "deb";
    case BundleType::Rpm:
      return "rpm";
    case BundleType::AppImage:
      return "appimage";
    case BundleType::Unknown:
      break;
  }
  return "unknown";
}

BundleType read_bundle_type() {
  std::string name;
  for (std::size_t i = 0; i < sizeof(kBundleType) && kBundleType[i] != '\0'; ++i) {
    name += kBundleType[i];
  }
  if (name == "deb") return BundleType::Deb;
  if (name == "rpm") return BundleType::Rpm;
  if (name == "appimage") return BundleType::AppImage;
  return BundleType::Unknown;
}

}  // namespace dira::shell
