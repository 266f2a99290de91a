/*
 * Checks which calls from a page are let through, given the command, the window, the webview and
 * whether the page is the program's own. Most cases run as a table against one hand-built
 * permission set, and one test then switches that set to cover the program's own commands as well.
 * The two helpers are tested apart from it: the one that recognises a shell command by its form,
 * and the wildcard matcher.
 */
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

namespace dira::shell {
namespace {

// Applies to local pages in the window "main"; the empty second list means that no webview name
// can satisfy it.
CommandGrant main_window() {
  return CommandGrant{true, "", {"main"}, {}, std::nullopt};
}

// "plugin:event|emit" is put in both maps on purpose: allowed for "main" and denied for "other",
// so that the table can show which one wins.
PermissionSet page_set() {
  PermissionSet set;
  for (auto name : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                    "plugin:window|title"}) {
    set.allowed_commands[name] = {main_window()};
  }
  set.allowed_commands["plugin:webview|webview_size"] = {
      CommandGrant{true, "", {"tool"}, {"pane-*"}, std::nullopt}};
  set.allowed_commands["plugin:app|version"] = {
      CommandGrant{false, "https://*.example.com/*", {"main"}, {}, std::nullopt}};
  set.denied_commands["plugin:event|emit"] = {CommandGrant{true, "", {"other"}, {}, std::nullopt}};
  return set;
}

TEST(CheckCall, FollowsGrantsWindowsAndOrigins) {
  struct Case {
    std::string command;
    std::string window;
    std::string webview;
    bool local;
    bool allowed;
  };
  // In the "main2" row the webview is called "main" but the call is refused: a window pattern is
  // not tried against the webview's name.
  const std::vector<Case> cases{
      {"plugin:event|listen", "main", "main", true, true},
      {"plugin:event|unlisten", "main", "main", true, true},
      {"plugin:event|listen", "other", "other", true, false},
      {"plugin:event|listen", "main2", "main", true, false},
      {"plugin:event|listen", "Main", "Main", true, false},
      {"plugin:event|listen", "main", "main", false, false},
      {"plugin:notification|notify", "main", "main", true, false},
      {"plugin:window|close", "main", "main", true, false},
      {"plugin:app|app_hide", "main", "main", true, false},
      // A denial applies whatever window it names.
      {"plugin:event|emit", "main", "main", true, false},
      // Either pattern list may grant.
      {"plugin:webview|webview_size", "side", "pane-2", true, true},
      {"plugin:webview|webview_size", "tool", "x", true, true},
      {"plugin:webview|webview_size", "side", "x", true, false},
      // A grant for remote pages is never one for the program's own page, nor applicable.
      {"plugin:app|version", "main", "main", true, false},
      {"plugin:app|version", "main", "main", false, false},
      // Own commands are outside the set, from the local page only.
      {"get_state", "main", "main", true, true},
      {"unlink", "other", "other", true, true},
      {"no_such_command", "main", "main", true, true},
      {"get_state", "main", "main", false, false},
  };
  const auto set = page_set();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.window + (c.local ? " (local)" : " (remote)"));
    auto result = check_call(set, c.command, c.window, c.webview, c.local);
    EXPECT_EQ(result.has_value(), c.allowed);
    if (!result) {
      EXPECT_EQ(result.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

// With an app manifest, own commands need a grant like the shell's. "unlink" passes in the table
// above without one and is refused here, while the granted "get_state" passes.
TEST(CheckCall, AppManifestGovernsOwnCommands) {
  auto set = page_set();
  set.has_app_manifest = true;
  set.allowed_commands["get_state"] = {main_window()};
  EXPECT_TRUE(check_call(set, "get_state", "main", "main", true));
  EXPECT_EQ(check_call(set, "unlink", "main", "main", true).error(),
            "Command unlink not allowed by ACL");
}

// The service between "plugin:" and the bar must not be empty, but the command after the bar may
// be.
TEST(IsShellCommand, NeedsPrefixServiceAndBar) {
  EXPECT_TRUE(is_shell_command("plugin:event|listen"));
  EXPECT_TRUE(is_shell_command("plugin:a|"));
  EXPECT_FALSE(is_shell_command("plugin:event"));
  EXPECT_FALSE(is_shell_command("plugin:|listen"));
  EXPECT_FALSE(is_shell_command("Plugin:event|listen"));
  EXPECT_FALSE(is_shell_command("get_state"));
}

// '*' stands for any run of characters, even none, and '?' for exactly one. "*b*b" matches "abab"
// with each '*' taking one "a"; "a*b" fails on "abc" because the "c" is left over.
TEST(WildcardMatch, MatchesWholeTextCaseSensitively) {
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  };
  const std::vector<Case> cases{
      {"main", "main", true},   {"main", "mainx", false}, {"main", "Main", false},
      {"main*", "mainx", true}, {"*", "", true},          {"", "", true},
      {"", "a", false},         {"m?in", "main", true},   {"m?in", "min", false},
      {"*a*b", "xxaxxb", true}, {"a*b", "ab", true},      {"a*b", "abc", false},
      {"*b*b", "abab", true},   {"a**", "a", true},       {"*x", "aaaa", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.text);
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.matches);
  }
}

}  // namespace
}  // namespace dira::shell
