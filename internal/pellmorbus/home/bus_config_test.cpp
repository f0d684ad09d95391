/*
 * Checks the private bus files and the bus configuration against real files in a temporary home.
 * The compare-and-swap tests play two writers in sequence: both use the same loaded version, and
 * the second must get false and leave the content alone. Other cases cover refused names,
 * permissions, the exact JSON written, and documents or file types that must fail to load.
 * Expected versions come from hashing the content directly, so the tests do not rely on the loader
 * for them alone.
 */
#include "internal/pellmorbus/home/bus_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

class BusFilesTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Cleared so that a value in the developer's environment cannot influence how the ferlins home
    // resolves.
    UnsetEnv("FERLINS_HOME");
    auto paths = AccountHomePaths();
    ASSERT_TRUE(paths);
    paths_ = *paths;
  }
  Paths paths_;
};

TEST_F(BusFilesTest, FileNamesAreCheckedBeforeAnythingIsOpened) {
  // Covers the empty name, both kinds of slash at the start, middle or end, and the two dot names.
  for (const char* name : {"", "a/b", "/abs", "a\\b", ".", "..", "dir/"}) {
    EXPECT_EQ(detail::validatePrivateBusFileName(name).Message(), "invalid private bus file name") << name;
    EXPECT_FAILS_WITH(LoadPrivateBusFile(name, paths_), "invalid private bus file name");
    EXPECT_FAILS_WITH(ReplacePrivateBusFileIfCurrent(name, "missing", false, "x", paths_),
              "invalid private bus file name");
    EXPECT_FAILS_WITH(DeletePrivateBusFileIfCurrent(name, "missing", false, paths_),
              "invalid private bus file name");
  }
  // Replace and delete normally create directories for the lock. The absent home proves that the
  // name check came first.
  EXPECT_FALSE(Exists("user/.pellmor-io"));
  EXPECT_FALSE(detail::validatePrivateBusFileName("daemon-pair-pending.json"));
}

TEST_F(BusFilesTest, CompareAndSwap) {
  const std::string name = "daemon-pair-pending.json";
  auto absent = LoadPrivateBusFile(name, paths_);
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_FALSE(absent->Exists);
  EXPECT_EQ(absent->Version, "missing");

  // Create when absent; a second creator that saw it absent loses.
  EXPECT_EQ(ReplacePrivateBusFileIfCurrent(name, "missing", false, "{\"a\":1}\n", paths_), true);
  // The first replace created the home, the bus directory and the file, with private modes.
  EXPECT_EQ(Perm("user/.pellmor-io"), 0700u);
  EXPECT_EQ(Perm("user/.pellmor-io/bus"), 0700u);
  EXPECT_EQ(Perm("user/.pellmor-io/bus/" + name), 0600u);
  // The file now exists with a hash as its version, so "missing" and false no longer match.
  EXPECT_EQ(ReplacePrivateBusFileIfCurrent(name, "missing", false, "{\"b\":1}\n", paths_), false);

  auto loaded = LoadPrivateBusFile(name, paths_);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->Exists);
  EXPECT_EQ(loaded->Content, "{\"a\":1}\n");
  EXPECT_EQ(loaded->Version, base::SHA256Hex("{\"a\":1}\n"));

  // Two writers that loaded the same version: only the first wins.
  EXPECT_EQ(ReplacePrivateBusFileIfCurrent(name, loaded->Version, true, "{\"c\":1}\n", paths_), true);
  // The version in loaded is the hash of the "a" document, but the "c" document is now on disk.
  EXPECT_EQ(ReplacePrivateBusFileIfCurrent(name, loaded->Version, true, "{\"d\":1}\n", paths_), false);
  EXPECT_EQ(LoadPrivateBusFile(name, paths_)->Content, "{\"c\":1}\n");
  // The right version with the wrong existence does not hold either.
  std::string current = LoadPrivateBusFile(name, paths_)->Version;
  EXPECT_EQ(ReplacePrivateBusFileIfCurrent(name, current, false, "x", paths_), false);

  // A stale version must not delete: loaded still carries the first content's hash.
  EXPECT_EQ(DeletePrivateBusFileIfCurrent(name, loaded->Version, true, paths_), false);
  EXPECT_TRUE(Exists("user/.pellmor-io/bus/" + name));
  EXPECT_EQ(DeletePrivateBusFileIfCurrent(name, current, true, paths_), true);
  EXPECT_FALSE(Exists("user/.pellmor-io/bus/" + name));
  // Deleting the file leaves its lock file in place. Unlinking a lock file would let two processes
  // lock different files under one name.
  EXPECT_TRUE(Exists("user/.pellmor-io/bus/" + name + ".lock"));
  // Expected absent and absent: true, nothing done.
  EXPECT_EQ(DeletePrivateBusFileIfCurrent(name, "missing", false, paths_), true);
}

