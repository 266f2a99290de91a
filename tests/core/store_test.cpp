/*
 * Checks two stores for secrets: FileStore, which keeps its entries in one JSON file, and
 * KeyringWithFileStore, which tries a keyring first and falls back to such a file. The tests call
 * the store and then look at the file from outside, so that the answer and the bytes on disk are
 * both checked. Failures are brought about by a folder in the way, a missing folder, a crash at
 * the rename or an in-memory keyring told to refuse.
 */
#include "dira-core/src/store.hpp"

#include <sys/stat.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/log/capture.hpp"
#include "tests/core/store_kit.hpp"

namespace {

using dira::core::FileStore;
using dira::testing::slurp;
using dira::testing::spit;
using dira::testing::TempDir;

using Found = std::expected<std::optional<std::string>, std::string>;

// Success without an entry, which is not an error: the expected holds a value, and that value is
// an empty optional.
const Found kNothing = std::optional<std::string>();
Found found(std::string secret) {
  return std::optional<std::string>(std::move(secret));
}

class FileStoreTest : public ::testing::Test {
 protected:
  // The order of the members matters: the paths are made from dir, and the store from path. They
  // are destroyed in reverse, so the folder outlives the store.
  TempDir dir;
  std::filesystem::path path = dir.path() / "secrets.json";
  // Where the store writes before its rename. The ending is replaced, secrets.tmp, and not added
  // to as in config.json.tmp.
  std::filesystem::path temporary = dir.path() / "secrets.tmp";
  FileStore store{path};
};

TEST_F(FileStoreTest, KeepsEntriesInTheFileInByteOrder) {
  EXPECT_EQ(store.name(), "file");
  EXPECT_FALSE(std::filesystem::exists(path));  // constructing touched nothing
  EXPECT_EQ(store.get("p/token"), kNothing);

  // Set against the alphabet, so that the order in the file cannot be the order of arrival.
  ASSERT_TRUE(store.set("b", "two"));
  ASSERT_TRUE(store.set("a", "one"));
  EXPECT_EQ(slurp(path), "{\n  \"a\": \"one\",\n  \"b\": \"two\"\n}");

  // Byte order puts capitals before small letters and a multi-byte character after both.
  ASSERT_TRUE(store.set("é", "q\"\\\n\x1f ü"));
  // Their first bytes are 0x42 for B, 0x61 for a, 0x62 for b and 0xC3 for é, which gives the order
  // expected below.
  ASSERT_TRUE(store.set("B", "x"));
  ASSERT_TRUE(store.set("b", "three"));
  EXPECT_EQ(slurp(path),
            "{\n  \"B\": \"x\",\n  \"a\": \"one\",\n  \"b\": \"three\",\n"
            "  \"é\": \"q\\\"\\\\\\n\\u001f ü\"\n}");
  EXPECT_EQ(store.get("é"), found("q\"\\\n\x1f ü"));
  EXPECT_EQ(store.get("b"), found("three"));
  EXPECT_EQ(store.get("A"), kNothing);
  EXPECT_FALSE(std::filesystem::exists(temporary));

  for (const char* entry : {"a", "b", "B", "é"}) ASSERT_TRUE(store.remove(entry));
  // Taking out the last entry leaves an empty object, not an empty or missing file.
  EXPECT_EQ(slurp(path), "{}");
}

TEST_F(FileStoreTest, HandEditsCountAtTheNextOperation) {
  // No copy is kept: the file is read again every time, and a repeated name keeps its last value.
  spit(path, R"( {"t": "first", "u": "x", "t": "last"} )");
  EXPECT_EQ(store.get("t"), found("last"));
  spit(path, R"({"t": "edited"})");
  EXPECT_EQ(store.get("t"), found("edited"));
}

TEST_F(FileStoreTest, MalformedFilesReadAsEmptyAndAreReplacedByTheNextSet) {
  // One bad value spoils the whole file: in {"a":"x","n":1} the entry a is sound, yet get finds
  // nothing, and the next set writes its own entry alone.
  for (const std::string_view bad : {"[]", R"({"a":"x","n":1})", R"({"a":"x"} {})", R"({"a":"x")",
                                     "", "a=x", "{\"a\":\"\xff\"}", R"({"a":null})"}) {
    SCOPED_TRACE(bad);
    spit(path, bad);
    EXPECT_EQ(store.get("a"), kNothing);
    EXPECT_EQ(slurp(path), std::string(bad));  // reading changes nothing
    ASSERT_TRUE(store.set("b", "y"));
    EXPECT_EQ(slurp(path), "{\n  \"b\": \"y\"\n}");
  }
}

TEST_F(FileStoreTest, RemovingAMissingEntryWritesNothing) {
  ASSERT_TRUE(store.remove("p/token"));
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(store.set("a", "one"));
  // A rewrite would leave the same bytes, so the bytes cannot show that nothing was written. The
  // time can: set far back, it would jump to the present with a write.
  const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
  ASSERT_TRUE(store.remove("p/token"));
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(store.get("a"), found("one"));
}

TEST_F(FileStoreTest, TheFileIsForItsOwnerOnly) {
  struct Case {
    mode_t umask;
    bool stale_temporary;
    unsigned want;
  };
  // The wanted bits are 0600 less the umask: 022 takes nothing from them, while 0277 also takes
  // the owner's write bit and leaves 0400.
  for (const Case c : {Case{022, false, 0600}, Case{0277, false, 0400}, Case{022, true, 0600}}) {
    SCOPED_TRACE(c.umask);
    // Each case has to make the file anew, or its bits might be those of the case before.
    std::filesystem::remove(path);
    const dira::testing::ScopedUmask umask(c.umask);
    if (c.stale_temporary) {
      // Left behind by a crash with wider bits; they must not pass on to the secrets.
      spit(temporary, "{}");
      ::chmod(temporary.c_str(), 0644);
    }
    ASSERT_TRUE(store.set("a", "one"));
    EXPECT_EQ(dira::testing::permissions(path), c.want);
  }
}

TEST_F(FileStoreTest, AFailedWriteKeepsTheOldFile) {
  ASSERT_TRUE(store.set("a", "one"));
  const auto before = slurp(path);
  // A folder under the temporary name makes the write fail before the real file is touched.
  std::filesystem::create_directory(temporary);
  EXPECT_EQ(store.set("b", "two"), std::unexpected(std::string("Is a directory")));
  // remove writes the remaining entries the same way as set, so it can fail the same way and must
  // then keep the entry.
  EXPECT_EQ(store.remove("a"), std::unexpected(std::string("Is a directory")));
  EXPECT_EQ(slurp(path), before);

  // A crash at the rename leaves the old file too.
  std::filesystem::remove(temporary);
  const auto end = dira::testing::in_child([&]() -> std::string {
    dira::testing::die_at_next_rename();
    (void)store.set("b", "two");
    return "survived";
  });
  EXPECT_EQ(end.signal, SIGSYS);
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(store.get("b"), kNothing);
}

TEST_F(FileStoreTest, RefusesTextThatJsonCannotCarry) {
  // Written as it is, the bytes would come back as U+FFFD: a changed secret that reads as saved.
  EXPECT_EQ(store.set("a", "\xff\xfe"), std::unexpected(std::string("Data is not UTF-8 encoded")));
  // The entry's name becomes a key in the same JSON, so it is checked as well; 0xC3 opens a
  // two-byte character that is not finished here.
  EXPECT_EQ(store.set("\xc3", "x"), std::unexpected(std::string("Data is not UTF-8 encoded")));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FileStoreTest, ConcurrentChangesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // The threads use different names, but each change reads and rewrites the one file they
      // share. If two such changes overlapped, the later rewrite would drop the other's entry.
      for (int i = 0; i < kEach; ++i) {
        const auto entry = "p/printer/" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(store.set(entry, "s" + entry));
        // Entries with odd numbers are taken out again: of 0 to 24 the 13 even ones stay, 104 over
        // the eight threads.
        if (i % 2 == 1) {
          ASSERT_TRUE(store.remove(entry));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const auto entry = "p/printer/" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(store.get(entry), i % 2 == 1 ? kNothing : found("s" + entry)) << entry;
    }
  }
}

TEST_F(FileStoreTest, LogsNoSecret) {
  const dira::log::ScopedCapture capture;
  const std::string secret = "correct-horse-battery-staple";
  ASSERT_TRUE(store.set("p/token", secret));
  ASSERT_EQ(store.get("p/token"), found(secret));
  ASSERT_TRUE(store.remove("p/token"));
  // The number makes the file malformed while the secret stands in it, so a message that quoted
  // the text would give the secret away.
  spit(path, R"({"p/token": ")" + secret + R"(", "n": 1})");
  EXPECT_EQ(store.get("p/token"), kNothing);
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    for (const auto& [key, value] : record.fields) EXPECT_EQ(value.find(secret), std::string::npos);
  }
}

}  // namespace

