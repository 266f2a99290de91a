/*
 * Turns program arguments and text into the syntax of a desktop entry and puts the finished file
 * on disk. Quoting and escaping are two separate layers: `exec_line` quotes for the Exec key, and
 * `escape_value` then escapes the result as a string of the file. The argument a$b thus becomes
 * "a\$b" after the first and "a\\$b" after the second, so the order matters. The functions share
 * no state, and those that can fail hand back a readable message instead of throwing one of their
 * own.
 */
#include "shell/desktop_entry.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/io/fd.hpp"
#include "platform/io/folders.hpp"
#include "platform/io/home.hpp"
#include "platform/io/write_all.hpp"

namespace dira::shell::desktop_entry {
namespace {

constexpr std::string_view kNoHome = "no home folder: HOME is not set and the user has none";

// '%' is absent because quotes do not protect it: 50% stays unquoted and becomes 50%%.
bool is_reserved(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '"':
    case '\'':
    case '\\':
    case '>':
    case '<':
    case '~':
    case '|':
    case '&':
    case ';':
    case '$':
    case '*':
    case '?':
    case '#':
    case '(':
    case ')':
    case '`':
      return true;
    default:
      return false;
  }
}

std::string quote(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    // Inside double quotes only these four still need a backslash; the other reserved characters
    // are covered by the quotes.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string exec_argument(std::string_view argument) {
  bool needs_quotes = argument.empty();
  for (char c : argument) needs_quotes = needs_quotes || is_reserved(c);
  if (needs_quotes) return quote(argument);
  std::string out;
  for (char c : argument) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string exec_line(std::span<const std::string> arguments) {
  std::string out;
  for (const auto& argument : arguments) {
    // Empty only before the first argument, since even an empty argument adds two quote
    // characters.
    if (!out.empty()) out += ' ';
    out += exec_argument(argument);
  }
  return out;
}

std::string escape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Only the first blank is at risk of trimming, so two leading blanks become "\s" and a
        // plain blank.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::expected<std::filesystem::path, std::string> base_folder(const char* variable,
                                                              const char* fallback) {
  // Without a home folder only an absolute value of the variable names the folder.
  auto folder = platform::xdg_base_folder(variable, platform::home_folder().value_or(""), fallback);
  // An empty path counts as relative too, so this catches every result that would depend on the
  // working directory.
  if (folder.is_relative()) return std::unexpected(std::string(kNoHome));
  return folder;
}

std::expected<void, std::string> create_folder(const std::filesystem::path& folder) {
  if (auto error = platform::create_private_folders(folder)) {
    return std::unexpected("couldn't create " + folder.string() + ": " + error.message());
  }
  return {};
}

std::expected<void, std::string> write_file(const std::filesystem::path& file,
                                            std::string_view contents) {
  auto failed = [&](int error) {
    return std::unexpected("couldn't write " + file.string() + ": " + std::strerror(error));
  };
  // A hidden name without the ".desktop" ending, so that no desktop takes the half-written file
  // for an entry; GLib fills in the X's and creates the file exclusively, mode 0644 less the umask.
  std::string temporary =
      (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  platform::Fd fd(g_mkstemp_full(temporary.data(), O_WRONLY | O_CLOEXEC, 0644));
  if (fd.get() < 0) return failed(errno);
  // The error number comes in by value, read before `unlink` can overwrite errno.
  auto discard = [&](int error) {
    ::unlink(temporary.c_str());
    return failed(error);
  };
  if (const int error = platform::write_all(fd.get(), contents); error != 0) return discard(error);
  // Without this, a power cut soon after the rename could leave an empty entry on file systems
  // that delay the data but not the rename.
  if (::fsync(fd.get()) != 0) return discard(errno);
  // Closed explicitly before the rename, because a late write error may surface only here and the
  // old entry must then stay.
  if (const int error = fd.close(); error != 0) return discard(error);
  // `temporary` now holds the name that g_mkstemp_full filled in; being in the same folder, it can
  // replace the old entry in one step.
  if (::rename(temporary.c_str(), file.c_str()) != 0) return discard(errno);
  return {};
}

std::expected<std::filesystem::path, std::string> running_executable() {
  std::error_code ec;
  // The kernel's link names the executable without relying on argv[0] or PATH.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("couldn't find the running program: " + ec.message());
  return path;
}

}  // namespace dira::shell::desktop_entry
