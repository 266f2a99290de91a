// Runs only through tests/harness/secret-service.sh, which gives the test a Secret Service of its
// own (or, with --none, a bus without one); run by hand, the cases skip rather than touch the
// desktop's keyring.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dira-core/src/lifecycle.hpp"
#include "dira-core/src/pairing.hpp"
#include "dira-core/src/store.hpp"
#include "platform/log/capture.hpp"
#include "tests/core/agent_kit.hpp"
#include "tests/core/store_kit.hpp"

// POSIX leaves this declaration to the program. Passing it on gives secret-tool the test's
// environment, and with it the same session bus.
extern char** environ;

namespace {

using dira::core::KeyringStore;

using Found = std::expected<std::optional<std::string>, std::string>;
// A successful read of an entry that does not exist. This differs from an error, which means that
// the store could not answer.
const Found kNothing = std::optional<std::string>();
Found found(std::string secret) {
  return std::optional<std::string>(std::move(secret));
}

// The error text, or "" after a success.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

// An unset variable matches no mode, so the cases skip when the harness did not start them.
bool serving(std::string_view mode) {
  const char* value = std::getenv("DIRA_TEST_SECRET_SERVICE");
  return value != nullptr && mode == value;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave only the helper and the test would run on.
#define REQUIRE_SECRET_SERVICE(mode)                                                             \
  if (!serving(mode)) {                                                                          \
    GTEST_SKIP() << "needs tests/harness/secret-service.sh (DIRA_TEST_SECRET_SERVICE=" << (mode) \
                 << ")";                                                                         \
  }

// exit_code stays -1 when the pipes or the program could not be started, and also when the program
// was ended by a signal.
struct Ran {
  int exit_code = -1;
  std::string out;
};

// Runs secret-tool, the Secret Service's own command-line client, with `input` on its standard
// input.
Ran secret_tool(std::vector<std::string> args, std::string_view input = {}) {
  // argv[0] is the program's own name. It goes in before the pointers are taken, since inserting
  // moves the strings and would leave earlier pointers dangling.
  args.insert(args.begin(), "secret-tool");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these actions out in order: first the pipe ends become its standard input
  // and output, then all four originals are closed. If it kept its copy of in[1], it would never
  // see the end of its own input.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  for (const int fd : {in[0], in[1], out[0], out[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "secret-tool", &actions, nullptr, argv.data(), environ);
  // The parent's copies of the child's ends are closed next. While the parent held out[1], the
  // read loop below would never reach the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  Ran ran;
  // The inputs here are a few bytes and fit in the pipe, so the write does not block. Closing
  // in[1] afterwards tells secret-tool that the secret is complete.
  if (spawned == 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  char chunk[512];
  // The output is drained before waiting for the exit; a child that filled the pipe would
  // otherwise block while the parent waited for it.
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) {
    ran.out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // posix_spawnp returns its error instead of setting errno. Without a child there is nothing to
  // wait for, so exit_code stays -1.
  if (spawned != 0) return ran;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

Ran lookup(const std::string& entry) {
  return secret_tool({"lookup", "service", "Tillerform Dira", "username", entry});
}

// `more` holds further attributes as name and value pairs, added after the two usual ones. A name
// given again is meant to replace the earlier value, as the case with another service relies on.
void tool_store(const std::string& entry, std::string_view secret,
                std::vector<std::string> more = {}) {
  std::vector<std::string> args = {
      "store", "--label=by secret-tool", "service", "Tillerform Dira", "username", entry};
  args.insert(args.end(), more.begin(), more.end());
  ASSERT_EQ(secret_tool(args, secret).exit_code, 0);
}

TEST(KeyringStore, StoresEntriesThatOtherClientsFindByServiceAndUserName) {
  REQUIRE_SECRET_SERVICE("gnome-keyring");
  KeyringStore store;
  EXPECT_EQ(store.name(), "keychain");
  const std::string entry = "https%3A%2F%2Fx.test/token";

  EXPECT_EQ(store.get(entry), kNothing);
  ASSERT_TRUE(store.set(entry, "tök€n 1"));
  EXPECT_EQ(store.get(entry), found("tök€n 1"));
  EXPECT_EQ(lookup(entry).out, "tök€n 1");

  // If this added a second item, the next read would fail with two matches, as the case with equal
  // names below shows.
  ASSERT_TRUE(store.set(entry, "second"));
  EXPECT_EQ(store.get(entry), found("second"));  // one item, changed in place
  EXPECT_EQ(lookup(entry).out, "second");
  // The beginning of a stored name does not match; the whole user name counts.
  EXPECT_EQ(store.get("https%3A%2F%2Fx.test"), kNothing);

  ASSERT_TRUE(store.remove(entry));
  EXPECT_EQ(store.get(entry), kNothing);
  EXPECT_EQ(lookup(entry).out, "");
  // Removing an entry that is already gone succeeds, so callers need not look first.
  EXPECT_TRUE(store.remove(entry));
}

TEST(KeyringStore, AnEntryIsItsTwoNamesAndNothingElse) {
  REQUIRE_SECRET_SERVICE("gnome-keyring");
  KeyringStore store;

  tool_store("p/printer/1", "from the tool");
  tool_store("p/printer/2", "other service", {"service", "Another App"});
  EXPECT_EQ(store.get("p/printer/1"), found("from the tool"));
  // The item made by the other client is the one that gets changed, although its label is not the
  // store's.
  ASSERT_TRUE(store.set("p/printer/1", "{\"apiKey\":\"k\"}"));
  EXPECT_EQ(lookup("p/printer/1").out, "{\"apiKey\":\"k\"}");
  EXPECT_EQ(store.get("p/printer/2"), kNothing);

  // Two items with further attributes of their own both carry the entry's two names.
  tool_store("p/printer/3", "a", {"target", "a"});
  tool_store("p/printer/3", "b", {"target", "b"});
  const auto two = store.get("p/printer/3");
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().starts_with("Entry is matched by 2 credentials: [/org/freedesktop/"))
      << two.error();
  // With two candidates, writing and removing fail just like reading; the store does not pick one.
  EXPECT_FALSE(store.set("p/printer/3", "c"));
  EXPECT_FALSE(store.remove("p/printer/3"));
}

TEST(KeyringStore, RefusesWhatThePlatformCannotHold) {
  REQUIRE_SECRET_SERVICE("gnome-keyring");
  KeyringStore store;
  // These two bytes are not valid UTF-8. The read has to fail instead of returning altered text.
  tool_store("p/token", "\xff\xfe");
  EXPECT_EQ(store.get("p/token"), std::unexpected(std::string("Data is not UTF-8 encoded")));

  // The explicit length 3 keeps the NUL byte: the name is 'p', '/' and NUL, without the 'x'. A
  // plain literal would end before the NUL and give the valid name "p/".
  for (const auto& entry : {std::string("p/\xff"), std::string("p/\0x", 3)}) {
    for (const auto& error : {error_of(store.get(entry)), error_of(store.set(entry, "s")),
                              error_of(store.remove(entry))}) {
      EXPECT_TRUE(error.starts_with("Attribute username is invalid: ")) << error;
    }
  }
}

TEST(KeyringStore, LogsNoSecret) {
  REQUIRE_SECRET_SERVICE("gnome-keyring");
  // Opened before the store is made, so records from its creation are searched as well.
  const dira::log::ScopedCapture capture;
  KeyringStore store;
  const std::string secret = "correct-horse-battery-staple";
  ASSERT_TRUE(store.set("p/secret", secret));
  ASSERT_EQ(store.get("p/secret"), found(secret));
  // A second item with the same names drives the next read into its error path, whose log must not
  // show the secret either.
  tool_store("p/secret", secret, {"target", "twice"});
  EXPECT_FALSE(store.get("p/secret"));
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    for (const auto& [key, value] : record.fields) EXPECT_EQ(value.find(secret), std::string::npos);
  }
}

TEST(NoSecretService, EveryOperationFailsWithAText) {
  REQUIRE_SECRET_SERVICE("none");
  KeyringStore store;
  // Without a service even a read is an error and not "no such entry", so a caller can tell the
  // two apart.
  const auto probe = store.get("probe");
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().starts_with("Couldn't access platform secure storage: "))
      << probe.error();
  for (const auto& error : {error_of(store.set("probe", "x")), error_of(store.remove("probe"))}) {
    EXPECT_TRUE(error.starts_with("Couldn't access platform secure storage: ")) << error;
  }
}

// A Secret Service without a "login" keyring, as on some desktop sessions that are not GNOME's:
// its default collection does not exist, so the keyring answers but cannot store.
TEST(NoLoginCollection, TheKeyringRefusesToStoreAndTheFileKeepsTheSecret) {
  REQUIRE_SECRET_SERVICE("gnome-keyring-no-login");
  KeyringStore keyring;
  // Reading works and finds nothing, so a successful read does not prove that the keyring can
  // store.
  EXPECT_EQ(keyring.get("probe"), kNothing);
  const auto refused = keyring.set("p/token", "tok");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("/org/freedesktop/secrets/collection/login"), std::string::npos)
      << refused.error();

