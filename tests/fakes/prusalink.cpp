/*
 * Serves a pretend printer's HTTP interface to tests: status, version, storage, uploads and
 * cancels, guarded by an API key, Digest authentication, both or neither. The constructor
 * registers the routes, whose handlers pass a request through `authorize` before answering it.
 * Uploads are split in two, since their credentials are normally checked from the head, before the
 * body. Tests steer the printer through the setters while handlers read and change the same state,
 * so both sides take `mutex_` for state, job, files and nonces. `authorize` takes that lock
 * itself, so it must be called without it.
 */
#include "tests/fakes/prusalink.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace dira::fakes {

namespace {

// The cast to unsigned char matters: `std::tolower` is undefined for negative values, which a
// plain char above 127 may have.
std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string hex(const unsigned char* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

// H() of the Digest algorithm named by its base ("md5", "sha-256", "sha-512-256").
std::optional<std::string> hash(const std::string& base, std::string_view bytes) {
  // An unknown base gives nullopt, which `check_digest` turns into a refusal.
  const EVP_MD* md = base == "md5"           ? EVP_md5()
                     : base == "sha-256"     ? EVP_sha256()
                     : base == "sha-512-256" ? EVP_sha512_256()
                                             : nullptr;
  if (md == nullptr) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, md, nullptr) != 1) {
    return std::nullopt;
  }
  return hex(out.data(), size);
}

// The parameters of an "Authorization: Digest ..." value, names lower-cased; nothing when the
// value is not a Digest answer.
std::optional<std::map<std::string, std::string>> digest_params(const std::string& header) {
  // The scheme name is matched in any case, and the space after it is part of the seven characters
  // compared.
  if (header.size() < 7 || lowered(header.substr(0, 7)) != "digest ") return std::nullopt;
  std::map<std::string, std::string> params;
  std::size_t i = 7;
  // Example: `Digest username="a\"b", qop=auth` gives username `a"b` and qop `auth`. Each round
  // moves past an equals sign, so the loop ends on malformed input too.
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
    const std::size_t eq = header.find('=', i);
    // Trailing text without an equals sign is dropped; the parameters read so far are kept.
    if (eq == std::string::npos) break;
    std::string name = lowered(header.substr(i, eq - i));
    i = eq + 1;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        // A backslash stands for the character after it, so an escaped quote does not end the
        // value.
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i];
      }
      ++i;
    } else {
      while (i < header.size() && header[i] != ',') value += header[i++];
    }
    // A repeated parameter makes the whole header invalid, as there would be no telling which
    // value the client meant.
    if (params.contains(name)) return std::nullopt;
    params.emplace(std::move(name), std::move(value));
  }
  return params;
}

// An "auth-int" answer hashes the body, which the head alone cannot show.
bool answers_with_body(const CapturedRequest& request) {
  const auto header = request.header("Authorization");
  return header && lowered(*header).find("qop=auth-int") != std::string::npos;
}

}  // namespace

// Replaces whatever storages the caller listed with a single "local" one and turns the media type
// check on; the other options pass through unchanged.
PrusaDiraOptions standalone_prusadira(PrusaDiraOptions options) {
  options.storages = {PrusaDiraStorage{.name = "local", .type = "LOCAL"}};
  options.checks_media_type = true;
  return options;
}

// The handlers capture `this`, so they work on this very object and must not outlive it.
FakePrusaDira::FakePrusaDira(PrusaDiraOptions options) : options_(std::move(options)) {
  server_.on("GET", "/api/v1/status", [this](const CapturedRequest& request, auto& res) {
    if (authorize(request, res)) answer_status(res);
  });
  server_.on("GET", "/api/version", [this](const CapturedRequest& request, auto& res) {
    if (!authorize(request, res)) return;
    res.status = 200;
    res.set_content(R"({"api":"2.0.0","server":"2.1.2","text":"PrusaLink","hostname":"prusa-mk4"})",
                    "application/json");
  });
  server_.on("GET", "/api/v1/storage", [this](const CapturedRequest& request, auto& res) {
    if (authorize(request, res)) answer_storage(res);
  });
  // The second group takes slashes too: `/api/v1/files/local/a/b.gcode` gives storage `local` and
  // name `a/b.gcode`.
  server_.on(
      "PUT", "/api/v1/files/([^/]+)/(.+)",
      [this](const CapturedRequest& request, auto& res) {
        // Only an auth-int answer is checked here, because it needs the body. Any other was
        // already checked in `refuse_upload_early`, and checking it twice would fail: its nonce
        // count would be found used.
        if (answers_with_body(request) && !authorize(request, res)) return;
        if (!has_storage(request.matches.at(1))) {
          res.status = 404;
          res.set_content("Location not found, use local.", "text/plain");
          return;
        }
        answer_upload(request, res);
      },
      options_.keep_uploads ? BodyCapture::kKeep : BodyCapture::kCount,
      [this](const CapturedRequest& request, auto& res) { refuse_upload_early(request, res); });
  server_.on("DELETE", "/api/v1/job/([0-9]+)", [this](const CapturedRequest& request, auto& res) {
    if (authorize(request, res)) answer_cancel(request, res);
  });
}

