/*
 * Signs a certificate with OpenSSL, then bind-mounts a CA bundle that includes it over the one
 * libcurl reads. make_certificate has to run first, because trust_privately reads the PEM file it
 * wrote. Both pass failures up as text and stop at the first failed step they check, so files
 * already written stay in place.
 */
#include "bench/road/certificate.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "bench/kit/measure.hpp"
#include "platform/io/write_all.hpp"

namespace dira::bench {

namespace {

namespace fs = std::filesystem;

// The free function is part of the type: integral_constant converts to the function pointer, so
// unique_ptr can call it as a deleter without storing one.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

// `write` gets the open file and must return 1 on success, as OpenSSL's PEM_write functions do.
std::expected<void, std::string> write_pem(const fs::path& path, auto write) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return std::unexpected(os_error(fmt::format("create {}", path.string())));
  const bool written = write(file) == 1;
  std::fclose(file);
  if (!written) return std::unexpected(fmt::format("write {}", path.string()));
  return {};
}

// Serves both ordinary files and the /proc files below. The error number comes from write_all's
// result, so the close in between cannot change what is reported.
std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error(fmt::format("create {}", path.string())));
  const int err = platform::write_all(fd, text);
  ::close(fd);
  if (err != 0) return std::unexpected(os_error(fmt::format("write {}", path.string()), err));
  return {};
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The CA bundle libcurl reads when a transfer names none.
std::string curl_ca_bundle() {
  CURL* easy = curl_easy_init();
  char* path = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &path);
  // Copied before the cleanup, since libcurl owns the string. A null path becomes an empty one,
  // which trust_privately turns into an error.
  std::string bundle = path != nullptr ? path : "";
  curl_easy_cleanup(easy);
  return bundle;
}

}  // namespace

std::expected<void, std::string> make_certificate(const fs::path& certificate,
                                                  const fs::path& key) {
  Owned<EVP_PKEY, EVP_PKEY_free> pkey(EVP_EC_gen("P-256"));
  Owned<X509, X509_free> x509(X509_new());
  if (!pkey || !x509) return std::unexpected("could not make a key");
  X509* x = x509.get();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until 24 hours ahead, which leaves room for a clock that runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, pkey.get());
  // This points into the certificate, which keeps ownership, so it is not freed here.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tillerform Dira bench"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is both issuer and subject. The "hash" extension below digests the subject's
  // public key, so the key has to be set before this loop runs.
  X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
  // CA:TRUE lets the certificate act as its own root. Clients that connect by address match it
  // against the IP entry, not the common name.
  const std::array<std::pair<int, const char*>, 4> extensions{{
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,keyCertSign,digitalSignature"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, "IP:127.0.0.1"},
  }};
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return std::unexpected("could not make the certificate");
    // X509_add_ext appends a copy, so the original is freed on each pass.
    X509_add_ext(x, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers all the fields set above. The result is the
  // signature's size, or 0 on failure.
  if (X509_sign(x, pkey.get(), EVP_sha256()) == 0) {
    return std::unexpected("could not sign the certificate");
  }
  if (auto written = write_pem(certificate, [&](std::FILE* f) { return PEM_write_X509(f, x); });
      !written) {
    return written;
  }
  // With no cipher given the key is written unencrypted, so loading it takes no passphrase.
  return write_pem(key, [&](std::FILE* f) {
    return PEM_write_PrivateKey(f, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::expected<void, std::string> trust_privately(const fs::path& certificate,
                                                 const fs::path& folder) {
  const std::string bundle = curl_ca_bundle();
  if (bundle.empty()) return std::unexpected("libcurl names no CA bundle of the system");
  const fs::path copy = folder / "ca-bundle.pem";
  // The copy is built before the mount, while the path still shows the system's bundle. The
  // newline keeps the last certificate's end marker and the next begin marker on separate lines.
  if (auto written = write_text(copy, read_text(bundle) + "\n" + read_text(certificate));
      !written) {
    return written;
  }
  // Read before unshare: inside a new user namespace without a mapping, these calls would return
  // the overflow ids.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // Mounting needs a privilege that an ordinary user gains only inside a user namespace of its
  // own.
  if (::unshare(CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) {
    return std::unexpected(os_error("a mount namespace of our own"));
  }
  if (uid != 0) {
    // Root inside the new user namespace is this user outside it.
    (void)write_text("/proc/self/setgroups", "deny");
    // The fields are inside id, outside id and count: user 1000 writes "0 1000 1".
    if (auto mapped = write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid)); !mapped) {
      return mapped;
    }
    // The kernel takes this map from an unprivileged process only once setgroups is denied, hence
    // the order.
    if (auto mapped = write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid)); !mapped) {
      return mapped;
    }
  }
  // Private first, so that the bind below never reaches the system's own mount table.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::unexpected(os_error("make the mounts private"));
  }
  // The bundle's path stays the same, so libcurl needs no option to find the copy, and child
  // processes inherit the mount.
  if (::mount(copy.c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::unexpected(os_error(fmt::format("put the copy over {}", bundle)));
  }
  return {};
}

}  // namespace dira::bench
