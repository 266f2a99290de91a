// The start of the program: the web view's environment, the one flag, the configuration thread and
// which exits go through.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/src/run.hpp"
#include "tests/platform/process/kit.hpp"

namespace dira::app {
namespace {

// Exercises the start-up helpers one by one, without opening a window. Tables of inputs go through
// prepare_web_view_environment and background_flag. The thread tests hand context_on_own_thread a
// callable and look at what comes back or at how the process ends, and the last test passes
// hand-made exit events to handle_run_event.
TEST(Startup, TheWebViewVariableIsSetOnlyWhenItIsAbsent) {
  struct Case {
    const char* before;
    const char* after;
  };
  // An empty value counts as present, so "" and "0" stay as they are and just the unset variable
  // becomes "1".
  const Case cases[] = {{nullptr, "1"}, {"", ""}, {"0", "0"}, {"1", "1"}};
  for (const auto& c : cases) {
    dira::testing::ScopedEnv env;
    if (c.before == nullptr) {
      env.unset("WEBKIT_DISABLE_DMABUF_RENDERER");
    } else {
      env.set("WEBKIT_DISABLE_DMABUF_RENDERER", c.before);
    }
    ASSERT_TRUE(prepare_web_view_environment());
    const char* now = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ASSERT_NE(now, nullptr) << (c.before ? c.before : "(unset)");
    EXPECT_STREQ(now, c.after);
  }
}

TEST(Startup, BackgroundIsAnArgumentThatIsExactlyTheFlag) {
  struct Case {
    std::vector<std::string> args;
    bool background;
  };
  const Case cases[] = {
      {{"/usr/bin/tillerform-dira"}, false},
      {{"/usr/bin/tillerform-dira", "--background"}, true},
      {{"/usr/bin/tillerform-dira", "--background", "tillerform-link://dira"}, true},
      {{"/usr/bin/tillerform-dira", "tillerform-link://dira", "--background"}, true},
      {{"--background"}, true},
      {{"prog", "--Background"}, false},
      {{"prog", "--background=yes"}, false},
      {{"prog", " --background"}, false},
      {{"prog", "-background"}, false},
  };
  for (auto c : cases) {
    // The pointers lead into the strings of c.args, so c is a copy that can be changed and
    // outlives argv.
    std::vector<char*> argv;
    for (auto& arg : c.args) argv.push_back(arg.data());
    EXPECT_EQ(background_flag(argv), c.background) << c.args.back();
  }
}

TEST(StartupDeathTest, AFailedConfigurationThreadEndsTheProcessWithStatus101) {
  // The threadsafe style runs the test binary again for the death test instead of only forking,
  // which matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(context_on_own_thread(
                  []() -> shell::AppContext { throw std::runtime_error("no configuration"); }),
              ::testing::ExitedWithCode(101),
              "building the application configuration failed while it was being created");
}

TEST(Startup, TheConfigurationIsBuiltOnAThreadWithItsOwnLargeStack) {
  // Written by the callable on the new thread and read here after the context it returned has come
  // back.
  std::size_t stack = 0;
  auto context = context_on_own_thread([&] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    shell::AppContext built;
    built.package.name = "built there";
    return built;
  });
  EXPECT_EQ(context.package.name, "built there");
  EXPECT_GE(stack, 8U * 1024 * 1024);
}

TEST(Startup, OnlyExitsThatCarryACodeGoThrough) {
  // What counts is whether a code is present, not its value: 0 goes through just like 3, and the
  // empty optional calls the refusal callback.
  for (std::optional<int> code :
       {std::optional<int>(), std::optional<int>(0), std::optional<int>(3)}) {
    bool refused = false;
    shell::RunEvent event{shell::RunEvent::ExitRequested{code, [&] { refused = true; }}};
    shell::App app(nullptr);
    handle_run_event(app, event);
    EXPECT_EQ(refused, !code.has_value());
  }
}

}  // namespace
}  // namespace dira::app
