#include "shell/permissions.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace dira::shell {

namespace {

// The shell only ever knows whether the calling page is its own; a grant for a remote page
// carries a URL pattern that no call could be matched against, so it never applies.
bool context_matches(const CommandGrant& grant, bool local_origin) {
  return grant.local && local_origin;
}

bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return wildcard_match(p, label); });
}

const std::vector<CommandGrant>* grants_for(
    const std::map<std::string, std::vector<CommandGrant>>& table, std::string_view command) {
  auto it = table.find(std::string(command));
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

bool is_shell_command(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return false;
  auto bar = name.find('|', prefix.size());
  return bar != std::string_view::npos && bar > prefix.size();
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with one backtrack point: the latest "*" seen and where its match ended.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<void, std::string> check_call(const PermissionSet& set, std::string_view command,
                                            std::string_view window_label,
                                            std::string_view webview_label, bool local_origin) {
  // The set does not govern the program's own commands from its own page, so not even a denial
  // stops them.
  if (!is_shell_command(command) && local_origin && !set.has_app_manifest) return {};
  bool denied = false;
  if (const auto* grants = grants_for(set.denied_commands, command)) {
    denied = std::any_of(grants->begin(), grants->end(),
                         [&](const CommandGrant& g) { return context_matches(g, local_origin); });
  }
  bool granted = false;
  if (!denied) {
    if (const auto* grants = grants_for(set.allowed_commands, command)) {
      granted = std::any_of(grants->begin(), grants->end(), [&](const CommandGrant& g) {
        return context_matches(g, local_origin) && (any_match(g.window_patterns, window_label) ||
                                                    any_match(g.webview_patterns, webview_label));
      });
    }
  }

  if (granted) return {};
  return std::unexpected(fmt::format("Command {} not allowed by ACL", command));
}

}  // namespace dira::shell
