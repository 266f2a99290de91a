// A real HTTP Digest server for tests: Debian's lighttpd with mod_auth on loopback, configured in
// a throwaway folder, so that our Digest answers are checked by an implementation we did not write.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process/process.hpp"

namespace dira::harness {

class Lighttpd {
 public:
  struct Options {
    std::string realm = "Printer API";
    std::string username = "maker";
    std::string password{};
    // Path prefixes that need Digest authentication, each with the value of lighttpd's
    // "algorithm" setting ("MD5", "SHA-256", "SHA-512-256", or several joined by "|").
    std::vector<std::pair<std::string, std::string>> protected_paths{};
    // Files served as they are: the path below the document root and the content.
    std::vector<std::pair<std::string, std::string>> files{};
  };

  // Writes the configuration, starts lighttpd and waits until it accepts connections. The error
  // says why not (lighttpd missing, a bad configuration with its log).
  static std::expected<std::unique_ptr<Lighttpd>, std::string> start(Options options);
  // Stops the server and removes its folder.
  ~Lighttpd();
  Lighttpd(const Lighttpd&) = delete;
  Lighttpd& operator=(const Lighttpd&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string base_url() const;
  // What lighttpd wrote to its error log so far (it explains refused answers).
  [[nodiscard]] std::string log() const;

 private:
  Lighttpd(std::filesystem::path dir, int port, platform::process::Child child)
      : dir_(std::move(dir)), port_(port), child_(std::move(child)) {}

  std::filesystem::path dir_;
  int port_;
  std::optional<platform::process::Child> child_;
};

}  // namespace dira::harness
