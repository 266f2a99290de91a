// Writing freedesktop desktop entries: the Exec key's argument quoting, the escapes of string
// values and the file's replacement, shared by the launch-at-login and the URL-scheme handler
// entry.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace dira::shell::desktop_entry {

// One argument of an Exec value: enclosed in double quotes when it holds a reserved character
// (or is empty, which would otherwise vanish), every '%' doubled.
std::string exec_argument(std::string_view argument);
// Arguments joined by blanks, each as `exec_argument` writes it.
std::string exec_line(std::span<const std::string> arguments);

// A string value as the file holds it: backslash, line feed, tab and carriage return escaped, and
// a leading blank written as "\s" so that readers do not trim it.
std::string escape_value(std::string_view value);

// A base folder of the user's: `variable` when it holds an absolute path, else `fallback` under
// the home folder (HOME, else the user database's entry).
std::expected<std::filesystem::path, std::string> base_folder(const char* variable,
                                                              const char* fallback);
// Makes `folder` and the folders above it that are missing, each only for the user (0700).
std::expected<void, std::string> create_folder(const std::filesystem::path& folder);
// Writes `contents` as the whole file through a temporary file beside it and one rename, so that
// a desktop reads either the old entry or the whole new one, never half of either.
std::expected<void, std::string> write_file(const std::filesystem::path& file,
                                            std::string_view contents);
// The file of the running executable.
std::expected<std::filesystem::path, std::string> running_executable();

}  // namespace dira::shell::desktop_entry
