// Finding a program on the executable search path, the way a shell would resolve a bare name.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace dira::platform::process {

// The path of the first folder of this process's PATH, in PATH's order, that holds an
// executable regular file (links followed) named `name`; the path is that folder joined with the
// name, not resolved further, so a program reached through a link keeps the link's path.
//
// Only absolute folders are searched: an empty or relative entry would name a different folder
// with every change of the working folder, and a program found there could not be started
// later from anywhere else. A name that is empty or holds a "/" or a NUL byte is no bare
// program name and finds nothing, as does an unset PATH.
std::optional<std::filesystem::path> find_executable(std::string_view name);

}  // namespace dira::platform::process
