// Reading the machine-info file (/etc/machine-info), where systemd keeps this computer's
// descriptive names as shell-style assignments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dira::platform::text {

// The PRETTY_HOSTNAME value of a machine-info file, or nothing when it has no usable one.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

}  // namespace dira::platform::text
