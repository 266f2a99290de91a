/*
 * Pins down the text form of the settings record and what is left on disk when a save goes wrong.
 * The loading tests put a text into config.json in a temporary folder and compare the whole record
 * that load_settings returns; the saving tests compare the written bytes and load them again. The
 * last three tests run saves in a forked child that is refused, dies at the rename or is killed at
 * random, while the parent reads the file afterwards. linked(), damaged() and JOB_START spell the
 * same sample values and must be changed together.
 */
#include "dira-core/src/settings.hpp"

#include <sys/resource.h>

#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/core/store_kit.hpp"

namespace {

using namespace dira::core;
using dira::testing::slurp;
using dira::testing::spit;
using dira::testing::TempDir;

Settings linked() {
  return {.agent_id = "a1",
          .account = Account{.name = "Ana"},
          .start_at_login = true,
          .watched_jobs = {{.job_id = "j1",
                            .printer_id = "p1",
                            .file_name = "cube.gcode",
                            .started_at_unix = 1700000000}}};
}

// A linked record's file with something wrong spliced in: were any part of it used, the result
// would not be the default record.
std::string damaged(std::string_view wrong) {
  // `wrong` stands for the rest of the object after the account, so it must not end in a comma. It
  // may close the object itself: `"startAtLogin":true} x` makes a text ending in `} x}`, where the
  // record is whole but something follows it.
  return R"({"agentId":"a1","account":{"name":"Ana"},)" + std::string(wrong) + "}";
}

// Opens the list and its first job and stops after a comma, so a use has to go on with another key
// and close both with `}]`. It is a macro because the compiler joins only literals that stand side
// by side.
#define JOB_START R"("watchedJobs":[{"jobId":"j1","printerId":"p1","fileName":"cube.gcode",)"

struct LoadCase {
  std::string_view name;
  // No value means that no file is made, which is a different case from an empty text, a file of
  // zero bytes.
  std::optional<std::string> file;
  Settings want;
};

// Unknown keys, null for an optional field and a missing list are accepted. A wrong type, a known
// key given twice, a missing part of a job or text after the object costs the whole record, so
// those cases expect the default one and not the part that could be read.
TEST(Settings, LoadReadsOnlyWellFormedFilesAndNeverTouchesThem) {
  // Takes all 64 bits, so that 18446744073709551615 is compared exactly. One more,
  // 18446744073709551616, has to be rejected; wrapped round it would load as 0.
  auto with_start = [](std::uint64_t at) {
    auto s = linked();
    s.watched_jobs[0].started_at_unix = at;
    return s;
  };
  // Expected where startAtLogin is null and watchedJobs is missing: the first must load as no
  // value, which differs from false, the second as an empty list.
  auto unchosen = linked();
  unchosen.start_at_login.reset();
  unchosen.watched_jobs.clear();

  const std::vector<LoadCase> cases = {
      {"no file", std::nullopt, {}},
      {"empty file", "", {}},
      {"empty object", "{}", {}},
      {"blanks around the object", " \t\r\n{\"agentId\":\"a1\"}\r\n\t ", {.agent_id = "a1"}},
      {"every key, with keys of a later version",
       R"({"later":{"deep":[1,{"x":null}]},"agentId":"a1","account":{"name":"Ana","plan":"pro"},)"
       R"("startAtLogin":true,)" JOB_START R"("startedAtUnix":1700000000,"extra":[]}]})",
       linked()},
      {"nulls and a missing list",
       R"({"agentId":"a1","account":{"name":"Ana"},"startAtLogin":null})", unchosen},
      {"largest start time",
       damaged(R"("startAtLogin":true,)" JOB_START R"("startedAtUnix":18446744073709551615}])"),
       with_start(std::numeric_limits<std::uint64_t>::max())},
      {"start time beyond 64 bits",
       damaged(JOB_START R"("startedAtUnix":18446744073709551616}])"),
       {}},
      {"negative start time", damaged(JOB_START R"("startedAtUnix":-1}])"), {}},
      {"watched jobs null", damaged(R"("watchedJobs":null)"), {}},
      {"watched job without fileName",
       damaged(R"("watchedJobs":[{"jobId":"j1","printerId":"p1","startedAtUnix":1}])"),
       {}},
      {"watched job with a key twice",
       damaged(JOB_START R"("startedAtUnix":1,"jobId":"j2"}])"),
       {}},
      {"watched job as an array", damaged(R"("watchedJobs":[["j1","p1","cube.gcode",1]])"), {}},
      {"key twice", damaged(R"("agentId":"a2")"), {}},
      {"account without name", R"({"agentId":"a1","account":{"plan":"pro"}})", {}},
      {"account as an array", R"({"agentId":"a1","account":["Ana"]})", {}},
      {"startAtLogin as text", damaged(R"("startAtLogin":"yes")"), {}},
      {"agentId as a number", R"({"agentId":7,"account":{"name":"Ana"}})", {}},
      {"the record as an array", R"(["a1",{"name":"Ana"},true,[]])", {}},
      {"text after the closing brace", damaged(R"("startAtLogin":true} x)"), {}},
      {"a second object", damaged(R"("startAtLogin":true}{)"), {}},
      {"not JSON", "agentId = a1", {}},
      {"not UTF-8", "{\"agentId\":\"a\xff\",\"account\":{\"name\":\"Ana\"}}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const auto path = dir.path() / "config.json";
    if (c.file) spit(path, *c.file);
    EXPECT_EQ(load_settings(path), c.want);
    // Where c.file has no value, slurp must give none either, so this also shows that loading does
    // not create the file.
    EXPECT_EQ(slurp(path), c.file);
  }
}

// What a computer keeps about jobs under way: read apart from the rest of the file.
TEST(Settings, StartedPrintsAndOutcomesSurviveDamageElsewhereAndOnlyTheirOwnLosesThem) {
  // This fragment and the next have no comma at either end; the cases put the commas in when they
  // join them.
  const std::string starting =
      R"("startingJobs":[{"jobId":"j2","printerId":"p1","fileName":"vase.gcode","startedAtUnix":5}])";
  const std::string pending =
      R"("pendingOutcomes":[{"id":"j3","status":"failed","progress":0.5,"timeLeftSeconds":null,)"
      R"("error":"Voron stopped the print"}])";
  const WatchedJob vase{
      .job_id = "j2", .printer_id = "p1", .file_name = "vase.gcode", .started_at_unix = 5};
  const JobReport failed{
      .id = "j3", .status = JobStatus::Failed, .progress = 0.5, .error = "Voron stopped the print"};
  // Adds both lists to what is expected of the link: kept({}) says that the link was lost and the
  // lists survived.
  auto kept = [&](Settings s) {
    s.starting_jobs = {vase};
    s.pending_outcomes = {failed};
    return s;
  };
  Settings link_only{.agent_id = "a1", .account = Account{.name = "Ana"}};
  const std::vector<LoadCase> cases = {
      {"all well", damaged(starting + "," + pending), kept(link_only)},
      {"a damaged link",
       R"({"agentId":7,"account":{"name":"Ana"},)" + starting + "," + pending + "}", kept({})},
      {"a watched job without fileName",
       damaged(R"("watchedJobs":[{"jobId":"j1","printerId":"p1","startedAtUnix":1}],)" + starting +
               "," + pending),
       kept({})},
      {"an outcome without a status", damaged(starting + R"(,"pendingOutcomes":[{"id":"j3"}])"),
       [&] {
         // The damage stays within its list: the outcome without a status empties
         // pending_outcomes, while the link and the starting jobs are kept.
         auto s = link_only;
         s.starting_jobs = {vase};
         return s;
       }()},
      {"starting jobs twice", damaged(starting + "," + starting + "," + pending),
       [&] {
         // The two copies are the same, yet neither is picked: a repeated key counts as damage to
         // that list.
         auto s = link_only;
         s.pending_outcomes = {failed};
         return s;
       }()},
      {"not JSON any more", damaged(starting + "," + pending) + "}", {}},
  };
  // The last case has one brace too many, so the text as a whole is not JSON and the two lists are
  // lost with the rest.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const auto path = dir.path() / "config.json";
    spit(path, *c.file);
    EXPECT_EQ(load_settings(path), c.want);
  }
}

TEST(Settings, StartedPrintsAndOutcomesAreWrittenOnlyWhileThereAreAny) {
  const TempDir dir;
  const auto path = dir.path() / "config.json";
  Settings s{.agent_id = "a1",
             .starting_jobs = {{.job_id = "j2", .printer_id = "p1", .file_name = "vase.gcode"}},
             .pending_outcomes = {JobReport::make("j3", JobStatus::Done)}};
  // A whole number shows that progress keeps its decimal point, 1.0 and not 1. The time left and
  // the error stay unset and come out as null.
  s.pending_outcomes[0].progress = 1.0;
  ASSERT_TRUE(save_settings(s, path));
  EXPECT_EQ(slurp(path),
            "{\n"
            "  \"agentId\": \"a1\",\n"
            "  \"account\": null,\n"
            "  \"startAtLogin\": null,\n"
            "  \"watchedJobs\": [],\n"
            "  \"startingJobs\": [\n"
            "    {\n"
            "      \"jobId\": \"j2\",\n"
            "      \"printerId\": \"p1\",\n"
            "      \"fileName\": \"vase.gcode\",\n"
            "      \"startedAtUnix\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"pendingOutcomes\": [\n"
            "    {\n"
            "      \"id\": \"j3\",\n"
            "      \"status\": \"done\",\n"
            "      \"progress\": 1.0,\n"
            "      \"timeLeftSeconds\": null,\n"
            "      \"error\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(load_settings(path), s);
}

// Compared byte for byte: two blanks a level, null for a field without a value, [] for an empty
// watchedJobs and no newline at the end. The default record also shows that startingJobs and
// pendingOutcomes are left out when empty.
TEST(Settings, SaveWritesEveryKeyInOrderInThePrettyForm) {
  const TempDir dir;
  const auto path = dir.path() / "config.json";

  ASSERT_TRUE(save_settings({}, path));
  EXPECT_EQ(slurp(path),
            "{\n"
            "  \"agentId\": null,\n"
            "  \"account\": null,\n"
            "  \"startAtLogin\": null,\n"
            "  \"watchedJobs\": []\n"
            "}");

  const Settings full{
      .agent_id = "a\"b\\c\n\x01/",
      .account = Account{.name = "Zoë 🖨"},
      .start_at_login = false,
      .watched_jobs = {{.job_id = "j1", .printer_id = "p1", .file_name = "a.gcode"},
                       {.job_id = "j2",
                        .printer_id = "p2",
                        .file_name = "b.3mf",
                        .started_at_unix = std::numeric_limits<std::uint64_t>::max()}}};
  ASSERT_TRUE(save_settings(full, path));
  EXPECT_EQ(slurp(path),
            "{\n"
            "  \"agentId\": \"a\\\"b\\\\c\\n\\u0001/\",\n"
            "  \"account\": {\n"
            "    \"name\": \"Zoë 🖨\"\n"
            "  },\n"
            "  \"startAtLogin\": false,\n"
            "  \"watchedJobs\": [\n"
            "    {\n"
            "      \"jobId\": \"j1\",\n"
            "      \"printerId\": \"p1\",\n"
            "      \"fileName\": \"a.gcode\",\n"
            "      \"startedAtUnix\": 0\n"
            "    },\n"
            "    {\n"
            "      \"jobId\": \"j2\",\n"
            "      \"printerId\": \"p2\",\n"
            "      \"fileName\": \"b.3mf\",\n"
            "      \"startedAtUnix\": 18446744073709551615\n"
            "    }\n"
            "  ]\n"
            "}");
  // The largest start time has to come back exactly, which it would not if the number went through
  // a double on the way.
  EXPECT_EQ(load_settings(path), full);
}

TEST(Settings, SaveReplacesTheFileAndDropsKeysItDoesNotKnow) {
  const TempDir dir;
  const auto path = dir.path() / "config.json";
  const auto temporary = dir.path() / "config.json.tmp";
  // Fixes the result of the permission check at the end, which would otherwise depend on the umask
  // the test program was started with.
  const dira::testing::ScopedUmask umask(022);

  spit(path, R"({"agentId":"a1","later":true})");
  // Left by an earlier crash, longer than what is written now: it must be truncated.
  spit(temporary, std::string(10000, 'x'));
  ::chmod(temporary.c_str(), 0644);
  // The record has no field for `later`, so the key is lost on loading, and saving writes the file
  // anew instead of patching it.
  ASSERT_TRUE(save_settings(load_settings(path), path));
  EXPECT_EQ(slurp(path)->find("later"), std::string::npos);
  EXPECT_EQ(load_settings(path), Settings{.agent_id = "a1"});
  EXPECT_FALSE(std::filesystem::exists(temporary));

  // A new folder, so that the bits checked are those of a newly made file and not of the temporary
  // set to 0644 above: 0666 less the umask 022 is 0644.
  const auto fresh = dir.path() / "fresh" / "config.json";
  std::filesystem::create_directory(fresh.parent_path());
  ASSERT_TRUE(save_settings(linked(), fresh));
  EXPECT_EQ(dira::testing::permissions(fresh), 0644u);
}

struct FailCase {
  std::string_view name;
  // Runs after the first save, which has to succeed, and gets the path of the temporary file.
  std::function<void(const std::filesystem::path& temporary)> arrange;
  // Run in a child with this limit on the size of files it writes, so that writing fails.
  std::optional<rlim_t> file_size_limit;
  std::string_view want;
};

TEST(Settings, FailedSaveGivesTheSystemsTextAndLeavesTheOldFile) {
  const std::vector<FailCase> cases = {
      {"temporary name taken by a folder",
       [](const auto& temporary) { std::filesystem::create_directory(temporary); }, std::nullopt,
       "Is a directory"},
      {"write refused", [](const auto&) {}, 100, "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const auto path = dir.path() / "sub" / "config.json";
    std::filesystem::create_directory(path.parent_path());
    ASSERT_TRUE(save_settings({.agent_id = "old"}, path));
    const auto before = slurp(path);
    c.arrange(dir.path() / "sub" / "config.json.tmp");

    auto big = linked();
    // At about 125 bytes a job, fifty copies make over 6,000 bytes, far beyond the limit of 100 in
    // the second case.
    big.watched_jobs.resize(50, big.watched_jobs[0]);
    // The limit is set in a child because a lowered hard limit cannot be raised again without
    // privilege and would hold for the rest of the test program.
    const auto end = dira::testing::in_child([&]() -> std::string {
      if (c.file_size_limit) {
        // Writing past the limit raises SIGXFSZ, which ends a process by default. Ignored, it lets
        // the write fail with EFBIG, whose text the case expects.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{*c.file_size_limit, *c.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      const auto saved = save_settings(big, path);
      return saved ? "saved" : saved.error();
    });
    EXPECT_EQ(end.said, c.want);
    EXPECT_EQ(slurp(path), before);
  }
}

TEST(Settings, CrashBeforeTheRenameLeavesTheOldFileIntact) {
  const TempDir dir;
  const auto path = dir.path() / "config.json";
  const auto temporary = dir.path() / "config.json.tmp";
  ASSERT_TRUE(save_settings({.agent_id = "old"}, path));
  const auto old_text = slurp(path);

  const auto end = dira::testing::in_child([&]() -> std::string {
    // The filter cannot be taken off again, so it is set in the child; in the test program itself
    // it would kill a later save.
    dira::testing::die_at_next_rename();
    (void)save_settings(linked(), path);
    // Reached only if the save made no rename; the signal check then fails and prints this word.
    return "survived";
  });
  ASSERT_EQ(end.signal, SIGSYS) << end.said;
  EXPECT_EQ(slurp(path), old_text);
  EXPECT_EQ(load_settings(path), Settings{.agent_id = "old"});
  // The new record was complete beside it; the next save simply overwrites it.
  EXPECT_EQ(load_settings(temporary), linked());
  ASSERT_TRUE(save_settings({.agent_id = "next"}, path));
  EXPECT_EQ(load_settings(path), Settings{.agent_id = "next"});
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

// A child saves two records in turn without end and is killed at random moments; each time, the
// file must hold one of the two whole.
TEST(Settings, KilledSaveNeverLeavesAHalfWrittenFile) {
  const TempDir dir;
  const auto path = dir.path() / "config.json";
  auto many = linked();
  // A long text against a very short one: writing 3000 jobs gives the kill time to fall into a
  // save, and a cut or mixed file matches neither text.
  many.watched_jobs.resize(3000, many.watched_jobs[0]);
  const Settings few{.agent_id = "few"};
  ASSERT_TRUE(save_settings(few, path));
  const auto few_text = *slurp(path);
  ASSERT_TRUE(save_settings(many, path));
  const auto many_text = *slurp(path);

  // The fixed seed repeats the pauses from run to run; where in a save the kill lands still
  // depends on the scheduler.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int> pause_us(0, 3000);
  for (int round = 0; round < 200; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ready[0]);
      for (long i = 0; i < 100000; ++i) {
        (void)save_settings(i % 2 == 0 ? few : many, path);
        // Tells the parent that the first save is done, so the pause is measured on a child
        // already at work. The `!` uses the result of write, since GCC warns about an ignored one
        // even under a cast to void.
        if (i == 0) (void)!::write(ready[1], "r", 1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that died early makes this read return 0
    // and fail instead of waiting without end.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    // Read after waitpid, when the child can no longer write. A missing file gives no value, which
    // equals neither text and fails too.
    const auto text = slurp(path);
    ASSERT_TRUE(text == few_text || text == many_text) << "round " << round;
  }
}

}  // namespace
