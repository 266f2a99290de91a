/*
 * Runs child processes through Command and checks what the parent and the child each see: program
 * lookup, start errors, standard streams, exit status, environment, captured output and reaping.
 * The children are small shell scripts in the fixture's scratch folder that report by writing
 * files there, and a test reads such a file once wait() or output() has returned. The reaping test
 * cannot wait that way, as it gives its child up; it follows the child through a pid file, a fifo
 * and /proc instead.
 */
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/process/kit.hpp"

namespace {

namespace fs = std::filesystem;
using dira::platform::process::Command;
using namespace dira::testing;

class ProcessTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path(); }
  // A program that writes its arguments to <dir>/<name>.args, one a line, then runs `rest`.
  fs::path program(const std::string& name, const std::string& rest = "",
                   const std::string& folder = "bin") {
    // The .args file is named after the program alone, so programs of the same name in different
    // folders would share it.
    const fs::path path = dir() / folder / name;
    // printf repeats its format for each argument, so "a b" and "-c" give two lines and the space
    // stays inside the first.
    write_script(path,
                 "printf '%s\\n' \"$@\" > '" + (dir() / (name + ".args")).string() + "'\n" + rest);
    return path;
  }
  std::vector<std::string> args_of(const std::string& name) const {
    return lines_of(read_file(dir() / (name + ".args")));
  }

  TempDir temp_;
};

TEST_F(ProcessTest, LooksUpTheProgramInTheChildsOwnPath) {
  program("tool", "exit 0\n");
  // An earlier folder that has the name, but not as something that may run, is passed over.
  write_script(dir() / "locked" / "tool", "exit 9\n", fs::perms::owner_read);

  Command command("tool");
  // The PATH has four entries: locked, nowhere, an empty one from the double colon, and bin. The
  // tool that may run is in the last, so success shows that the search went on past the others; a
  // run of the locked copy would end with 9.
  command.arg("a b").arg("-c").set_env("PATH", (dir() / "locked").string() + ":" +
                                                   (dir() / "nowhere").string() +
                                                   "::" + (dir() / "bin").string());
  auto child = command.spawn();
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success()) << status->text();
  EXPECT_EQ(args_of("tool"), (std::vector<std::string>{"a b", "-c"}));
}

TEST_F(ProcessTest, StartFailuresGiveTheSystemsText) {
  write_script(dir() / "locked" / "tool", "exit 0\n", fs::perms::owner_read);
  struct Case {
    std::string name;
    Command command;
    std::string want;
  };
  // A file that is found but may not run gives "Permission denied", not the text for a missing
  // one. The NUL case passes a length of 3, as a plain literal would be cut to "a".
  const std::vector<Case> cases = {
      {"missing everywhere", Command("tool").set_env("PATH", (dir() / "nowhere").string()),
       "No such file or directory"},
      {"only found where it may not run",
       Command("tool").set_env("PATH", (dir() / "locked").string()), "Permission denied"},
      {"by a path", Command((dir() / "nowhere" / "tool").string()), "No such file or directory"},
      {"a NUL byte in an argument", Command("/bin/true").arg(std::string("a\0b", 3)),
       "Invalid argument"},
  };
  for (const Case& c : cases) {
    auto child = c.command.spawn();
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error(), c.want) << c.name;
  }
}

