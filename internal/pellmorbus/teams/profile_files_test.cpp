/*
 * Runs the preparation, target checks and write transaction of a bot's profile files against real
 * files in a test home, checking the exact refusal texts. The two table tests lay one situation at
 * a time at a single profile path and ask whether it may be overwritten. The two transaction tests
 * replace the FerlinsWriteFile seam, so they can fail a chosen write or record the kind of each
 * one while the real atomic writer still does the work. The credential rename plan and the step
 * that runs after the registry write are not exercised here.
 */
#include "internal/pellmorbus/teams/profile_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace {

using ::testing::ElementsAre;

// Adds a team directory, passed as ferlinsHome, to the profile home of the base fixture.
class ProfileFilesTest : public testing::ProfileHomeTest {
 protected:
  // The base set-up runs first because P and paths_ come from it. The directory must exist before
  // WriteRegistry puts a file in it.
  void SetUp() override {
    ProfileHomeTest::SetUp();
    team_ = P("team");
    ASSERT_FALSE(base::Mkdir(team_, 0700));
  }
  // Replaces the whole registry with these entries, in the file that the alias target check reads
  // when it is given team_.
  void WriteRegistry(const std::vector<BotRegistryEntry>& entries) {
    Put("team/registry.json", EncodeFerlinsRegistry(entries));
  }
  std::string team_;
};