TEST_F(BusFilesTest, UntrustedFilesAreErrors) {
  const std::string name = "pending.json";
  ASSERT_EQ(ReplacePrivateBusFileIfCurrent(name, "missing", false, "x", paths_), true);
  // Opens the file to group and others, which the loader must refuse even though the content is
  // unchanged.
  ASSERT_EQ(::chmod(P("user/.pellmor-io/bus/" + name).c_str(), 0644), 0);
  auto shared = LoadPrivateBusFile(name, paths_);
  ASSERT_FALSE(shared);
  auto replace = ReplacePrivateBusFileIfCurrent(name, base::SHA256Hex("x"), true, "y", paths_);
  ASSERT_FALSE(replace);
  // Replace loads the current file before comparing, so the loader's error comes through
  // unaltered, although the version passed is the right one.
  EXPECT_EQ(replace.error().Message(), shared.error().Message());
  EXPECT_EQ(Get("user/.pellmor-io/bus/" + name), "x");
}

TEST_F(BusFilesTest, BusConfiguration) {
  auto none = ReadBusConfig(paths_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Exists);
  EXPECT_EQ(none->Config, BusConfig{});

  // A zero version is written as 2, and an empty home leaves its key out.
  ASSERT_FALSE(WriteBusConfig(BusConfig{}, paths_));
  EXPECT_EQ(Get("user/.pellmor-io/bus/config.json"), "{\n  \"version\": 2\n}\n");
  EXPECT_EQ(Perm("user/.pellmor-io/bus/config.json"), 0600u);
  EXPECT_EQ(Perm("user/.pellmor-io/bus"), 0700u);
  auto empty = ReadBusConfig(paths_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Exists);
  EXPECT_EQ(empty->Config, (BusConfig{.Version = 2}));

  // The tilde expands to the user home and the ".." is folded away, so "~/teams/../team" is stored
  // as the absolute user/team.
  ASSERT_FALSE(WriteBusConfig(BusConfig{.FerlinsHome = "~/teams/../team"}, paths_));
  EXPECT_EQ(Get("user/.pellmor-io/bus/config.json"),
            "{\n  \"version\": 2,\n  \"ferlins_home\": \"" + P("user/team") + "\"\n}\n");
  EXPECT_EQ(ReadBusConfig(paths_)->Config, (BusConfig{.Version = 2, .FerlinsHome = P("user/team")}));

  EXPECT_EQ(WriteBusConfig(BusConfig{.FerlinsHome = "relative"}, paths_).Message(), "invalid ferlins home");

  // Here the message matters: the second case has no version at all and must fail like a wrong
  // one, not pass as a default.
  struct Case {
    const char* text;
    const char* message;
  } bad[] = {
      {R"({"version": 1, "ferlins_home": "/x"})", "unsupported bus config version"},
      {R"({"ferlins_home": "/x"})", "unsupported bus config version"},
      {R"({"version": 2, "ferlins_home": "team"})", "invalid ferlins home"},
  };
  for (const auto& c : bad) {
    Put("user/.pellmor-io/bus/config.json", c.text);
    auto got = ReadBusConfig(paths_);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // Truncated JSON, a non-object document and a version given as a string. The parser's wording is
  // not pinned, just the failure.
  for (const char* text : {"{", "[]", R"({"version": "2"})"}) {
    Put("user/.pellmor-io/bus/config.json", text);
    EXPECT_FALSE(ReadBusConfig(paths_)) << text;
  }
  // Unknown keys are ignored, and a "~" home written by hand is expanded on reading.
  Put("user/.pellmor-io/bus/config.json", R"({"version": 2, "ferlins_home": "~/t", "other": true})");
  EXPECT_EQ(ReadBusConfig(paths_)->Config.FerlinsHome, P("user/t"));

  // A FIFO or a link placed at the name is an error at once, never a wait
  // for a writer or a read of the link's target.
  ASSERT_EQ(::unlink(P("user/.pellmor-io/bus/config.json").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("user/.pellmor-io/bus/config.json").c_str(), 0600), 0);
  auto fifo = ReadBusConfig(paths_);
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().Message().find("not a regular file"), std::string::npos) << fifo.error().Message();
  ASSERT_EQ(::unlink(P("user/.pellmor-io/bus/config.json").c_str()), 0);
  // The link's target is itself a valid configuration, so the read can fail just because the link
  // is refused, not because of the content.
  Put("elsewhere.json", R"({"version": 2})");
  ASSERT_EQ(::symlink(P("elsewhere.json").c_str(), P("user/.pellmor-io/bus/config.json").c_str()), 0);
  EXPECT_FALSE(ReadBusConfig(paths_));
}

}  // namespace
}  // namespace pellmorbus
