// Which of the shell's own commands a page may call: grants by command name, window and origin.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dira::shell {

struct CommandGrant {
  // Local: the page the program serves itself; otherwise a remote URL pattern.
  bool local = true;
  std::string remote_url_pattern;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::string> scope_id;
};

struct PermissionSet {
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  bool has_app_manifest = false;
};

// "plugin:{service}|{command}".
bool is_shell_command(std::string_view name);

// Shell-style wildcard match ("*" and "?"), whole text, case-sensitive.
bool wildcard_match(std::string_view pattern, std::string_view text);

// Whether the call may go on. Own commands from the local page always pass (when the set does
// not govern them); a shell command without a grant gives "Command {} not allowed by ACL".
std::expected<void, std::string> check_call(const PermissionSet& set, std::string_view command,
                                            std::string_view window_label,
                                            std::string_view webview_label, bool local_origin);

}  // namespace dira::shell
