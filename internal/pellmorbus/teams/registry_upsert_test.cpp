/*
 * Runs the upsert against real files in a temporary home and checks the result by file bytes,
 * modes and exact messages. The fixture seeds a registry, calls the upsert and decodes what is on
 * disk afterwards. Failures come from replaced function seams, truncated profiles, a changed
 * directory mode and a forked process that holds the lock. The rename cases at the end also follow
 * the credential profile from the old handle to the new one, and back again after a failure.
 */
#include "internal/pellmorbus/teams/registry_upsert.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/seams.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"
#include "internal/pellmorbus/teams/registry_test_fixture.h"
#include "internal/pellmorbus/seams.h"
#include "internal/pellmorbus/teams/profile_files.h"

namespace pellmorbus {
namespace {

namespace fp = base::filepath;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RegistryUpsertTest : public testing::TeamHomeTest {
 protected:
  // Writes the entries directly, past the overlap rules and the validation, so a test can start
  // from a state the upsert itself might refuse.
  void WriteRegistry(const std::vector<BotRegistryEntry>& entries) {
    ASSERT_FALSE(base::MkdirAll(team_, 0700));
    ASSERT_FALSE(WritePrivateFileAtomic(Registry(), EncodeFerlinsRegistry(entries), 0600));
  }
  // A missing file and one that does not decode both give an empty list; tests that need to tell
  // them apart look at the file.
  std::vector<BotRegistryEntry> Stored() {
    auto data = base::ReadFile(Registry());
    if (!data) return {};
    auto entries = DecodeFerlinsRegistryEntries(*data);
    return entries ? *entries : std::vector<BotRegistryEntry>{};
  }
  // The after-write step comes before the preflight here, the reverse of the function under test.
  // With the defaults it is a plain upsert, the one form that also repairs a renamed profile.
  base::Result<BotRegistryEntry> Upsert(const BotRegistryEntry& e, ferlinsRegistryEntryStep after = nullptr,
                                        ferlinsRegistryEntryStep pre = nullptr,
                                        const AgentProfilesByHandle* set = nullptr) {
    return upsertFerlinsRegistryReturningEntryWithPreflight(team_, set, pre, after, paths_, e);
  }
};

TEST_F(RegistryUpsertTest, FirstUpsertCreatesThePrivateHomeAndAFailedAfterWriteRemovesTheFile) {
  PutProfile("atlas.acme");
  auto written = Upsert(Entry());
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(Perm("team"), 0700u);
  EXPECT_EQ(Perm("team/registry.json"), 0600u);
  EXPECT_EQ(Perm("team/.registry.lock"), 0600u);
  ASSERT_EQ(Stored().size(), 1u);
  // Decoding and encoding again must give the same bytes, so the stored form is stable across
  // rewrites.
  EXPECT_EQ(Get("team/registry.json"), EncodeFerlinsRegistry(Stored()));
  EXPECT_TRUE(Get("team/registry.json").ends_with("}\n"));

  // With the file gone, the next upsert records that none existed, and its rollback has to remove
  // the file instead of writing an old one.
  ASSERT_FALSE(base::Remove(Registry()));
  base::Error boom = base::Error::Sentinel("binding publication failed");
  auto failed = Upsert(Entry(), [&](const BotRegistryEntry&) { return boom; });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), boom));
  // Lstat failing is the proof that the file is gone.
  EXPECT_FALSE(base::Lstat(Registry()));

  // A failing restore keeps both texts, the first cause still reachable.
  WriteRegistry({Entry()});
  // Seeding bypasses the replaced function, so write 1 is the upsert's own and write 2 is the
  // restore, the one made to fail.
  int writes = 0;
  base::ScopedOverride failRestore(
      FerlinsWriteFile, [&](FerlinsFileWrite kind, const std::string& path, std::string_view data, mode_t mode) {
        if (kind == FerlinsFileWrite::kRegistry && ++writes == 2) return base::Error::New("disk full");
        return WritePrivateFileAtomic(path, data, mode);
      });
  failed = Upsert(Entry(), [&](const BotRegistryEntry&) { return boom; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "binding publication failed (registry rollback failed: restore Ferlins registry " +
                                          Registry() + ": disk full)");
  EXPECT_TRUE(base::Is(failed.error(), boom));
}