TEST_F(ProcessTest, StandardStreamsAreTheNullDevice) {
  const fs::path out = dir() / "fds";
  // Inside $(...) the name $$ still means the main shell, so readlink looks at that shell's
  // streams and not at its own output, which is a pipe.
  const fs::path path =
      program("fds",
              "fds=$(/usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
              "printf '%s\\n' \"$fds\" > '" +
                  out.string() + "'\n");
  auto child = Command(path.string()).spawn();
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(lines_of(read_file(out)),
            (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
}

TEST_F(ProcessTest, ExitStatusTexts) {
  struct Case {
    std::string body;
    bool success;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"exit 0\n", true, "exit status: 0"},
      {"exit 4\n", false, "exit status: 4"},
      {"kill -9 $$\n", false, "signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    // Each round rewrites the same script, so the child must have been waited for before the next
    // round begins.
    const fs::path path = dir() / "status";
    write_script(path, c.body);
    auto child = Command(path.string()).spawn();
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->success(), c.success) << c.body;
    EXPECT_EQ(status->text(), c.text) << c.body;
  }
}

TEST_F(ProcessTest, EnvironmentChangesApplyOverThisProcesssOwn) {
  ScopedEnv env;
  env.set("DIRA_KEPT", "k");
  env.set("DIRA_CHANGED", "old");
  env.set("DIRA_DROPPED", "d");
  env.unset("DIRA_ADDED");

  // This command is never started; environment() alone gives the merged list. Changes to one name
  // apply in order, so "new" replaces "first", and removing a name that was never set does
  // nothing.
  Command command("x");
  command.set_env("DIRA_CHANGED", "first")
      .remove_env("DIRA_DROPPED")
      .set_env("DIRA_ADDED", "a")
      .set_env("DIRA_CHANGED", "new")
      .remove_env("DIRA_NEVER_SET");
  const auto child_env = env_map(command.environment());
  EXPECT_EQ(child_env.at("DIRA_KEPT"), "k");
  EXPECT_EQ(child_env.at("DIRA_CHANGED"), "new");
  EXPECT_EQ(child_env.at("DIRA_ADDED"), "a");
  EXPECT_FALSE(child_env.contains("DIRA_DROPPED"));
  EXPECT_FALSE(child_env.contains("DIRA_NEVER_SET"));
  EXPECT_STREQ(std::getenv("DIRA_CHANGED"), "old");
  EXPECT_STREQ(std::getenv("DIRA_DROPPED"), "d");

  // The child really gets it.
  const fs::path path = program("env", "/usr/bin/env > '" + (dir() / "env").string() + "'\n");
  // The new Command carries none of the earlier changes, so this child sees DIRA_CHANGED as the
  // test process has it, "old".
  command = Command(path.string());
  command.set_env("DIRA_ADDED", "a").remove_env("DIRA_KEPT");
  auto child = command.spawn();
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait());
  const auto seen = env_map(lines_of(read_file(dir() / "env")));
  EXPECT_EQ(seen.at("DIRA_ADDED"), "a");
  EXPECT_FALSE(seen.contains("DIRA_KEPT"));
  EXPECT_EQ(seen.at("DIRA_CHANGED"), "old");
}

TEST_F(ProcessTest, OutputCapturesBothStreamsToTheirEnds) {
  // More than a pipe holds on the error stream, while the output waits behind it: reading one
  // stream to its end before the other would never finish.
  const fs::path path = program("talk",
                                "read x && echo unexpected\n"
                                "/usr/bin/head -c 300000 /dev/zero | /usr/bin/tr '\\0' e >&2\n"
                                "echo out\n"
                                "exit 3\n");
  // The script's read has to meet the end of its input at once: a line there would add
  // "unexpected" to the output, and an open, silent input would block the child. An exit status of
  // 3 is no error of output(), which still returns both streams.
  auto output = Command(path.string()).arg("a").output();
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->status.text(), "exit status: 3");
  EXPECT_EQ(output->out, "out\n");
  EXPECT_EQ(output->err, std::string(300000, 'e'));
}

TEST_F(ProcessTest, ChildrenNotWaitedForAreReapedWhenTheyEnd) {
  for (const bool hand_over : {true, false}) {
    SCOPED_TRACE(hand_over ? "handed to a waiter" : "dropped");
    const Hold hold(dir() / (hand_over ? "handed" : "dropped"));
    const fs::path path = dir() / "stay";
    write_script(path, hold.body());
    {
      // The handle goes out of scope while the child still blocks on the fifo: in one round it was
      // moved into the background wait, in the other it is simply destroyed.
      auto child = Command(path.string()).spawn();
      ASSERT_TRUE(child) << child.error();
      if (hand_over) std::move(*child).wait_in_background();
    }
    const auto pid = hold.pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(*pid))) << "ended before it was released";
    ASSERT_TRUE(hold.release());
    // A zombie keeps its /proc entry until it is waited for, so a vanished entry shows that the
    // child was reaped and did not merely end.
    EXPECT_TRUE(reaped(*pid));
  }
}

}  // namespace
