#include "dira-core/src/store_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/io/fd.hpp"
#include "platform/io/write_all.hpp"

namespace dira::core::store_io {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  platform::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      wipe(bytes);
      return std::nullopt;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  explicit_bzero(chunk, sizeof chunk);
  return bytes;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              const std::filesystem::path& temporary,
                                              std::string_view bytes, mode_t mode) {
  platform::Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (file.get() < 0) return std::unexpected(system_text(errno));

  // A temporary file left behind earlier keeps its old permission bits, and the rename would hand
  // them on; take away any bit beyond `mode`, so a file of secrets never ends up readable by
  // others.
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(system_text(errno));
  if (S_ISREG(status.st_mode) && (status.st_mode & 07777 & ~mode) != 0) {
    if (::fchmod(file.get(), status.st_mode & mode & 07777) != 0) {
      return std::unexpected(system_text(errno));
    }
  }

  if (const int error = platform::write_all(file.get(), bytes); error != 0) {
    return std::unexpected(system_text(error));
  }
  // Without this, a power cut soon after the rename can leave an empty file under the old name on
  // file systems that delay the data but not the rename.
  if (::fsync(file.get()) != 0) return std::unexpected(system_text(errno));
  if (const int error = file.close(); error != 0) return std::unexpected(system_text(error));

  if (::rename(temporary.c_str(), path.c_str()) != 0) return std::unexpected(system_text(errno));
  return {};
}

std::string system_text(int error) {
  return std::system_category().message(error);
}

void wipe(std::string& text) noexcept {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

}  // namespace dira::core::store_io