TEST_F(RegistryUpsertTest, ReRegisteringTheSameBotReplacesItsEntryAndKeepsWhatTheIncomingLacks) {
  PutProfile("atlas.acme");
  PutProfile("nova.acme");
  BotRegistryEntry old = Entry();
  old.DisplayName = "Atlas";
  old.SlugAliases = {"first"};
  old.HandleAliases = {"first.acme"};
  WriteRegistry({old, Entry("zeta", "zeta.acme", "bot_9", "ag_bot9")});
  PutProfile("zeta.acme");

  // Has no bot id, so the stored entry is found by "ag_bot1" alone and "bot_1" must be carried
  // over from it.
  BotRegistryEntry renamed = Entry("nova", "nova.acme", "", "ag_bot1");
  // A preflight that does nothing still switches the rename repair off, which leaves the merge as
  // the only source of the result.
  auto written = Upsert(renamed, nullptr, [](const BotRegistryEntry&) { return base::Error(); });
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->BotID, "bot_1");
  EXPECT_EQ(written->DisplayName, "Atlas");
  // The old name comes first, then the alias it already had.
  EXPECT_THAT(written->SlugAliases, ElementsAre("atlas", "first"));
  EXPECT_THAT(written->HandleAliases, ElementsAre("atlas.acme", "first.acme"));
  auto stored = Stored();
  // Two entries, not three: the renamed one took the place of "atlas".
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], *written);
  EXPECT_EQ(stored[1].Name, "zeta");
}

TEST_F(RegistryUpsertTest, OverlapRules) {
  struct Case {
    const char* what;
    BotRegistryEntry existing, incoming;
    std::string error;  // "" for no error
    // Looked at only in the cases that expect no error.
    bool same;
  } cases[] = {
      {"same bot id, other bot agent", Entry(), Entry("x", "x.acme", "bot_1", "ag_other"),
       R"(Ferlins registry bot id "bot_1" already belongs to another bot agent)", false},
      {"same bot agent, other bot id", Entry(), Entry("x", "x.acme", "bot_2", "ag_bot1"),
       R"(Ferlins registry bot agent "ag_bot1" already belongs to another bot)", false},
      {"another bot's slug, identities differ", Entry(), Entry("atlas", "x.acme", "bot_2", "ag_bot2"),
       R"(Ferlins registry label "atlas" already belongs to another bot)", false},
      {"a label in another case, no ids on one side", Entry(), Entry("ATLAS", "x.acme", "", ""), "", true},
      {"two bots without ids sharing their slug", Entry("atlas", "a.acme", "", ""),
       Entry("atlas", "b.acme", "", ""), "", true},
      {"a slug equal to another's handle alias, no ids",
       [this] {
         // The shared label is an alias on the stored side and the handle on the incoming side;
         // without ids it would have to be primary on both to mean the same bot.
         auto e = Entry();
         e.HandleAliases = {"old.acme"};
         return e;
       }(),
       Entry("x", "old.acme", "", ""), R"(Ferlins registry label "old.acme" already belongs to another bot)", false},
      {"nothing shared", Entry(), Entry("x", "x.acme", "bot_2", "ag_bot2"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ferlinsRegistryEntriesOverlap(c.existing, c.incoming);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.same);
  }

  // A refusal leaves the file alone: same bytes, same inode.
  PutProfile("atlas.acme");
  PutProfile("x.acme");
  WriteRegistry({Entry()});
  // An atomic write puts a new file in place, so comparing the file identity catches a rewrite
  // even if the bytes came out equal.
  auto before = base::Lstat(Registry());
  std::string bytes = Get("team/registry.json");
  auto refused = Upsert(Entry("x", "x.acme", "bot_1", "ag_other"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(Get("team/registry.json"), bytes);
  EXPECT_TRUE(base::Lstat(Registry())->SameFile(*before));
}

TEST_F(RegistryUpsertTest, ValidationBlocksOnUntrustedProfilesButNotOnABrokenAlias) {
  PutProfile("atlas.acme");
  // The JSON is cut off before its closing brace. It belongs to no registry entry, so this load
  // error is tolerated.
  PutAgentFile("broken.acme.json", "{\"profile_kind\": \"alias\"");
  auto written = Upsert(Entry());
  ASSERT_TRUE(written) << written.error().Message();

  // Makes the agents directory writable for everyone. The entry is the one just accepted, so the
  // mode alone causes the refusal.
  ASSERT_EQ(::chmod((home_ + "/agents").c_str(), 0777), 0);
  auto refused = Upsert(Entry());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), StartsWith("Ferlins registry validation failed: [{Code:"));
  EXPECT_THAT(refused.error().Message(), HasSubstr("Message:"));
}

// Another bot whose profile no longer loads (a truncated file) does not stop
// this one: its entry is written back as it was and reported with the file.
TEST_F(RegistryUpsertTest, AnotherBotsBrokenProfileIsReportedNotBlocking) {
  PutProfile("atlas.acme");
  PutProfile("zeta.acme");
  BotRegistryEntry zeta = Entry("zeta", "zeta.acme", "bot_9", "ag_bot9");
  WriteRegistry({zeta});
  // Replaces the good profile with one that breaks off inside a key, after the registry already
  // refers to it.
  PutAgentFile("zeta.acme.json", "{\"handle\": \"zeta.acme\", \"agent_sec");

  std::vector<std::string> warnings;
  auto written = upsertFerlinsRegistryReturningEntryWithPreflight(team_, nullptr, nullptr, nullptr, paths_, Entry(),
                                                                  &warnings);
  ASSERT_TRUE(written) << written.error().Message();
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Name, "atlas");
  // Compares the whole entry, as the broken bot must be written back unchanged.
  EXPECT_EQ(stored[1], zeta);
  ASSERT_EQ(warnings.size(), 1u);
  // Joins three sources: the bot's own error, the path its entry refers to, and the profile
  // loader's reason for that file.
  EXPECT_EQ(warnings[0], "Ferlins bot \"zeta\" is not loaded (credential profile not loaded): " +
                             AgentPath("zeta.acme") +
                             ": invalid profile json; fix that file or register the bot again");

  // The registering bot's own entry still has to load.
  BotRegistryEntry nova = Entry("nova", "nova.acme", "bot_2", "ag_bot2");
  // No profile was put for "nova.acme". The same kind of error that is tolerated for zeta blocks
  // here, because it concerns the bot being registered.
  auto refused = Upsert(nova);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), StartsWith("Ferlins registry validation failed: "));
  EXPECT_THAT(refused.error().Message(), HasSubstr("Bot:nova"));

  // Still atlas and zeta: the refused upsert added nothing.
  EXPECT_EQ(Stored().size(), 2u);
}

