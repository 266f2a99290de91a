/*
 * Answers the page's requests from an AssetProvider. The URI becomes a decoded path, the path a
 * short list of keys to try, and the first key with a body gives the response. HTML answers also
 * carry the content security policy, with the hashes for that document merged in. Nothing is kept
 * between calls, and a miss becomes a 500 response rather than an error to the caller.
 */
#include "shell/assets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "platform/url/url.hpp"

namespace dira::shell {

namespace {

// Extensions and directive names are ASCII words: their case never follows the user's locale,
// which the toolkit sets from the environment (in a Turkish one, 'I' does not lower to 'i').
bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
  // The length test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() &&
         platform::text::iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

// The type follows the name the page asked for, not the file that answered it, so a fallback to
// the document still answers a style sheet request as a style sheet. Fonts are not listed: they
// load whatever type they are served with.
std::string content_type_for(std::string_view path) {
  struct Known {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Known, 9> known{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  }};
  // Only the last segment counts: "a.css/readme" gives "readme", which has no known extension and
  // so is taken for a page.
  auto name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  for (const auto& k : known) {
    if (ends_with_ascii_nocase(name, k.extension)) return std::string(k.type);
  }
  return "text/html";
}

// The request's path below the page origin, decoded, without its leading "/"; "index.html" for
// the origin itself.
std::string request_path(std::string_view uri, std::string_view origin) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  std::string_view path;
  if (uri.starts_with(origin)) {
    path = uri.substr(origin.size());
    // "dira://localhostile/x" is another host, not a path below this origin.
    if (!path.empty() && path.front() != '/') path = {};
  }
  if (path.ends_with('/')) path.remove_suffix(1);
  auto decoded = platform::text::decode_lossy(platform::percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at ";" into directives and at white space into words, the first being the name. Empty
// parts, as in "a;;b", are dropped, and a repeated directive is kept as a separate entry.
std::vector<Directive> parse_policy(std::string_view csp) {
  std::vector<Directive> out;
  while (!csp.empty()) {
    auto end = csp.find(';');
    auto part = csp.substr(0, end);
    csp = end == std::string_view::npos ? std::string_view{} : csp.substr(end + 1);
    Directive d;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i]))) ++i;
      auto start = i;
      while (i < part.size() && !std::isspace(static_cast<unsigned char>(part[i]))) ++i;
      if (i == start) break;
      auto token = std::string(part.substr(start, i - start));
      if (d.name.empty()) {
        d.name = std::move(token);
      } else {
        d.sources.push_back(std::move(token));
      }
    }
    if (!d.name.empty()) out.push_back(std::move(d));
  }
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  return platform::text::iequals_ascii(a, b);
}

// Adds sources to the first directive of that name, creating it if needed. Without sources the
// policy stays as it is: a new, empty script-src would take the place of default-src for scripts.
void add_sources(std::vector<Directive>& policy, std::string_view name,
                 const std::vector<std::string>& sources) {
  if (sources.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(),
                         [&](const Directive& d) { return same_name(d.name, name); });
  if (it == policy.end()) {
    policy.push_back(Directive{std::string(name), {}});
    // push_back may move the elements, so the iterator has to be taken anew.
    it = std::prev(policy.end());
  }
  auto& list = it->sources;
  if (std::find(list.begin(), list.end(), "'self'") == list.end()) {
    list.insert(list.begin(), "'self'");
  }
  for (const auto& s : sources) {
    // Sources are compared byte for byte, unlike directive names, because the case of a hash
    // matters.
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
  }
}

}  // namespace

// Expects a path without its leading "/", as request_path returns it.
std::string asset_key(std::string_view path) {
  return "/" + std::string(path);
}

// Rebuilds the policy with uniform spacing. The policy "script-src a.com;style-src b.com" with one
// script source 'H' becomes "script-src 'self' a.com 'H'; style-src b.com"; the styles stay
// untouched because no style hash was given.
std::string merge_policy(std::string_view csp, const std::vector<PolicyHash>& hashes) {
  auto policy = parse_policy(csp);
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
  for (const auto& h : hashes) {
    (h.kind == PolicyHash::Kind::Script ? scripts : styles).push_back(h.source);
  }
  add_sources(policy, "script-src", scripts);
  add_sources(policy, "style-src", styles);

  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

AssetResponse serve_asset(const AssetProvider& assets, std::string_view uri,
                          std::string_view origin, std::string_view csp) {
  AssetResponse response;
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));

  auto path = request_path(uri, origin);
  auto key = asset_key(path);
  // From exact to general: "docs/intro" tries "/docs/intro", "/docs/intro.html",
  // "/docs/intro/index.html" and then the main document, which lets the page handle routes that
  // have no file. The order matters, as the first hit ends the search.
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html",
                                              "/index.html"};
  for (const auto& candidate : candidates) {
    auto body = assets.get(candidate);
    if (!body) continue;
    if (candidate.ends_with(".html")) {
      // The hashes are looked up by the key that answered, not by the requested path, since they
      // must match the document actually sent.
      response.headers.emplace_back("Content-Security-Policy",
                                    merge_policy(csp, assets.policy_hashes(candidate)));
    }
    response.status = 200;
    response.content_type = content_type_for(path);
    response.body = std::move(*body);
    return response;
  }

  // Reached only when even "/index.html" has no body.
  response.status = 500;
  response.content_type = "text/plain";
  auto text = fmt::format("asset not found: {}", path);
  response.body.assign(text.begin(), text.end());
  return response;
}

}  // namespace dira::shell
