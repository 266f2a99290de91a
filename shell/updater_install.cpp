// Putting a verified package in place: an AppImage file swapped atomically, or a deb or rpm
// package handed to the system's package tool with administrator rights.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/io/fd.hpp"
#include "platform/io/write_all.hpp"
#include "platform/process/process.hpp"
#include "platform/text/utf8.hpp"
#include "shell/updater_detail.hpp"

namespace dira::shell::updater {

namespace {

std::string errno_text(int error) {
  return std::strerror(error);
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (const int error = platform::write_all(fd, text); error != 0) {
    return std::unexpected(errno_text(error));
  }
  return {};
}

}  // namespace

// The new AppImage is written beside the old one and renamed over it, so the program's file is
// at every moment either the old image or the whole new one. The running copy keeps its open
// image, so the new version starts only with the next launch.
std::expected<void, std::string> replace_appimage(const std::filesystem::path& appimage,
                                                  std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::canonical(appimage, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot find the AppImage {}: {}", appimage.string(), ec.message()));
  }
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) {
    return std::unexpected(
        fmt::format("cannot read the AppImage {}: {}", target.string(), errno_text(errno)));
  }
  std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  // Close-on-exec, so that no child another thread starts meanwhile holds the file open.
  platform::Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(
        fmt::format("cannot write beside the AppImage {}: {}", target.string(), errno_text(errno)));
  }
  auto fail = [&](std::string_view what) -> std::expected<void, std::string> {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(fmt::format("{} {}: {}", what, temp, errno_text(error)));
  };
  if (auto written = write_all(fd.get(), bytes); !written) {
    ::unlink(temp.c_str());
    return std::unexpected(
        fmt::format("cannot write the new AppImage {}: {}", temp, written.error()));
  }
  // The old image's permissions, and runnable by whoever may read it.
  mode_t mode = old.st_mode & 07777;
  if (mode & S_IRUSR) mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  if (::fchmod(fd.get(), mode) != 0) return fail("cannot make runnable");
  if (::fsync(fd.get()) != 0) return fail("cannot write the new AppImage");
  if (::close(fd.release()) != 0) return fail("cannot write the new AppImage");
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(
        fmt::format("cannot replace the AppImage {}: {}", target.string(), errno_text(error)));
  }
  // The rename is on disk only once the folder is; a failure here changes nothing already done.
  if (platform::Fd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folder.get() >= 0) {
    ::fsync(folder.get());
  }
  return {};
}

namespace {

// A private copy of a package in the temporary folder (mode 0600, created exclusively, so nobody
// can swap it before a tool reads it), removed again when the copy goes.
class PrivateCopy {
 public:
  static std::expected<PrivateCopy, std::string> write(std::string_view suffix,
                                                       std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(fmt::format("no temporary folder: {}", ec.message()));
    std::string path = (folder / fmt::format("tillerform-dira-update-XXXXXX{}", suffix)).string();
    platform::Fd fd(::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
    if (fd.get() < 0) {
      return std::unexpected(fmt::format("cannot create a temporary file: {}", errno_text(errno)));
    }
    PrivateCopy copy(path);
    if (auto written = write_all(fd.get(), bytes); !written) {
      return std::unexpected(
          fmt::format("cannot write the package to {}: {}", path, written.error()));
    }
    if (::close(fd.release()) != 0) {
      return std::unexpected(
          fmt::format("cannot write the package to {}: {}", path, errno_text(errno)));
    }
    return copy;
  }

  PrivateCopy(PrivateCopy&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateCopy& operator=(PrivateCopy&&) = delete;
  ~PrivateCopy() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  explicit PrivateCopy(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

// The system's package tool, with administrator rights asked for through polkit.
std::expected<void, std::string> install_package(std::string_view tool,
                                                 std::vector<std::string> options,
                                                 std::string_view suffix,
                                                 std::span<const std::uint8_t> bytes) {
  auto copy = PrivateCopy::write(suffix, bytes);
  if (!copy) return std::unexpected(copy.error());

  platform::process::Command command("pkexec");
  command.arg(std::string(tool));
  for (auto& option : options) command.arg(std::move(option));
  command.arg(copy->path());
  auto output = command.output();
  if (!output) return std::unexpected(fmt::format("cannot run pkexec: {}", output.error()));
  if (!output->status.success()) {
    return std::unexpected(fmt::format("pkexec {} failed with {}", tool, output->status.text()));
  }
  return {};
}

// The package's own tool reads the version out of the package's metadata: the same reading that
// the install will go by.
std::expected<std::string, std::string> package_version(PackageTool tool,
                                                        std::span<const std::uint8_t> bytes) {
  const bool deb = tool == PackageTool::Dpkg;
  auto copy = PrivateCopy::write(deb ? ".deb" : ".rpm", bytes);
  if (!copy) return std::unexpected(copy.error());
  platform::process::Command command(deb ? "dpkg-deb" : "rpm");
  if (deb) {
    command.arg("--field").arg(copy->path()).arg("Version");
  } else {
    command.arg("-qp").arg("--queryformat").arg("%{EPOCHNUM}:%{VERSION}").arg(copy->path());
  }
  auto output = command.output();
  const std::string_view name = deb ? "dpkg-deb" : "rpm";
  if (!output) return std::unexpected(fmt::format("cannot run {}: {}", name, output.error()));
  const auto version = platform::text::trim_white_space(output->out);
  if (!output->status.success() || version.empty()) {
    const auto detail = platform::text::trim_white_space(output->err);
    return std::unexpected(fmt::format("{} cannot read the package's version ({}){}{}", name,
                                       output->status.text(), detail.empty() ? "" : ": ", detail));
  }
  return std::string(version);
}

}  // namespace dira::shell::updater
