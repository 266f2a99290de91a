/*
 * Lays out a scratch folder with several candidates called "tool" and asks find_executable for
 * names under different values of PATH. Each table row gives a PATH, a name and the path that
 * should come back, with {t} replaced by the scratch folder just before use. The working directory
 * is moved into that folder during the search and moved back at the end.
 */
#include "platform/process/executable.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/platform/process/kit.hpp"

namespace {

namespace fs = std::filesystem;
using dira::platform::process::find_executable;
using namespace dira::testing;

// "{t}" stands for the scratch folder in the table below.
std::string expand(std::string text, const fs::path& root) {
  // The search starts again from the front after each replacement, so it ends only if the root
  // itself does not contain "{t}".
  for (auto at = text.find("{t}"); at != std::string::npos; at = text.find("{t}")) {
    text.replace(at, 3, root.string());
  }
  return text;
}

TEST(FindExecutable, FirstFolderWithAnExecutableFileOfThatName) {
  TempDir temp;
  const fs::path t = temp.path();
  write_script(t / "real" / "tool", "exit 0\n");
  write_script(t / "plain" / "tool", "exit 0\n", fs::perms(0644));
  write_script(t / "other-only" / "tool", "exit 0\n", fs::perms(0701));
  // A folder usually has execute bits as well, so checking those alone would wrongly accept this
  // one.
  fs::create_directories(t / "folder" / "tool");
  fs::create_directories(t / "link");
  fs::create_symlink(t / "real" / "tool", t / "link" / "tool");
  fs::create_directories(t / "dangling");
  // The target is never created, so the link has a name but nothing to run.
  fs::create_symlink(t / "nowhere" / "tool", t / "dangling" / "tool");
  // These two are bait: an empty entry, "." or "rel" would find them if it were resolved against
  // the working directory. The second also lies where the name "rel/tool" would lead from {t}/cwd.
  write_script(t / "cwd" / "tool", "exit 0\n");
  write_script(t / "cwd" / "rel" / "tool", "exit 0\n");

  // An empty path means that PATH is unset, which differs from PATH set to an empty text.
  struct Case {
    const char* what;
    std::optional<std::string> path;
    std::string name;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"passes over what may not run, a folder and a dangling link; a link keeps its own path",
       "{t}/plain:{t}/folder:{t}/dangling:{t}/link:{t}/real", "tool", "{t}/link/tool"},
      {"any execute bit will do", "{t}/other-only:{t}/real", "tool", "{t}/other-only/tool"},
      {"in PATH's order", "{t}/real:{t}/link", "tool", "{t}/real/tool"},
      {"a trailing separator on the folder", "{t}/real/", "tool", "{t}/real/tool"},
      {"empty and relative entries are not searched", ":rel:.:{t}/missing", "tool", std::nullopt},
      {"a name with a slash", "{t}/cwd:{t}", "rel/tool", std::nullopt},
      {"an empty name", "{t}/real", "", std::nullopt},
      {"a different name", "{t}/real", "Tool", std::nullopt},
      {"an empty PATH", "", "tool", std::nullopt},
      {"no PATH", std::nullopt, "tool", std::nullopt},
  };

  const fs::path before = fs::current_path();
  fs::current_path(t / "cwd");
  for (const Case& c : cases) {
    ScopedEnv env;
    if (c.path) {
      env.set("PATH", expand(*c.path, t));
    } else {
      env.unset("PATH");
    }
    const auto found = find_executable(c.name);
    if (c.found) {
      // For the link row this demands {t}/link/tool, so a result resolved to {t}/real/tool would
      // fail.
      EXPECT_EQ(found, fs::path(expand(*c.found, t))) << c.what;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.what << ": " << found.value_or("").string();
    }
  }
  // The checks in the loop do not return early, so the working directory is restored even after a
  // failed case.
  fs::current_path(before);
}

}  // namespace
