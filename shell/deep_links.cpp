// Links of the program's own URL schemes: the handler entry that routes them to the program, and
// the links that reach it as launch arguments.
#include <glib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/process/process.hpp"
#include "platform/url/url.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/glib_util.hpp"
#include "shell/services.hpp"

namespace dira::shell {
namespace {

constexpr char kGroup[] = "Desktop Entry";

struct KeyFileDeleter {
  void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

using detail::take_message;

std::string new_entry(const std::string& name, const std::string& exec,
                      const std::vector<std::string>& mime_types) {
  std::string mime;
  for (const auto& type : mime_types) {
    if (!mime.empty()) mime += ';';
    mime += type;
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "MimeType={}\n"
      "NoDisplay=true\n",
      desktop_entry::escape_value(name), desktop_entry::escape_value(exec), mime);
}

// Keeps whatever else the user or a desktop put into the entry, and only brings the launch
// command and the scheme types up to date.
std::expected<void, std::string> update_entry(const std::filesystem::path& file,
                                              const std::string& exec,
                                              const std::vector<std::string>& mime_types) {
  KeyFilePtr keys(g_key_file_new());
  GError* error = nullptr;
  if (!g_key_file_load_from_file(
          keys.get(), file.c_str(),
          static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
          &error)) {
    return std::unexpected(fmt::format("couldn't read {}: {}", file.string(), take_message(error)));
  }

  std::vector<std::string> types;
  gsize count = 0;
  if (gchar** list = g_key_file_get_string_list(keys.get(), kGroup, "MimeType", &count, nullptr)) {
    for (gsize i = 0; i < count; ++i) types.emplace_back(list[i]);
    g_strfreev(list);
  }
  bool types_changed = false;
  for (const auto& type : mime_types) {
    if (std::find(types.begin(), types.end(), type) == types.end()) {
      types.push_back(type);
      types_changed = true;
    }
  }
  if (types_changed) {
    std::vector<const gchar*> values;
    for (const auto& type : types) values.push_back(type.c_str());
    g_key_file_set_string_list(keys.get(), kGroup, "MimeType", values.data(), values.size());
  }

  gchar* current = g_key_file_get_string(keys.get(), kGroup, "Exec", nullptr);
  bool exec_differs = current == nullptr || exec != current;
  g_free(current);
  if (exec_differs) g_key_file_set_string(keys.get(), kGroup, "Exec", exec.c_str());

  gsize size = 0;
  std::unique_ptr<gchar, decltype(&g_free)> data(g_key_file_to_data(keys.get(), &size, nullptr),
                                                 &g_free);
  return desktop_entry::write_file(file, std::string_view(data.get(), size));
}

class SchemeLinks final : public DeepLinks {
 public:
  SchemeLinks(std::vector<std::string> schemes, PackageInfo package,
              std::optional<std::filesystem::path> appimage,
              std::function<void(const Json& urls)> publish)
      : schemes_(std::move(schemes)),
        package_(std::move(package)),
        appimage_(std::move(appimage)),
        publish_(std::move(publish)) {}

  std::expected<void, std::string> register_all() override {
    if (schemes_.empty()) return {};
    auto executable = desktop_entry::running_executable();
    if (!executable) return std::unexpected(executable.error());
    auto data = desktop_entry::base_folder("XDG_DATA_HOME", ".local/share");
    if (!data) return std::unexpected(data.error());

    const std::filesystem::path program = appimage_ ? *appimage_ : *executable;
    const std::string file_name = executable->filename().string() + "-handler.desktop";
    const std::filesystem::path folder = *data / "applications";
    const std::filesystem::path file = folder / file_name;
    // Quoted only when the path needs it: `xdg-mime query default` takes the Exec value's first
    // word as the program, quotes and all, and passes over an entry whose program it cannot
    // find. A path that does need quotes still works everywhere else.
    const std::string exec = desktop_entry::exec_argument(program.string()) + " %u";
    std::vector<std::string> mime_types;
    for (const auto& scheme : schemes_) mime_types.push_back("x-scheme-handler/" + scheme);

    if (auto made = desktop_entry::create_folder(folder); !made) return made;
    std::error_code ec;
    bool exists = std::filesystem::exists(file, ec);
    if (ec)
      return std::unexpected(fmt::format("couldn't look at {}: {}", file.string(), ec.message()));
    auto written =
        exists ? update_entry(file, exec, mime_types)
               : desktop_entry::write_file(file, new_entry(package_.name, exec, mime_types));
    if (!written) return written;

    platform::process::Command command("xdg-mime");
    command.arg("default").arg(file_name);
    for (const auto& type : mime_types) command.arg(type);
    auto output = command.output();
    if (!output) return std::unexpected("couldn't run xdg-mime: " + output.error());
    if (!output->status.success()) {
      std::string detail = output->err;
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
      return std::unexpected(fmt::format("xdg-mime ended with {}{}{}", output->status.text(),
                                         detail.empty() ? "" : ": ", detail));
    }
    return {};
  }

  std::optional<std::vector<std::string>> current() override {
    std::lock_guard lock(mutex_);
    if (!current_) return std::nullopt;
    return std::vector<std::string>{*current_};
  }

  void handle_argv(const std::vector<std::string>& argv) override {
    auto link = link_of(argv);
    if (!link) return;
    {
      std::lock_guard lock(mutex_);
      current_ = *link;
    }
    if (publish_) publish_(Json::array({*link}));
  }

  // The launch that started the program counts as the first link received.
  void take_start(const std::vector<std::string>& argv) {
    auto link = link_of(argv);
    std::lock_guard lock(mutex_);
    current_ = std::move(link);
  }

 private:
  // A desktop starts a scheme handler with exactly the program and the link; a launch with any
  // other arguments is not a link launch, even when one of them looks like a link.
  std::optional<std::string> link_of(const std::vector<std::string>& argv) const {
    if (argv.size() != 2) return std::nullopt;
    auto url = platform::Url::parse(argv[1]);
    if (!url) return std::nullopt;
    if (std::find(schemes_.begin(), schemes_.end(), url->scheme()) == schemes_.end()) {
      return std::nullopt;
    }
    return url->text();
  }

  std::vector<std::string> schemes_;
  PackageInfo package_;
  std::optional<std::filesystem::path> appimage_;
  std::function<void(const Json& urls)> publish_;
  std::mutex mutex_;
  std::optional<std::string> current_;
};

}  // namespace

std::shared_ptr<DeepLinks> make_deep_links(std::vector<std::string> schemes, PackageInfo package,
                                           std::optional<std::filesystem::path> appimage,
                                           std::vector<std::string> argv,
                                           std::function<void(const Json& urls)> publish) {
  auto links = std::make_shared<SchemeLinks>(std::move(schemes), std::move(package),
                                             std::move(appimage), std::move(publish));
  links->take_start(argv);
  return links;
}

}  // namespace dira::shell