// One process holds the registry lock: the upsert waits and goes on once it
// is released.
TEST_F(RegistryUpsertTest, WaitsForAnotherProcessHoldingTheLock) {
  PutProfile("atlas.acme");
  // The child opens the lock file before an upsert has had the chance to create the home.
  ASSERT_FALSE(base::MkdirAll(team_, 0700));
  // Two pipes set the order: the child reports through `held` that it has the lock, and waits on
  // `release` until it may exit.
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  // Forked before the async thread is started, so the child is not split off from a process with
  // that thread running.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Leaves with _exit throughout, so no test teardown or destructor runs in the child. Its exit
    // closes the descriptor, which releases the flock.
    int fd = ::open((team_ + "/.registry.lock").c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char b = 'x';
    (void)!::write(held[1], &b, 1);
    (void)!::read(release[0], &b, 1);
    ::_exit(0);
  }
  char b;
  // Blocks until the child holds the lock; without this the upsert could get there first.
  ASSERT_EQ(::read(held[0], &b, 1), 1);
  auto done = std::async(std::launch::async, [&] { return Upsert(Entry()); });
  // Still not ready after 300 ms, and with no registry file written, the upsert is waiting for the
  // lock and has not failed.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(base::Lstat(Registry()));
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  // The long limit is only there to end a hang; the upsert should finish soon after the child
  // exits.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto written = done.get();
  EXPECT_TRUE(written) << written.error().Message();
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
}

// Adds nothing to the fixture; it groups the rename cases under a suite name of their own.
class RenameRepairTest : public RegistryUpsertTest {};

