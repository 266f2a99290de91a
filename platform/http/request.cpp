/*
 * Builds an HTTP request step by step and derives the follow-up request when a server redirects.
 * The setters return the request itself so calls can be chained, and they fill one header list and
 * one body slot that the later methods read. The sensitive flag stored with a header decides both
 * whether a redirect carries it on and whether the description shows its value. Header names are
 * compared without regard to ASCII case throughout.
 */
#include <fmt/format.h>

#include <algorithm>

#include "platform/http/http.hpp"
#include "platform/text/ascii.hpp"

namespace dira::platform::http {

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

// The first entry added under the name wins; get_all() gives the repeats in the order they were
// added. Both return views into the stored entries, so a result must not be kept across a change
// to them.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (text::iequals_ascii(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> all;
  for (const auto& [n, v] : entries_) {
    if (text::iequals_ascii(n, name)) all.push_back(v);
  }
  return all;
}

// Tab is the one control character allowed. Refusing CR and LF keeps a value from ending its
// header line early. The cast matters where char is signed: a byte such as 0xC3 would be negative
// and fall below 0x20.
bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

Request& Request::header(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value), false});
  return *this;
}

Request& Request::sensitive_header(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value), true});
  return *this;
}

Request& Request::json(std::string body) {
  // The parameter hides the method of the same name, hence the explicit this.
  return this->body(std::move(body), "application/json");
}

Request& Request::body(std::string bytes, std::string content_type) {
  if (!content_type.empty()) header("Content-Type", std::move(content_type));
  body_ = std::move(bytes);
  return *this;
}

// Keeps just the path; the file is not opened here. The body slot holds bytes, a path or form
// parts, so a later setter replaces what an earlier one stored.
Request& Request::file_body(std::filesystem::path path, std::string content_type) {
  if (!content_type.empty()) header("Content-Type", std::move(content_type));
  body_ = std::move(path);
  return *this;
}

Request& Request::multipart(std::vector<FormPart> parts) {
  body_ = std::move(parts);
  return *this;
}

Request& Request::timeout(Duration limit) {
  timeout_ = limit;
  return *this;
}

Request& Request::stall_limit(Duration limit) {
  stall_limit_ = limit;
  return *this;
}

Request& Request::redirects(Redirects policy) {
  redirects_ = policy;
  return *this;
}

Request& Request::check_redirects(RedirectCheck check) {
  check_redirects_ = std::move(check);
  return *this;
}

Request& Request::fail(std::string reason) {
  // The first reason is kept, so a later failure cannot cover up the one that came before it.
  if (!build_error_) build_error_ = std::move(reason);
  return *this;
}

bool Request::has_header(std::string_view name) const {
  return std::ranges::any_of(headers_,
                             [&](const Header& h) { return text::iequals_ascii(h.name, name); });
}

namespace {

// "scheme://host[:port]" of a web URL, which names where a redirect leads without its path.
std::string origin_text(const Url& url) {
  std::string text = fmt::format("{}://{}", url.scheme(), url.host().value_or(""));
  if (url.port()) text += fmt::format(":{}", *url.port());
  return text;
}

}  // namespace

// Checks the scheme, then the origin policy, then the caller's own check, and builds the new
// request only when all three pass. This request is left unchanged.
std::expected<Request, HttpError> Request::redirected(int status, const Url& next) const {
  if (next.scheme() != "http" && next.scheme() != "https") {
    return std::unexpected(
        HttpError(HttpError::Kind::other,
                  fmt::format("a redirect to the unsupported scheme {}", next.scheme())));
  }
  // If the current URL cannot be parsed, the target counts as another origin, which is the
  // stricter case for both the policy and the sensitive headers.
  const auto here = Url::parse(url_);
  const bool same = here && same_origin(*here, next);
  if (!same && redirects_ == Redirects::same_origin) {
    return std::unexpected(HttpError(
        HttpError::Kind::redirect,
        fmt::format("refusing to follow a redirect to another origin ({})", origin_text(next))));
  }
  // Runs for redirects within the same origin too; a returned text is the reason for refusing.
  if (check_redirects_) {
    if (auto refusal = check_redirects_(next)) {
      return std::unexpected(HttpError(HttpError::Kind::redirect, std::move(*refusal)));
    }
  }

  // The limits and redirect rules go along, so a further redirect of the new request is judged in
  // the same way.
  Request request(method_, next.text());
  request.timeout_ = timeout_;
  request.stall_limit_ = stall_limit_;
  request.redirects_ = redirects_;
  request.check_redirects_ = check_redirects_;
  // 307 and 308 repeat the request as it was; 303 asks for a GET, and browsers (and curl) turn
  // the POST of a 301 or 302 into one as well. A request that turns into a GET leaves its body
  // and the headers that describe the body behind.
  const bool as_get = (status == 303 && method_ != "HEAD") ||
                      ((status == 301 || status == 302) && method_ == "POST");
  // A PUT answered with 302 keeps its method and body, and a HEAD answered with 303 stays a HEAD.
  if (as_get) {
    request.method_ = "GET";
  } else {
    request.body_ = body_;
  }
  for (const auto& h : headers_) {
    // Keys, tokens and Digest answers are for the origin they were made for.
    if (h.sensitive && !same) continue;
    if (as_get && (text::iequals_ascii(h.name, "Content-Type") ||
                   text::iequals_ascii(h.name, "Content-Length"))) {
      continue;
    }
    request.headers_.push_back(h);
  }
  return request;
}

// Uses a larger unit only when it divides evenly, so no rounding hides the exact size: 2048 gives
// "2 KiB", but 1536 gives "1536 bytes".
std::string describe_size(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

// Whole seconds are written as such: 2000 ms gives "2 s", 1500 ms stays "1500 ms". Anything finer
// than a millisecond is cut off.
std::string describe_duration(Duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}

std::string Request::describe() const {
  std::string out = fmt::format("{} {}", method_, url_);
  for (const auto& h : headers_) {
    out += fmt::format("\n{}: {}", h.name, h.sensitive ? "<hidden>" : h.value);
  }
  return out;
}

}  // namespace dira::platform::http
