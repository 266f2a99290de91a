// The jobs folder's clean-up when the folder cannot be read to its end. This binary puts a readdir
// of its own in front of the C library's, so that a walk fails right after the entry the test
// names, as it does when the folder vanishes while it is being read.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "dira-core/src/agent.hpp"
#include "dira-core/src/lifecycle.hpp"
#include "tests/core/agent_kit.hpp"

namespace {

// The entry after which the next read of its folder fails; none: no read fails.
std::atomic<const char*> g_fail_after{nullptr};
// The folder whose next read fails.
std::atomic<DIR*> g_failing{nullptr};

}  // namespace

extern "C" struct dirent* readdir(DIR* dir) {
  using Real = struct dirent* (*)(DIR*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));
  if (DIR* expected = dir; g_failing.compare_exchange_strong(expected, nullptr)) {
    errno = ENOENT;
    return nullptr;
  }
  struct dirent* entry = real(dir);
  const char* marker = g_fail_after.load();
  if (entry && marker && std::strcmp(entry->d_name, marker) == 0) g_failing = dir;
  return entry;
}

namespace dira::core {
namespace {

using namespace testing;

// Makes the walk of the jobs folder fail after its entry `name`, for the life of the object.
class FailingWalk {
 public:
  explicit FailingWalk(const char* name) { g_fail_after = name; }
  ~FailingWalk() {
    g_fail_after = nullptr;
    g_failing = nullptr;
  }
};

void make_old_folder(const std::filesystem::path& path) {
  std::filesystem::create_directories(path);
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));
}

TEST(JobsFolderWalk, AWalkThatFailsPartWayEndsTheCleanUpQuietly) {
  TempDir dir;
  make_old_folder(dir.path() / "jobs" / "old-job");
  FailingWalk failing("old-job");
  EXPECT_NO_THROW(clean_jobs_folder(dir.path() / "jobs"));
}

class StartAgent : public AgentFixture {};

TEST_F(StartAgent, AFailedCleanUpStillStartsTheLinkTasks) {
  ASSERT_NO_FATAL_FAILURE(seed_home({.agent_id = "agent-1", .account = Account{"Ada"}}, "tok"));
  make_agent();
  make_old_folder(agent->jobs_dir() / "old-job");
  {
    FailingWalk failing("old-job");
    on_runtime([&] { start_agent(agent); });
  }
  EXPECT_TRUE(agent->dira_token.copy().has_value());
}

}  // namespace
}  // namespace dira::core
