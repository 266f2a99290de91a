/*
 * Runs a real lighttpd on a loopback port, with files to serve and digest authentication on chosen
 * paths. Starting it fills a scratch folder with the content, the user file and the configuration,
 * then spawns the server and connects to its port until it answers. The folder and the child
 * process pass to the returned object, whose destructor stops the server and removes the folder; a
 * failed start removes the folder itself.
 */
#include "tests/harness/lighttpd.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace dira::harness {

namespace {

namespace fs = std::filesystem;

// The first executable match wins, so PATH goes before the two fixed folders. An empty PATH entry
// gives a relative candidate, looked up in the current folder.
std::optional<fs::path> find_lighttpd() {
  // Debian puts it in /usr/sbin, which an ordinary user's PATH may lack.
  std::vector<fs::path> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream list(path);
    for (std::string dir; std::getline(list, dir, ':');) dirs.emplace_back(dir);
  }
  dirs.emplace_back("/usr/sbin");
  dirs.emplace_back("/sbin");
  for (const auto& dir : dirs) {
    const fs::path candidate = dir / "lighttpd";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A loopback port nothing listens on right now. lighttpd binds it a moment later; a clash with
// another program in between only makes the start fail, and `start` then tries another port.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  // The address still has port 0, which makes the system choose a free port; getsockname then
  // reads back which one it was.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// A completed connect proves that something listens on the port, which `start` takes as the sign
// that the server is ready.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// lighttpd's configuration strings are double-quoted with backslash escapes.
std::string quoted(const std::string& text) {
  // For example, a"b becomes "a\"b" with its outer quotes.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Creates the parent folders, so served files may lie in subfolders, and replaces old content,
// which each new attempt needs for its configuration.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that can't be opened reads as empty, so a server that failed before writing its log still
// gives a usable message.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string configuration(const fs::path& dir, int port, const Lighttpd::Options& options) {
  std::string rules;
  for (const auto& [prefix, algorithm] : options.protected_paths) {
    // Commas go between the rules only; with no protected paths the list stays empty.
    if (!rules.empty()) rules += ",\n";
    rules += fmt::format(
        "  {} => (\"method\" => \"digest\", \"realm\" => {}, \"require\" => \"valid-user\", "
        "\"algorithm\" => {})",
        quoted(prefix), quoted(options.realm), quoted(algorithm));
  }
  return fmt::format(
      "server.document-root = {}\n"
      "server.bind = \"127.0.0.1\"\n"
      "server.port = {}\n"
      "server.errorlog = {}\n"
      "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
      "auth.backend = \"plain\"\n"
      "auth.backend.plain.userfile = {}\n"
      "auth.require = (\n{}\n)\n",
      quoted((dir / "www").string()), port, quoted((dir / "error.log").string()),
      quoted((dir / "users").string()), rules);
}

}  // namespace

// Makes up to five attempts, each with a new port and a rewritten configuration, while the folder,
// content and user file are shared by all of them.
std::expected<std::unique_ptr<Lighttpd>, std::string> Lighttpd::start(Options options) {
  const auto program = find_lighttpd();
  if (!program) return std::unexpected("lighttpd is not installed (scripts/install-deps.sh)");

  std::string dir_template = (fs::temp_directory_path() / "dira-lighttpd.XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) return std::unexpected("can't make a folder");
  const fs::path dir = dir_template;
  fs::create_directories(dir / "www");
  for (const auto& [path, content] : options.files) write_file(dir / "www" / path, content);
  // The "plain" backend named in the configuration reads lines of name:password in clear text.
  write_file(dir / "users", options.username + ":" + options.password + "\n");

  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = free_port();
    if (port <= 0) continue;
    write_file(dir / "lighttpd.conf", configuration(dir, port, options));
    // setpriv turns into lighttpd with a death signal set, so a test that crashes or is killed
    // takes its server along instead of leaving it listening.
    auto child = platform::process::Command("setpriv")
                     .arg("--pdeathsig")
                     .arg("KILL")
                     .arg(program->string())
                     .arg("-D")
                     .arg("-f")
                     .arg((dir / "lighttpd.conf").string())
                     .spawn();
    // A child that can't be spawned ends the attempts, since another port wouldn't change that.
    if (!child) {
      failure = child.error();
      break;
    }
    // Polls until it listens or exits; lighttpd is up within milliseconds.
    bool exited = false;
    // At most 1000 looks with 10 ms between them, so about ten seconds before an attempt is given
    // up.
    for (int i = 0; i < 1000 && !exited; ++i) {
      if (accepts(port))
        return std::unique_ptr<Lighttpd>(new Lighttpd(dir, port, std::move(*child)));
      const auto ended = child->try_wait();
      // An empty value means the child still runs. An error from try_wait counts as exited, so no
      // signal is sent to a process whose state is unknown.
      exited = !ended || ended->has_value();
      if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only a child still running has a process id left to signal.
    if (!exited) {
      ::kill(child->id(), SIGKILL);
      (void)child->wait();
    }
    // Read before the folder is removed below; a later failed attempt overwrites it, so the caller
    // sees the last reason.
    failure = "lighttpd did not start: " + read_file(dir / "error.log");
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return std::unexpected(failure);
}

Lighttpd::~Lighttpd() {
  // Waits after the signal so that the server is gone, and no longer writing its log, before its
  // folder is removed.
  if (child_ && child_->id() > 0) {
    ::kill(child_->id(), SIGTERM);
    (void)child_->wait();
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string Lighttpd::base_url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::string Lighttpd::log() const {
  return read_file(dir_ / "error.log");
}

}  // namespace dira::harness
