// Runs on a private session bus (dbus-run-session); the second launches are the probe program.
#include "shell/services.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/process/process.hpp"
#include "tests/platform/process/kit.hpp"
#include "tests/shell/bus_kit.hpp"

namespace dira::shell {
namespace {

namespace fs = std::filesystem;
using platform::process::Command;

// '-' in the identifier: the object path must turn it into '_'.
constexpr char kIdentifier[] = "org.example.dira-test";
// The bus name keeps the identifier's '-', while the object path below turns it into '_' and the
// dots into slashes.
constexpr char kBusName[] = "org.example.dira-test.SingleInstance";
constexpr char kObjectPath[] = "/org/example/dira_test/SingleInstance";

// Entry i of `calls` and entry i of `threads` belong to the same hand-off, and both are guarded by
// the mutex. The callback keeps a pointer to this object, so the tests declare it before the
// FirstInstance that may call it.
struct Received {
  std::mutex mutex;
  std::vector<std::pair<std::vector<std::string>, std::string>> calls;
  std::vector<std::thread::id> threads;

  auto callback() {
    return [this](std::vector<std::string> argv, std::string cwd) {
      std::lock_guard lock(mutex);
      calls.emplace_back(std::move(argv), std::move(cwd));
      threads.push_back(std::this_thread::get_id());
    };
  }
};

// The path is also the argv[0] that the first instance is expected to receive.
std::string probe() {
  return DIRA_SINGLE_INSTANCE_PROBE;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests without a bus pass through here too: they take the address away from the launched
    // probe, not from this process.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  }

  // The caller must keep the returned value for as long as it wants to be the first instance,
  // because dropping its holder gives the name up. The checks are EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  FirstInstance become_first(Received& received) {
    auto started = start_single_instance(kIdentifier, {"first"}, received.callback());
    EXPECT_TRUE(started.has_value()) << started.error();
    EXPECT_TRUE(std::holds_alternative<FirstInstance>(*started));
    auto first = std::get<FirstInstance>(std::move(*started));
    EXPECT_NE(first.holder, nullptr);
    return first;
  }

  [[nodiscard]] const fs::path& scratch() const { return scratch_.path(); }

  dira::testing::TempDir scratch_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsAndFolderToTheFirstAndEnds) {
  Received received;
  auto first = become_first(received);

  auto second = Command(probe())
                    .arg("tillerform-link://dira")
                    .set_env("DIRA_PROBE_ID", kIdentifier)
                    .set_env("DIRA_PROBE_CWD", scratch().string())
                    .output();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->status.success()) << second->status.text();
  EXPECT_EQ(second->out, "forwarded\n");

  // There is no waiting: the hand-off must have reached the callback by the time the probe has
  // ended. The lock is needed because the callback runs on another thread.
  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.calls.size(), 1U);
  EXPECT_EQ(received.calls[0].first, (std::vector<std::string>{probe(), "tillerform-link://dira"}));
  // The working folder a process reads back has its symbolic links resolved, so the expected path
  // is resolved as well.
  EXPECT_EQ(fs::path(received.calls[0].second), fs::canonical(scratch()));
  // This thread was blocked in output() while the hand-off came in, so the service has to answer
  // from a thread of its own.
  EXPECT_NE(received.threads[0], std::this_thread::get_id());
}

// The wire names, written out independently of the service's own code.
TEST_F(SingleInstanceTest, FirstInstanceServesTheHandOffUnderItsWireNames) {
  Received received;
  auto first = become_first(received);

  GDBusConnection* bus = testing::connect_session_bus();
  ASSERT_NE(bus, nullptr);
  const gchar* argv[] = {"/usr/bin/other", "--background", nullptr};
  GError* error = nullptr;
  // "^as" builds the string array from the null-terminated `argv`, so the call carries (ass): the
  // arguments, then the folder.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kBusName, kObjectPath, "org.SingleInstance.DBus", "ExecuteCallback",
      g_variant_new("(^ass)", argv, "/home/ada"), G_VARIANT_TYPE("()"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  ASSERT_NE(reply, nullptr) << testing::take_message(error);
  g_variant_unref(reply);
  g_object_unref(bus);

  std::lock_guard lock(received.mutex);
  ASSERT_EQ(received.calls.size(), 1U);
  EXPECT_EQ(received.calls[0].first, (std::vector<std::string>{"/usr/bin/other", "--background"}));
  EXPECT_EQ(received.calls[0].second, "/home/ada");
}

// The second start follows at once, so the name has to be free by the time reset() returns.
TEST_F(SingleInstanceTest, NameIsFreeAgainOnceTheHolderIsGone) {
  Received received;
  become_first(received).holder.reset();
  auto again = become_first(received);
  EXPECT_NE(again.holder, nullptr);
}

// The launch must end in an error here, neither taking itself for the first instance nor reporting
// its arguments as forwarded.
TEST_F(SingleInstanceTest, OwnerThatDoesNotServeTheHandOffFailsTheLaunch) {
  // Something else holds the name but serves no hand-off object.
  testing::BusService squatter(kBusName, "/elsewhere", nullptr, {});

  auto started = start_single_instance(kIdentifier, {"second"}, [](auto, auto) {});
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().starts_with("failed to forward arguments to the running instance: "))
      << started.error();
}

struct NoBusCase {
  const char* name;
  // Unset and empty are different cases: an empty address counts as invalid, an unset one as an
  // unavailable bus.
  std::optional<std::string> address;  // none: unset
  const char* warning;
  friend void PrintTo(const NoBusCase& c, std::ostream* os) { *os << c.name; }
};

class SingleInstanceWithoutBus : public SingleInstanceTest,
                                 public ::testing::WithParamInterface<NoBusCase> {};

// Runs the probe as a child process, so the changed environment touches that launch alone and the
// logged warning can be read from its output.
TEST_P(SingleInstanceWithoutBus, WarnsAndLaunchesNormally) {
  const auto& param = GetParam();
  // No display either, and an empty runtime folder: nothing from which a bus could be found
  // or started.
  fs::create_directories(scratch() / "run");
  Command launch(probe());
  launch.set_env("DIRA_PROBE_ID", kIdentifier)
      .set_env("XDG_RUNTIME_DIR", (scratch() / "run").string())
      .remove_env("DISPLAY");
  if (param.address) {
    launch.set_env("DBUS_SESSION_BUS_ADDRESS", *param.address);
  } else {
    launch.remove_env("DBUS_SESSION_BUS_ADDRESS");
  }
  auto output = launch.output();
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_TRUE(output->status.success()) << output->status.text() << "\n" << output->out;
  // Only the fixed start of the warning is looked for, since a reason follows the colon. The
  // outcome is printed after the log, hence the check of the ending.
  EXPECT_NE(output->out.find(param.warning), std::string::npos) << output->out;
  EXPECT_TRUE(output->out.ends_with("first\n")) << output->out;
}

// The case names become part of the test names, so they must be unique and free of spaces and
// dashes.
INSTANTIATE_TEST_SUITE_P(
    Addresses, SingleInstanceWithoutBus,
    ::testing::Values(
        NoBusCase{"Unset", std::nullopt,
                  "single-instance: D-Bus session bus unavailable, launching normally: "},
        NoBusCase{"NoSocket", "unix:path=/nonexistent/bus",
                  "single-instance: D-Bus session bus unavailable, launching normally: "},
        NoBusCase{"Garbage", "garbage",
                  "single-instance: invalid D-Bus session address, launching normally: "},
        NoBusCase{"Empty", "",
                  "single-instance: invalid D-Bus session address, launching normally: "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dira::shell