  dira::testing::TempDir dir;
  dira::core::KeyringWithFileStore store(std::make_shared<KeyringStore>(),
                                         dir.path() / "secrets.json");
  ASSERT_TRUE(store.set("p/token", "tok"));
  EXPECT_EQ(store.get("p/token"), found("tok"));
  // Masks the bits for group and others: 0600 & 077 is 0, while 0644 & 077 would be 044 and fail.
  EXPECT_EQ(dira::testing::permissions(dir.path() / "secrets.json") & 077, 0U);
}

class NoLoginCollectionLink : public dira::core::testing::AgentFixture {};

TEST_F(NoLoginCollectionLink, AnApprovedLinkIsKeptAndSurvivesARestart) {
  REQUIRE_SECRET_SERVICE("gnome-keyring-no-login");
  using dira::core::DiraState;
  // Keeps a choice set in the caller's environment from deciding which store the agent takes.
  dira::core::testing::ScopedEnv choice("TILLERFORM_DIRA_SECRETS", std::nullopt);
  auto o = options();
  o.secrets = nullptr;  // the agent chooses, as the program's own does
  make_agent(o);
  // The name is the keyring's, though the token ends up in secrets.json, as the checks below show.
  EXPECT_EQ(agent->secrets->name(), "keychain");

  const auto pairing = rt.block_on(dira::core::begin_pairing(agent));
  ASSERT_TRUE(pairing) << pairing.error();
  service.approve({.agent_id = "agent-7", .token = "tok-7", .account_name = "Ada"});
  ASSERT_TRUE(dira::core::testing::eventually([&] { return snapshot().dira == DiraState::Linked; }))
      << snapshot().pairing_error.value_or("");
  EXPECT_FALSE(snapshot().pairing_error);
  const auto secrets = dira::testing::slurp(agent->dirs.config_dir / "secrets.json");
  ASSERT_TRUE(secrets);
  // Searched with its quotes, so it has to stand there as a whole JSON string.
  EXPECT_NE(secrets->find("\"tok-7\""), std::string::npos);

  // The next start finds the link again.
  stop_agent(agent);
  // The first agent is released before another opens the same home. The second can therefore know
  // the link only from what was kept on disk.
  agent.reset();
  make_agent(o);
  EXPECT_TRUE(is_linked(*agent));
}

}  // namespace
