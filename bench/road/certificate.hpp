// A throwaway TLS identity for the road benchmark's file server, and the means to make this
// process and its children trust it as one of the system's roots, without touching the system.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace dira::bench {

// A self-signed certificate for 127.0.0.1 (its own authority) and its key, as PEM files.
std::expected<void, std::string> make_certificate(const std::filesystem::path& certificate,
                                                  const std::filesystem::path& key);

// From here on, in a private mount namespace, the system's CA bundle (the one libcurl reads) is a
// copy of it with `certificate` added: for this process and the processes it starts, and nobody
// else. A user namespace is made first when the process is not root. The process must still have
// a single thread, which a mount namespace of its own requires.
std::expected<void, std::string> trust_privately(const std::filesystem::path& certificate,
                                                 const std::filesystem::path& folder);

}  // namespace dira::bench