void FakePrusaDira::set_state(std::string state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
  // Only "IDLE" forgets the job. In other states, such as "FINISHED", the status goes on reporting
  // it.
  if (state_ == "IDLE") job_id_.reset();
}

std::string FakePrusaDira::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void FakePrusaDira::start_print(std::uint64_t id, double progress, std::uint64_t time_remaining) {
  std::lock_guard lock(mutex_);
  state_ = "PRINTING";
  job_id_ = id;
  progress_ = progress;
  time_remaining_ = time_remaining;
}

std::optional<std::uint64_t> FakePrusaDira::current_job() const {
  std::lock_guard lock(mutex_);
  return job_id_;
}

void FakePrusaDira::refuse_prints(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_prints_ = refuse;
}

// A given body replaces the status answer entirely, whatever the printer's state; nullopt brings
// back the answer built from that state.
void FakePrusaDira::set_status(std::optional<nlohmann::json> body) {
  std::lock_guard lock(mutex_);
  status_override_ = std::move(body);
}

std::optional<PrusaDiraFile> FakePrusaDira::file(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

// Stores the file directly, replacing one of the same name, with none of the checks an upload goes
// through.
void FakePrusaDira::put_file(const std::string& name, PrusaDiraFile file) {
  std::lock_guard lock(mutex_);
  files_[name] = std::move(file);
}

void FakePrusaDira::expire_nonces() {
  std::lock_guard lock(mutex_);
  // Nonces are marked rather than erased: a marked one is answered with `stale=true`, while an
  // unknown one is plainly refused.
  for (auto& [text, nonce] : nonces_) nonce.expired = true;
}

// Judges an upload by its head and leaves `res` untouched when nothing is wrong. An auth-int
// answer is left to the PUT handler, which has the body to hash.
void FakePrusaDira::refuse_upload_early(const CapturedRequest& request, httplib::Response& res) {
  if (answers_with_body(request)) return;
  if (!authorize(request, res)) return;
  if (!has_storage(request.matches.at(1))) {
    res.status = 404;
    res.set_content("Location not found, use local.", "text/plain");
  }
}

// A storage that is configured but not available counts as missing, so uploads to it get 404.
bool FakePrusaDira::has_storage(const std::string& name) const {
  return std::ranges::any_of(options_.storages, [&](const PrusaDiraStorage& storage) {
    return storage.name == name && storage.available;
  });
}

// Returns true when the request may go on; otherwise `res` already holds the 401 and the caller
// must just return. With neither a key nor a password configured, everything is let in.
bool FakePrusaDira::authorize(const CapturedRequest& request, httplib::Response& res) {
  const bool digest = options_.password.has_value();
  if (!options_.api_key && !digest) return true;
  // The first test is needed: without a configured key, a request lacking the header would compare
  // equal, both sides being empty.
  if (options_.api_key && request.header("X-Api-Key") == options_.api_key) return true;
  Access access = Access::kRefused;
  if (const auto header = request.header("Authorization"); header && digest) {
    access = check_digest(request, *header);
  }
  if (access == Access::kGranted) return true;
  res.status = 401;
  // The challenge goes out only when a password is set; with just an API key, the 401 carries no
  // `WWW-Authenticate`.
  if (digest) challenge(res, access == Access::kStale);
  res.set_content("Unauthorized", "text/plain");
  return false;
}

// Checks the parameters first, then the nonce, and last the response hash, recomputed from the
// configured password. `authorize` calls this only when a password is set, which the dereference
// below relies on. The nonce count is used up even if the hash then turns out wrong.
FakePrusaDira::Access FakePrusaDira::check_digest(const CapturedRequest& request,
                                                  const std::string& header) {
  const auto params = digest_params(header);
  if (!params) return Access::kRefused;
  const auto get = [&](const std::string& name) -> std::optional<std::string> {
    const auto it = params->find(name);
    if (it == params->end()) return std::nullopt;
    return it->second;
  };
  const auto algorithm = get("algorithm");
  const auto qop = get("qop");
  const auto nc = get("nc");
  const auto cnonce = get("cnonce");
  const auto nonce_text = get("nonce");
  const auto response = get("response");
  // httplib hands header values over percent-decoded, so the uri may read either way here; the
  // hash below is taken over the target as sent, which is what the client must have hashed.
  const auto uri = get("uri");
  // A missing parameter reads as nullopt, which never equals the configured string, so absence is
  // refused like a wrong value.
  if (get("username") != options_.username || get("realm") != options_.realm ||
      (uri != request.target && uri != request.path) || !nonce_text || !response) {
    return Access::kRefused;
  }
  if (!options_.opaque.empty() && get("opaque") != options_.opaque) return Access::kRefused;
  // With no algorithm configured the challenge names none, and Digest then means MD5; the same
  // default is applied to a client that leaves it out.
  const std::string offered = lowered(options_.algorithm.empty() ? "MD5" : options_.algorithm);
  if (lowered(algorithm.value_or("MD5")) != offered) return Access::kRefused;
  // Example: "SHA-256-sess" is lowered to "sha-256-sess", which sets `session` and leaves the base
  // "sha-256".
  const bool session = offered.ends_with("-sess");
  const std::string base = session ? offered.substr(0, offered.size() - 5) : offered;

  // Without an offered qop only the older, shorter form is accepted. Session algorithms are
  // refused as well, since they need a cnonce, which that form lacks.
  if (options_.qop.empty()) {
    if (qop || nc || cnonce || session) return Access::kRefused;
  } else {
    const auto offers = [&](const std::string& wanted) {
      std::string list = lowered(options_.qop);
      std::erase(list, ' ');
      // The commas at both ends make whole entries match: "auth" is not found in ",auth-int,",
      // though it is a prefix of that entry.
      return ("," + list + ",").find("," + wanted + ",") != std::string::npos;
    };
    if (!qop || (*qop != "auth" && *qop != "auth-int") || !offers(*qop) || !nc || !cnonce) {
      return Access::kRefused;
    }
  }

  {
    // Lookup, expiry check and count must happen under one lock, or two requests with the same
    // count could both pass. The hashing below needs no shared state and runs after the lock is
    // released.
    std::lock_guard lock(mutex_);
    const auto known = nonces_.find(*nonce_text);
    if (known == nonces_.end()) return Access::kRefused;
    Nonce& nonce = known->second;
    if (nonce.expired ||
        std::chrono::steady_clock::now() - nonce.issued > options_.nonce_lifetime) {
      return Access::kStale;
    }
    // A nonce count may come out of order but never twice: that would be a replay.
    if (nc && !nonce.counts.insert(*nc).second) return Access::kRefused;
  }

  auto ha1 = hash(base, options_.username + ":" + options_.realm + ":" + *options_.password);
  // A session algorithm hashes the first result again with the nonce and cnonce. The cnonce is
  // present here, as every path without one was refused above for sessions.
  if (ha1 && session) ha1 = hash(base, *ha1 + ":" + *nonce_text + ":" + *cnonce);
  std::string a2 = request.method + ":" + request.target;
  if (qop == "auth-int") {
    std::optional<std::string> body;
    // Equal sizes mean the whole body was kept and can be hashed with any base. If it was only
    // counted, the SHA-256 taken during capture is all there is, so other algorithms are refused.
    if (request.body.size() == request.body_size) {
      body = hash(base, request.body);
    } else if (base == "sha-256") {
      body = request.body_sha256;
    }
    if (!body) return Access::kRefused;
    a2 += ":" + *body;
  }
  const auto ha2 = hash(base, a2);
  if (!ha1 || !ha2) return Access::kRefused;
  // `nc` and `cnonce` can be dereferenced because a qop was accepted only together with both.
  const auto expected = qop ? hash(base, *ha1 + ":" + *nonce_text + ":" + *nc + ":" + *cnonce +
                                             ":" + *qop + ":" + *ha2)
                            : hash(base, *ha1 + ":" + *nonce_text + ":" + *ha2);
  // A hash that failed is nullopt and cannot equal `response`, which was checked to be present, so
  // failure refuses.
  return expected == response ? Access::kGranted : Access::kRefused;
}

// Each challenge issues a new nonce, and `new_nonce` locks `mutex_`, so the caller must not hold
// it.
void FakePrusaDira::challenge(httplib::Response& res, bool stale) {
  std::string value = fmt::format(R"(Digest realm="{}", nonce="{}")", options_.realm, new_nonce());
  if (!options_.qop.empty()) value += fmt::format(R"(, qop="{}")", options_.qop);
  if (!options_.algorithm.empty()) value += ", algorithm=" + options_.algorithm;
  if (!options_.opaque.empty()) value += fmt::format(R"(, opaque="{}")", options_.opaque);
  if (stale) value += ", stale=true";
  res.set_header("WWW-Authenticate", value);
}

std::string FakePrusaDira::new_nonce() {
  // 16 random bytes become 32 hex characters.
  std::array<unsigned char, 16> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  std::string text = hex(bytes.data(), bytes.size());
  std::lock_guard lock(mutex_);
  nonces_[text] = Nonce{.issued = std::chrono::steady_clock::now()};
  return text;
}

// Reads shared state without locking, so the caller holds `mutex_`. A state alone is not enough:
// after `set_state("PRINTING")` with no job, this is false and a cancel gets 409.
bool FakePrusaDira::printing() const {
  return job_id_ && (state_ == "PRINTING" || state_ == "PAUSED" || state_ == "ATTENTION");
}

// The caller holds `mutex_`. A state named neither here nor in `printing`, such as "BUSY", is not
// printing yet still refuses a new print.
bool FakePrusaDira::ready_to_print() const {
  return !printing() && (state_ == "IDLE" || state_ == "FINISHED" || state_ == "STOPPED");
}

void FakePrusaDira::answer_status(httplib::Response& res) const {
  std::lock_guard lock(mutex_);
  nlohmann::json body;
  if (status_override_) {
    body = *status_override_;
  } else {
    const std::string first = options_.storages.empty() ? "usb" : options_.storages[0].name;
    body = {{"storage", {{"path", "/" + first + "/"}, {"name", first}, {"read_only", false}}},
            {"printer",
             {{"state", state_}, {"temp_nozzle", 215.0}, {"temp_bed", 60.0}, {"speed", 100}}}};
    // A finished or stopped job is still reported, but without its remaining time.
    if (job_id_) {
      body["job"] = {{"id", *job_id_}, {"progress", progress_}};
      if (printing()) body["job"]["time_remaining"] = time_remaining_;
    }
  }
  res.status = 200;
  res.set_content(body.dump(), "application/json");
}

void FakePrusaDira::answer_storage(httplib::Response& res) const {
  // No lock is taken, as only the options are read.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& storage : options_.storages) {
    list.push_back({{"type", storage.type},
                    {"path", "/" + storage.name},
                    {"name", storage.type == "LOCAL" ? "PrusaLink gcodes" : storage.name},
                    {"read_only", storage.read_only},
                    {"available", storage.available},
                    {"free_space", 8'000'000'000},
                    {"total_space", 16'000'000'000}});
  }
  res.status = 200;
  res.set_content(nlohmann::json{{"storage_list", list}}.dump(), "application/json");
}

void FakePrusaDira::answer_upload(const CapturedRequest& request, httplib::Response& res) {
  // Printers want the size up front to know whether the file fits.
  if (!request.header("Content-Length")) {
    res.status = 411;
    res.set_content("Length Required", "text/plain");
    return;
  }
  const std::string storage = request.matches.at(1);
  const std::string name = request.matches.at(2);
  // The type of a G-code file is taken from the media type before the file exists, and
  // anything else ends in a server error.
  if (options_.checks_media_type && lowered(name).ends_with(".gcode") &&
      request.header("Content-Type") != "text/x.gcode") {
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain");
    return;
  }
  // Held from the check for an existing file to the end, so two uploads of one name cannot both
  // find it free.
  std::lock_guard lock(mutex_);
  // Files are keyed by name alone, so the same name on another storage counts as existing too.
  // "?1" is the structured header form of true.
  if (files_.contains(name) && request.header("Overwrite") != "?1") {
    res.status = 409;
    res.set_content("File already exists", "text/plain");
    return;
  }
  files_[name] = PrusaDiraFile{.size = request.body_size,
                               .sha256 = request.body_sha256,
                               .content = request.body,
                               .storage = storage};
  if (request.header("Print-After-Upload") == "?1") {
    // The file is already stored at this point and stays so. Repeating the upload without
    // `Overwrite` then gets 409 for the existing file instead.
    if (refuse_prints_ || !ready_to_print()) {
      res.status = 409;
      res.set_content("Printer is not ready to print", "text/plain");
      return;
    }
    state_ = "PRINTING";
    job_id_ = next_job_id_++;
    progress_ = 0;
    time_remaining_ = 3600;
  }
  res.status = 201;
}

void FakePrusaDira::answer_cancel(const CapturedRequest& request, httplib::Response& res) {
  const std::string& digits = request.matches.at(1);
  std::uint64_t id = 0;
  // The route admits only digits, but a number beyond 64 bits still fails to parse and ends in the
  // 404 below.
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  std::lock_guard lock(mutex_);
  // Must come first: `printing()` guarantees that `job_id_` holds a value before the next branch
  // dereferences it.
  if (!printing()) {
    res.status = 409;
    res.set_content("Nothing is printing", "text/plain");
  } else if (parsed.ec != std::errc() || id != *job_id_) {
    res.status = 404;
    res.set_content("Not Found", "text/plain");
  } else {
    // The job id is kept, so the status still shows the job, while a second cancel of it gets 409
    // because nothing is printing any more.
    state_ = "STOPPED";
    res.status = 204;
  }
}

}  // namespace dira::fakes