// Each row breaks one input and expects the refusal in the agent-team's words. An empty handle
// counts as a missing credential even though a secret is given, and "Codex" is refused because
// runtime names are case-sensitive.
TEST_F(ProfileFilesTest, PreparationSpeaksTheAgentTeamsWords) {
  struct Case {
    std::string handle, secret, runtime, model, error;
  } cases[] = {
      {"", "as_s", "", "", "missing Ferlins agent credential"},
      {"Atlas.acme", "as_s", "", "", "invalid Ferlins agent handle"},
      {"atlas.acme", "as_s", "Codex", "", "invalid Ferlins runtime"},
      {"atlas.acme", "as_s", "", "bad\nmodel", "invalid Ferlins model"},
  };
  for (const auto& c : cases) {
    auto got = prepareFerlinsAgentProfileWithRuntimeAndModel(c.handle, c.secret, "https://a.example", c.runtime,
                                                             c.model, paths_);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // The binding is what gets refused here, and its message arrives unchanged because the
  // translation covers four refusals and passes any other on.
  auto bound = prepareBoundFerlinsAgentProfileWithRuntimeAndModel(
      "atlas.acme", "as_s", "https://a.example", " codex ", "", paths_,
      AgentProfileBinding{.AgentID = "x", .CredentialID = "cred_1", .CredentialKind = "k", .DaemonID = "dmn_1"});
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().Message(), "invalid stable profile binding");  // not one of the four: passed on

  // Three aliases go in and one comes out: " " is blank, "NOVA.acme" is the primary in another
  // case, and " old.acme " is trimmed to "old.acme".
  auto aliases = prepareFerlinsAgentProfileAliases(team_, "nova.acme", {" ", "NOVA.acme", " old.acme "}, "bot_1",
                                                   "ag_1", paths_);
  ASSERT_TRUE(aliases) << aliases.error().Message();
  ASSERT_EQ(aliases->size(), 1u);
  EXPECT_EQ((*aliases)[0].Path, AgentPath("old.acme"));
  // The bytes are compared exactly: keys in alphabetical order, two-space indent and a final
  // newline. A change in the encoder's layout fails here even if the JSON means the same.
  EXPECT_EQ((*aliases)[0].Data,
            "{\n  \"alias_of\": \"nova.acme\",\n  \"bot_agent_id\": \"ag_1\",\n  \"bot_id\": \"bot_1\",\n"
            "  \"disabled_for_polling\": true,\n  \"profile_kind\": \"alias\"\n}\n");
  // A malformed alias fails the whole call instead of being skipped as a blank one is.
  auto bad = prepareFerlinsAgentProfileAliases(team_, "nova.acme", {"not a handle"}, "bot_1", "ag_1", paths_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid Ferlins alias handle");
}

// An existing alias file may be replaced when it points at the primary, or carries the same bot id
// or the same bot agent id. An existing primary may be replaced only when the registry ties the
// alias to this bot; without a registry the answer is a refusal.
TEST_F(ProfileFilesTest, AliasTargetTable) {
  const std::string path = AgentPath("old.acme");
  struct Case {
    const char* what;
    // Called inside the loop, after the clean-up, so that a row finds nothing but what it lays
    // itself.
    std::function<void()> lay;
    std::string error;  // "" may be written
  } cases[] = {
      {"nothing", [] {}, ""},
      {"a symbolic link", [&] { ASSERT_EQ(::symlink("/etc/hostname", path.c_str()), 0); },
       R"(Ferlins alias profile "old.acme" cannot overwrite an unsafe profile path)"},
      {"a directory", [&] { ASSERT_FALSE(base::Mkdir(path, 0700)); },
       R"(Ferlins alias profile "old.acme" cannot overwrite an unsafe profile path)"},
      {"not JSON", [&] { PutAgentFile("old.acme.json", "{"); },
       R"(Ferlins alias profile "old.acme" cannot overwrite an invalid profile file)"},
      {"a polled alias", [&] { PutAgentFile("old.acme.json", R"({"profile_kind":"alias","alias_of":"x.acme"})"); },
       R"(Ferlins alias profile "old.acme" is not safe to replace)"},
      {"an alias of the primary in another case", [&] { PutAgentFile("old.acme.json", AliasText("NOVA.acme")); }, ""},
      {"an alias of the same bot id", [&] { PutAgentFile("old.acme.json", AliasText("x.acme", R"("bot_id": "bot_1")")); },
       ""},
      {"an alias of the same bot agent",
       [&] { PutAgentFile("old.acme.json", AliasText("x.acme", R"("bot_agent_id": "ag_1")")); }, ""},
      {"another bot's alias", [&] { PutAgentFile("old.acme.json", AliasText("x.acme", R"("bot_id": "bot_2")")); },
       R"(Ferlins alias profile "old.acme" already belongs to another bot)"},
      {"another kind", [&] { PutAgentFile("old.acme.json", R"({"profile_kind":"other","agent_secret":"s"})"); },
       R"(Ferlins alias profile "old.acme" cannot overwrite an unrecognized profile file)"},
      {"another handle", [&] { PutAgentFile("old.acme.json", ProfileText("other.acme")); },
       R"(Ferlins alias profile "old.acme" cannot overwrite an unrecognized profile file)"},
      {"no secret", [&] { PutAgentFile("old.acme.json", R"({"handle":"old.acme"})"); },
       R"(Ferlins alias profile "old.acme" cannot overwrite an unrecognized profile file)"},
      {"the bot's old primary, listed in the registry",
       [&] {
         PutProfile("old.acme");
         // The entry matches by bot_1 alone, having no bot agent id, and its alias "OLD.acme"
         // matches "old.acme" regardless of case.
         BotRegistryEntry e{.Name = "nova", .BotID = "bot_1", .Handle = "nova.acme", .HandleAliases = {"OLD.acme"}};
         WriteRegistry({e});
       },
       ""},
      {"a primary the registry does not list for the bot",
       [&] {
         PutProfile("old.acme");
         // Here the registry does know old.acme, but under bot_2, so a check that ignored the
         // identity would wrongly allow the write.
         BotRegistryEntry e{.Name = "zeta", .BotID = "bot_2", .Handle = "old.acme"};
         WriteRegistry({e});
       },
       R"(Ferlins alias profile "old.acme" already belongs to another bot)"},
      {"a primary, no registry", [&] { PutProfile("old.acme"); },
       R"(Ferlins alias profile "old.acme" already belongs to another bot)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)base::RemoveAll(path);
    (void)base::Remove(team_ + "/registry.json");
    c.lay();
    base::Error err = validateFerlinsAgentProfileAliasTarget(team_, "nova.acme", "old.acme", path, "bot_1", "ag_1");
    // An error that holds nothing has an empty message, so one comparison covers both allowed and
    // refused rows.
    EXPECT_EQ(err.Message(), c.error);
  }
}

// Three outcomes are told apart: write the file, leave it because the primary is already there, or
// refuse. A file with a secret but no handle counts as the primary, while "[]" is refused as
// invalid although it parses as JSON, since it is not an object.
TEST_F(ProfileFilesTest, CanonicalTargetTable) {
  const std::string path = AgentPath("nova.acme");
  struct Case {
    const char* what;
    std::function<void()> lay;
    std::string error;
    // Read only in rows without an error.
    bool write;
  } cases[] = {
      {"nothing", [] {}, "", true},
      {"a symbolic link", [&] { ASSERT_EQ(::symlink("/etc/hostname", path.c_str()), 0); },
       R"(Ferlins canonical profile "nova.acme" cannot overwrite an unsafe profile path)", false},
      {"not JSON", [&] { PutAgentFile("nova.acme.json", "[]"); },
       R"(Ferlins canonical profile "nova.acme" cannot overwrite an invalid profile file)", false},
      {"an alias", [&] { PutAgentFile("nova.acme.json", AliasText("x.acme")); },
       R"(Ferlins canonical profile "nova.acme" cannot overwrite an alias profile)", false},
      {"the primary already there", [&] { PutAgentFile("nova.acme.json", ProfileText("NOVA.acme")); }, "", false},
      {"a primary without a handle", [&] { PutAgentFile("nova.acme.json", R"({"agent_secret":"s"})"); }, "", false},
      {"another handle", [&] { PutAgentFile("nova.acme.json", ProfileText("other.acme")); },
       R"(Ferlins canonical profile "nova.acme" already belongs to another credential)", false},
      {"no secret", [&] { PutAgentFile("nova.acme.json", R"({"handle":"nova.acme"})"); },
       R"(Ferlins canonical profile "nova.acme" already belongs to another credential)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)base::RemoveAll(path);
    c.lay();
    auto got = shouldWriteFerlinsCanonicalProfileRepairTarget(path, "nova.acme");
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.write);
    }
  }
}

// Three runs share one set of writes: the second write fails, then the rollback fails too, and at
// last all succeed and are undone.
TEST_F(ProfileFilesTest, AFailedSecondWriteRestoresTheFirstAndLeavesTheThird) {
  PutAgentFile("a.acme.json", "first-old", 0640);
  PutAgentFile("c.acme.json", "third-old");
  std::vector<ferlinsAgentProfileFileWrite> writes{
      {AgentPath("a.acme"), "a-new"}, {AgentPath("b.acme"), "b-new"}, {AgentPath("c.acme"), "c-new"}};
  // Counts calls through the seam, restores included: call 1 writes a.acme, call 2 fails on
  // b.acme, and call 3 is the rollback of a.acme. c.acme is never reached.
  int n = 0;
  bool failRestore = false;
  base::ScopedOverride fail(FerlinsWriteFile,
                            [&](FerlinsFileWrite kind, const std::string& path, std::string_view data, mode_t mode) {
                              // "*" says the caller holds all the locks, so the rollback's writes
                              // must use the locked kind as well.
                              EXPECT_EQ(kind, FerlinsFileWrite::kProfileLocked);
                              ++n;
                              if (n == 2) return base::Error::New("disk full");
                              if (n == 3 && failRestore) return base::Error::New("read-only file system");
                              return WritePrivateFileAtomicExistingDir(path, data, mode);
                            });
  auto undo = writeFerlinsAgentProfileFilesTransactionWithLockedPath(writes, "*");
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error().Message(), "write Ferlins agent profile " + AgentPath("b.acme") + ": disk full");
  EXPECT_EQ(Get("user/.pellmor-io/agents/a.acme.json"), "first-old");
  // The mode must come back with the bytes; 0640 differs from the 0600 used when none was saved,
  // so a lost mode shows.
  EXPECT_EQ(Perm("user/.pellmor-io/agents/a.acme.json"), 0640u);
  EXPECT_FALSE(base::Lstat(AgentPath("b.acme")));
  EXPECT_EQ(Get("user/.pellmor-io/agents/c.acme.json"), "third-old");

  // Restarting the count makes calls 2 and 3 fall on the same steps again, this time with the
  // restore failing.
  n = 0;
  failRestore = true;
  undo = writeFerlinsAgentProfileFilesTransactionWithLockedPath(writes, "*");
  ASSERT_FALSE(undo);
  // Each text names its file.
  EXPECT_EQ(undo.error().Message(), "write Ferlins agent profile " + AgentPath("b.acme") +
                                        ": disk full (profile rollback failed: restore Ferlins agent profile " +
                                        AgentPath("a.acme") + ": read-only file system)");

  // A successful transaction's undo puts back what it replaced, newest first.
  failRestore = false;
  // Moves the count past 2 and 3, so no write of the last run fails.
  n = 100;
  // The failed rollback left "a-new" in a.acme, so the old bytes and mode are laid again. This
  // calls the writer directly and does not pass through the seam.
  ASSERT_FALSE(WritePrivateFileAtomicExistingDir(AgentPath("a.acme"), "first-old", 0640));
  undo = writeFerlinsAgentProfileFilesTransactionWithLockedPath(writes, "*");
  ASSERT_TRUE(undo) << undo.error().Message();
  EXPECT_EQ(Get("user/.pellmor-io/agents/b.acme.json"), "b-new");
  ASSERT_FALSE((*undo)());
  EXPECT_EQ(Get("user/.pellmor-io/agents/a.acme.json"), "first-old");
  EXPECT_EQ(Perm("user/.pellmor-io/agents/a.acme.json"), 0640u);
  // b.acme had no earlier file, so undoing its write means removing it.
  EXPECT_FALSE(base::Lstat(AgentPath("b.acme")));
  EXPECT_EQ(Get("user/.pellmor-io/agents/c.acme.json"), "third-old");
}

// The caller names b.acme as the file it has locked. a.acme must therefore go out as kProfile,
// under its own lock, and b.acme as kProfileLocked; the check also fixes the order of the writes.
TEST_F(ProfileFilesTest, OnlyTheLockedPathIsWrittenWithoutItsOwnLock) {
  std::vector<FerlinsFileWrite> kinds;
  base::ScopedOverride record(FerlinsWriteFile,
                              [&](FerlinsFileWrite kind, const std::string& path, std::string_view data, mode_t mode) {
                                kinds.push_back(kind);
                                return WritePrivateFileAtomicExistingDir(path, data, mode);
                              });
  auto undo = writeFerlinsAgentProfileFilesTransactionWithLockedPath(
      {{AgentPath("a.acme"), "a"}, {AgentPath("b.acme"), "b"}}, AgentPath("b.acme"));
  ASSERT_TRUE(undo);
  EXPECT_THAT(kinds, ElementsAre(FerlinsFileWrite::kProfile, FerlinsFileWrite::kProfileLocked));
}

}  // namespace
}  // namespace pellmorbus