namespace {

using dira::core::KeyringWithFileStore;
using dira::core::SecretStore;

// A keyring that answers, and stores only while `refuse` is empty.
class Keyring final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, std::string> get(std::string_view entry) override {
    auto it = entries.find(std::string(entry));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, std::string> set(std::string_view entry, std::string_view secret) override {
    // Only set looks at `refuse`; entries stored earlier can still be read and removed while it
    // refuses.
    if (!refuse.empty()) return std::unexpected(refuse);
    entries[std::string(entry)] = secret;
    return {};
  }
  std::expected<void, std::string> remove(std::string_view entry) override {
    entries.erase(std::string(entry));
    return {};
  }
  [[nodiscard]] std::string_view name() const override { return "keychain"; }

  std::map<std::string, std::string> entries;
  std::string refuse;
};

TEST(KeyringWithFileStore, KeepsInThePrivateFileWhatTheKeyringCannotStore) {
  TempDir dir;
  const auto path = dir.path() / "secrets.json";
  // Shared with the store, so the test can change `refuse` and look into `entries` between calls.
  auto keyring = std::make_shared<Keyring>();
  KeyringWithFileStore store(keyring, path);
  EXPECT_EQ(store.name(), "keychain");

  // Stored in the keyring, nothing goes to the file.
  ASSERT_TRUE(store.set("p/printer/1", "k1"));
  EXPECT_EQ(keyring->entries.at("p/printer/1"), "k1");
  EXPECT_FALSE(std::filesystem::exists(path));

  // Refused by the keyring, the secret is kept in the file, with a word in the log that does not
  // hold the secret, and found again.
  keyring->refuse =
      "Platform secure storage failure: Object does not exist at path "
      "“/org/freedesktop/secrets/collection/login”";
  {
    dira::log::ScopedCapture capture;
    ASSERT_TRUE(store.set("p/token", "tok-7"));
    ASSERT_EQ(capture.records().size(), 1U);
    EXPECT_EQ(capture.records()[0].level, dira::log::Level::warn);
    EXPECT_EQ(capture.records()[0].message, "the keychain couldn't store p/token (" +
                                                keyring->refuse + "); keeping it in secrets.json");
  }
  EXPECT_EQ(slurp(path), "{\n  \"p/token\": \"tok-7\"\n}");
  // The mask 077 picks the bits of group and others; the owner's may vary with the umask.
  EXPECT_EQ(dira::testing::permissions(path) & 077, 0U);
  // This one comes from the file and the next from the keyring, so get has to look in both.
  EXPECT_EQ(store.get("p/token"), found("tok-7"));
  EXPECT_EQ(store.get("p/printer/1"), found("k1"));
  EXPECT_EQ(store.get("p/none"), kNothing);

  // Once the keyring takes it, the copy leaves the file.
  keyring->refuse.clear();
  // The file still holds tok-7 here. Left there, it would be a second, outdated value for the same
  // entry.
  ASSERT_TRUE(store.set("p/token", "tok-8"));
  EXPECT_EQ(keyring->entries.at("p/token"), "tok-8");
  EXPECT_EQ(slurp(path), "{}");

  // Removing clears both.
  keyring->refuse = "refused";
  // k2 goes to the file while tok-8 stays in the keyring, so the two removals below each find
  // their entry in a different place.
  ASSERT_TRUE(store.set("p/printer/2", "k2"));
  ASSERT_TRUE(store.remove("p/printer/2"));
  ASSERT_TRUE(store.remove("p/token"));
  EXPECT_EQ(store.get("p/printer/2"), kNothing);
  EXPECT_EQ(store.get("p/token"), kNothing);
  EXPECT_EQ(slurp(path), "{}");
}

TEST(KeyringWithFileStore, FailsWithTheKeyringsTextWhenTheFileCannotTakeItEither) {
  TempDir dir;
  auto keyring = std::make_shared<Keyring>();
  keyring->refuse = "Platform secure storage failure: no collection";
  // The folder `missing` is not made, so the file cannot be written either.
  KeyringWithFileStore store(keyring, dir.path() / "missing" / "secrets.json");
  dira::log::ScopedCapture capture;
  // The caller gets the keyring's text, not that of the failed file write.
  EXPECT_EQ(store.set("p/token", "tok"),
            std::unexpected(std::string("Platform secure storage failure: no collection")));
  EXPECT_EQ(capture.records().size(), 2U);
}

}  // namespace
