/*
 * Holds the values compiled into the program and assembles them into what the shell starts from.
 * The constants at the top take a build definition where one is given and a built-in value
 * otherwise, except the version, which has to come from the build. app_context brings it together:
 * it calls app_config, package_info and page_permissions, then adds the icons and the caller's
 * assets. These functions keep no state, so each call builds a fresh value. The label "main" ties
 * the parts together, since the window is created under it and the grants name it.
 */
#include "app/config/config.hpp"

#include <array>

#include "app/icons/icons.hpp"

namespace dira::app {

// The build names the version and may give a copy of the program another update feed, key or
// schedule (app/CMakeLists.txt, dira_add_program); the program itself keeps the values below.
const std::string_view kVersion = DIRA_VERSION;

#ifdef DIRA_UPDATE_FEED
// May be defined as an empty string, which app_config turns into an empty endpoint list.
const std::string_view kUpdateFeed = DIRA_UPDATE_FEED;
#else
const std::string_view kUpdateFeed = "https://tillerform.com/dira/latest.json";
#endif

#ifdef DIRA_UPDATE_KEY
const std::string_view kUpdatePublicKey = DIRA_UPDATE_KEY;
#else
const std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDk0RDA4RkFDMzAxQzQzNkUKUldSdVF4d3dySS9R"
    "bE5VRW9qZWl4aU1GSEczeHF0S09IMzF0K3BrZDNaZTNIWXBjNXNGaW5vOEgK";
#endif

#ifdef DIRA_FIRST_UPDATE_CHECK
// Must be a whole number of seconds: a fraction such as 0.5 does not convert to
// std::chrono::seconds and fails to compile.
const std::chrono::seconds kFirstUpdateCheck{DIRA_FIRST_UPDATE_CHECK};
#else
const std::chrono::seconds kFirstUpdateCheck{30};
#endif
#ifdef DIRA_UPDATE_CHECK_INTERVAL
const std::chrono::seconds kUpdateCheckInterval{DIRA_UPDATE_CHECK_INTERVAL};
#else
// 21600 seconds is six hours (6 * 3600).
const std::chrono::seconds kUpdateCheckInterval{21600};
#endif

namespace {

// One row of the grant table. It has to stay an aggregate: the braces in kDefaultGrants then
// initialise `commands` directly, and the array behind the list lives as long as the table. A list
// assigned to the field later would point at an array that is already gone.
struct ServiceGrant {
  std::string_view service;
  std::initializer_list<std::string_view> commands;
};

// What the default set of each core service allows.
const std::array<ServiceGrant, 9> kDefaultGrants{{
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory", "resolve_external_bin"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
      "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
      "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible", "show_menu"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"}},
}};

}  // namespace

// Flattens the table into one map entry per command, keyed "plugin:<service>|<command>"; the row
// "app" with "version" becomes "plugin:app|version". A command missing from the table gets no
// entry here. Every entry carries the same grant: local content, no remote pattern, and the window
// "main".
shell::PermissionSet page_permissions() {
  shell::PermissionSet set;
  for (const auto& grant : kDefaultGrants) {
    for (const auto command : grant.commands) {
      set.allowed_commands[std::string("plugin:") + std::string(grant.service) + "|" +
                           std::string(command)] = {shell::CommandGrant{.local = true,
                                                                        .remote_url_pattern = {},
                                                                        .window_patterns = {"main"},
                                                                        .webview_patterns = {},
                                                                        .scope_id = std::nullopt}};
    }
  }
  set.has_app_manifest = false;
  return set;
}

// The package name is a literal of its own. It has the same text as kUrlScheme but does not follow
// it, so changing one leaves the other as it was.
shell::PackageInfo package_info() {
  return shell::PackageInfo{
      .name = std::string(kProductName),
      .version = std::string(kVersion),
      .description =
          "Tillerform Dira: sends prints from Tillerform to the printers on your network.",
      .package_name = "tillerform-link",
  };
}

shell::Config app_config() {
  shell::Config config;
  config.product_name = std::string(kProductName);
  config.identifier = std::string(kIdentifier);
  // The label has to stay equal to the window pattern in page_permissions, or the grants no longer
  // name this window. It starts hidden, so nothing appears until something shows it, as
  // show_main_window does. The size is fixed at 440 by 640.
  config.windows.push_back(shell::WindowConfig{.label = "main",
                                               .url = "index.html",
                                               .title = std::string(kProductName),
                                               .width = 440,
                                               .height = 640,
                                               .resizable = false,
                                               .maximizable = false,
                                               .visible = false,
                                               .center = true});
  config.content_security_policy = std::string(kContentSecurityPolicy);
  config.deep_link_schemes = {std::string(kUrlScheme)};
  config.updater.public_key = std::string(kUpdatePublicKey);
  // An empty feed leaves the endpoint list empty instead of adding one blank address. The public
  // key above is set either way.
  if (!kUpdateFeed.empty()) config.updater.endpoints = {std::string(kUpdateFeed)};
#ifdef DIRA_UPDATE_PLAIN_HTTP
  // Only the tests' copies of the program take their feed over plain http, on loopback.
  config.updater.insecure_transport = true;
#endif
  return config;
}

// Takes ownership of the provider and hands it on inside the context. The icons are decoded again
// on each call, so this is meant for start-up rather than repeated use.
shell::AppContext app_context(std::unique_ptr<shell::AssetProvider> assets) {
  shell::AppContext context;
  context.config = app_config();
  context.package = package_info();
  context.default_window_icons = window_icons();
  context.assets = std::move(assets);
  context.permissions = page_permissions();
  return context;
}

}  // namespace dira::app
