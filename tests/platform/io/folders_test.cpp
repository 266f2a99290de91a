/*
 * Checks the modes that create_private_folders gives to new folders, that it leaves existing ones
 * alone, and the error it returns when a file is in the way. Each test works in its own TempDir,
 * and mode_of reads the result back from disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/io/folders.hpp"
#include "tests/platform/process/kit.hpp"

namespace dira::platform {
namespace {

namespace fs = std::filesystem;
using dira::testing::TempDir;

// The mask keeps the set-id and sticky bits too, so a stray one would fail the comparisons.
fs::perms mode_of(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::all;
}

TEST(PrivateFolders, MissingFoldersAreMadeForTheUserAloneAndOthersKeepTheirMode) {
  TempDir temp;
  const fs::path base = temp.path() / "shared";
  fs::create_directory(base);
  fs::permissions(base, fs::perms(0755));
  const auto umask_before = ::umask(0);  // the most lenient umask, so 0700 comes from the call
  // The umask belongs to the whole process, so it is put back before ASSERT_FALSE, which can leave
  // the test early.
  const auto made = create_private_folders(base / "config" / "autostart/");
  ::umask(umask_before);
  ASSERT_FALSE(made) << made.message();
  EXPECT_EQ(mode_of(base), fs::perms(0755));
  EXPECT_EQ(mode_of(base / "config"), fs::perms(0700));
  EXPECT_EQ(mode_of(base / "config" / "autostart"), fs::perms(0700));

  // Once there, nothing is changed or made again.
  fs::permissions(base / "config", fs::perms(0750));
  EXPECT_FALSE(create_private_folders(base / "config"));
  EXPECT_EQ(mode_of(base / "config"), fs::perms(0750));
}

TEST(PrivateFolders, AFileInTheWayIsAnError) {
  TempDir temp;
  std::ofstream(temp.path() / "file") << "x";
  EXPECT_EQ(create_private_folders(temp.path() / "file"), std::errc::not_a_directory);
  EXPECT_EQ(create_private_folders(temp.path() / "file" / "below"), std::errc::not_a_directory);
}

}  // namespace
}  // namespace dira::platform