TEST_F(RenameRepairTest, TheOldPrimaryProfileMovesUnderTheNewHandle) {
  PutProfile("atlas.acme",
             R"("agent_id": "ag_bot1", "credential_id": "cred_123", )"
             R"("credential_kind": "ferlins_local_credential", "daemon_id": "dmn_123", "runtime": "codex")");
  WriteRegistry({Entry()});
  std::vector<AgentProfile> bound;
  base::ScopedOverride v2(FerlinsLocalSyncV2Enabled, [](const Paths&) { return true; });
  // Records the profile instead of publishing it, so the test can check which handle and
  // credential the repair passes on.
  base::ScopedOverride bind(FerlinsUpsertAgentBinding,
                            [&](const base::Context&, const Paths&, const AgentProfile& p) {
                              bound.push_back(p);
                              return base::Error();
                            });
  // Same ids, new name and handle, and no profile exists for "nova.acme" yet: it passes validation
  // only because the planned profile is laid over the installed ones.
  auto written = Upsert(Entry("nova", "nova.acme"));
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->CredentialProfile, AgentPath("nova.acme"));
  EXPECT_THAT(written->HandleAliases, ElementsAre("atlas.acme"));
  std::string primary = Get("user/.pellmor-io/agents/nova.acme.json");
  // The secret, credential and daemon ids must move with the profile, or the bot would lose its
  // login by being renamed.
  EXPECT_THAT(primary, HasSubstr("\"agent_secret\": \"as_secret1\""));
  EXPECT_THAT(primary, HasSubstr("\"credential_id\": \"cred_123\""));
  EXPECT_THAT(primary, HasSubstr("\"daemon_id\": \"dmn_123\""));
  // The old handle's file stays as an alias that points to the new one, with polling disabled.
  EXPECT_EQ(Get("user/.pellmor-io/agents/atlas.acme.json"),
            "{\n  \"alias_of\": \"nova.acme\",\n  \"bot_agent_id\": \"ag_bot1\",\n  \"bot_id\": \"bot_1\",\n"
            "  \"disabled_for_polling\": true,\n  \"profile_kind\": \"alias\"\n}\n");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].Handle, "nova.acme");
  EXPECT_EQ(bound[0].CredentialID, "cred_123");
  // Loading everything afresh shows that the registry, the moved profile and the alias fit
  // together.
  EXPECT_TRUE(LoadProfileState(base::Background(), paths_, team_, "").Errors.empty());
}

TEST_F(RenameRepairTest, AFailedBindingRepointPutsProfilesAndRegistryBack) {
  PutProfile("atlas.acme",
             R"("agent_id": "ag_bot1", "credential_id": "cred_123", )"
             R"("credential_kind": "ferlins_local_credential", "daemon_id": "dmn_123")");
  WriteRegistry({Entry()});
  std::string registry = Get("team/registry.json");
  std::string profile = Get("user/.pellmor-io/agents/atlas.acme.json");
  base::ScopedOverride v2(FerlinsLocalSyncV2Enabled, [](const Paths&) { return true; });
  // The binding is repointed after the registry and profiles have been written, so this failure
  // makes the upsert undo both.
  base::ScopedOverride bind(FerlinsUpsertAgentBinding, [](const base::Context&, const Paths&, const AgentProfile&) {
    return base::Error::New("sync lock busy");
  });
  auto failed = Upsert(Entry("nova", "nova.acme"));
  ASSERT_FALSE(failed);
  // No "registry rollback failed" in the text, so the restore itself went through.
  EXPECT_EQ(failed.error().Message(), "repoint repaired Ferlins principal binding: sync lock busy");
  EXPECT_EQ(Get("team/registry.json"), registry);
  EXPECT_EQ(Get("user/.pellmor-io/agents/atlas.acme.json"), profile);
  // The new profile did not exist before, so undoing the repair means removing it.
  EXPECT_FALSE(base::Lstat(AgentPath("nova.acme")));
}

TEST_F(RenameRepairTest, ACredentialProfileThatNamesNoSafePathMakesNoPlan) {
  // A URL, a path with a line break and a relative path that leaves the home.
  for (std::string ref : {std::string("https://svc.example/atlas.json"), std::string("agents/a\nb.json"),
                          std::string("../elsewhere/atlas.acme.json")}) {
    SCOPED_TRACE(ref);
    PutProfile("atlas.acme");
    PutProfile("nova.acme");
    BotRegistryEntry e = Entry();
    e.CredentialProfile = ref;
    auto plan = prepareFerlinsCredentialProfileRenameRepair(team_, paths_, e, Entry("nova", "nova.acme"));
    ASSERT_TRUE(plan) << plan.error().Message();
    // Success with an empty plan, not an error: the upsert goes on without a repair.
    EXPECT_FALSE(plan->has_value());
  }
  // The upsert itself still succeeds, with no profile written.
  WriteRegistry({Entry()});
  BotRegistryEntry stored = Entry();
  // Written straight to the file in place of the entry seeded above, to give the upsert a stored
  // reference it cannot follow.
  stored.CredentialProfile = "../elsewhere/atlas.acme.json";
  auto data = EncodeFerlinsRegistry({stored});
  ASSERT_FALSE(WritePrivateFileAtomic(Registry(), data, 0600));
  std::string old = Get("user/.pellmor-io/agents/atlas.acme.json");
  // The profile for "nova.acme" is left from the loop, so the incoming entry validates without a
  // repair.
  auto written = Upsert(Entry("nova", "nova.acme"));
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(Get("user/.pellmor-io/agents/atlas.acme.json"), old);
}

}  // namespace
}  // namespace pellmorbus
