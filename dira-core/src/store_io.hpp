// File work shared by the settings file, the file secret store and downloads: reading a small file
// whole, replacing it through a temporary file and one rename, so readers never see half a file,
// and the system's text for an error number.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dira::core::store_io {

// The file's bytes, or nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Writes `bytes` into `temporary` (created with `mode` less the umask, or truncated when it is
// there already), then renames it onto `path`. The error is the system's text for the first step
// that failed; `path` is then untouched and `temporary` may be left behind.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              const std::filesystem::path& temporary,
                                              std::string_view bytes, mode_t mode);

// The system's text for an error number ("No space left on device").
std::string system_text(int error);

// Overwrites the characters before letting go of them, for buffers that held secrets.
void wipe(std::string& text) noexcept;

}  // namespace dira::core::store_io
