#include "internal/pellmorbus/notify/registry_repair.h"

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
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/pairing/lifecycle.h"
#include "internal/pellmorbus/protocol/profiles.h"
#include "internal/pellmorbus/protocol/profiles_test_fixture.h"
#include "internal/pellmorbus/teams/registry_test_fixture.h"
#include "internal/pellmorbus/seams.h"

namespace pellmorbus {
namespace {

namespace fp = base::filepath;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kBound = std::chrono::seconds(30);  // fails only a hang

CloudFerlinsTaskNotification Task() {
  return CloudFerlinsTaskNotification{.RunID = "flr_0123456789abcdef0123456789abcdef",
                                      .Kind = "scheduled",
                                      .OwnerAgentID = "ag_owner",
                                      .BotID = "bot_1",
                                      .BotAgentID = "ag_bot1",
                                      .BotSlug = "nova",
                                      .BotName = "Nova",
                                      .BotHandle = "nova.acme",
                                      .ScheduledFor = "2026-12-15T10:00:00Z",
                                      .EnqueuedAt = "2026-12-15T10:00:01Z",
                                      .ScheduleVersion = 1,
                                      .ExecutionGeneration = 1,
                                      .Cron = "0 10 * * *",
                                      .Timezone = "UTC",
                                      .AgentInstructions = "report"};
}

class RegistryRepairTest : public testing::TeamHomeTest {
 protected:
  void SetUp() override {
    TeamHomeTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(base::Mkdir(team_, 0700));
  }

  void WriteRegistry(const std::vector<BotRegistryEntry>& entries) {
    Put("team/registry.json", EncodeFerlinsRegistry(entries));
  }

  // Every file of the agent-team home and the agents directory but the lock
  // files, with its bytes and mode.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> out;
    for (const std::string& dir : {team_, home_ + "/agents"}) {
      auto entries = base::ReadDir(dir);
      if (!entries) continue;
      for (const auto& entry : *entries) {
        const std::string& name = entry.name;
        if (name.ends_with(".lock")) continue;
        std::string path = fp::Join(dir, name);
        auto st = base::Lstat(path);
        auto data = base::ReadFile(path);
        out[path] = std::to_string(st ? st->Perm() : 0) + ":" + (data ? *data : "?");
      }
    }
    return out;
  }

  base::Result<FerlinsRegistryRepair> Repair(const BotRegistryEntry& entry,
                                             const CloudFerlinsTaskNotification& task = Task(),
                                             const base::Context& ctx = base::Background()) {
    return repairFerlinsRegistryFromCloudTask(ctx, team_, task, paths_, entry);
  }
};

TEST_F(RegistryRepairTest, RenameIsInferredOnlyForTheSameBotUnderANewName) {
  struct Case {
    const char* what;
    std::function<void(CloudFerlinsTaskNotification&, BotRegistryEntry&)> change;
    bool rename;
  } cases[] = {
      {"new slug and handle", [](auto&, auto&) {}, true},
      {"new handle only", [](auto& t, auto&) { t.BotSlug = "atlas"; }, true},
      {"bot id absent from the task", [](auto& t, auto&) { t.BotID = ""; }, true},
      {"same names in other letter case",
       [](auto& t, auto& e) {
         t.BotSlug = "atlas";
         t.BotHandle = "atlas.acme";
         e.Name = "Atlas";
         e.Handle = "ATLAS.acme";
       },
       false},
      {"bot agent id differs, bot ids match", [](auto& t, auto&) { t.BotAgentID = "ag_other"; }, false},
      {"bot ids differ", [](auto& t, auto&) { t.BotID = "bot_2"; }, false},
      {"entry without a bot agent id", [](auto&, auto& e) { e.BotAgentID = ""; }, false},
      {"invalid task", [](auto& t, auto&) { t.RunID = "run-1"; }, false},
      {"slug is not a bot name", [](auto& t, auto&) { t.BotSlug = "No Va"; }, false},
      {"handle is not a team handle", [](auto& t, auto&) { t.BotHandle = "nova"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CloudFerlinsTaskNotification task = Task();
    BotRegistryEntry entry = Entry();
    c.change(task, entry);
    EXPECT_EQ(cloudFerlinsTaskSuggestsRegistryRename(task, entry), c.rename);
    if (c.rename) continue;
    WriteRegistry({entry});
    PutProfile("atlas.acme");
    auto before = Snapshot();
    auto result = Repair(entry, task);
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_FALSE(result->Repaired);
    EXPECT_EQ(Snapshot(), before);
  }
  EXPECT_FALSE(cloudFerlinsTaskSuggestsRegistryRename(std::nullopt, Entry()));
}

TEST_F(RegistryRepairTest, PlainTeamProfileMovesToTheNewHandleAndTheOldOneBecomesAnAlias) {
  PutProfile("atlas.acme", "\"runtime\": \"codex\"");
  BotRegistryEntry entry = Entry();
  WriteRegistry({entry, Entry("zeta", "zeta.acme", "bot_9", "ag_bot9")});
  PutProfile("zeta.acme");

  auto result = Repair(entry);
  ASSERT_TRUE(result) << result.error().Message();
  ASSERT_TRUE(result->Repaired);
  const BotRegistryEntry& bot = result->Entry;
  EXPECT_EQ(bot.Name, "nova");
  EXPECT_EQ(bot.DisplayName, "Nova");
  EXPECT_EQ(bot.Handle, "nova.acme");
  EXPECT_THAT(bot.SlugAliases, ElementsAre("atlas"));
  EXPECT_THAT(bot.HandleAliases, ElementsAre("atlas.acme"));
  EXPECT_EQ(bot.CredentialProfile, AgentPath("nova.acme"));

  // The registry: both bots, sorted by name, private.
  auto stored = DecodeFerlinsRegistryEntries(Get("team/registry.json"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].Name, "nova");
  EXPECT_EQ((*stored)[1].Name, "zeta");
  EXPECT_EQ(Get("team/registry.json"), EncodeFerlinsRegistry(*stored));
  EXPECT_EQ(Perm("team/registry.json"), 0600u);

  // The canonical profile holds the old secret; the old handle is an alias.
  EXPECT_EQ(Get("user/.pellmor-io/agents/nova.acme.json"),
            "{\n  \"agent_secret\": \"as_secret1\",\n  \"base_url\": \"https://agents.example\",\n"
            "  \"handle\": \"nova.acme\",\n  \"runtime\": \"codex\"\n}\n");
  EXPECT_EQ(Get("user/.pellmor-io/agents/atlas.acme.json"),
            "{\n  \"alias_of\": \"nova.acme\",\n  \"bot_agent_id\": \"ag_bot1\",\n  \"bot_id\": \"bot_1\",\n"
            "  \"disabled_for_polling\": true,\n  \"profile_kind\": \"alias\"\n}\n");

  ProfileStateLoad load = LoadProfileState(base::Background(), paths_, team_, "");
  EXPECT_TRUE(load.Errors.empty()) << load.Errors[0].Code << ": " << load.Errors[0].Message;
  ASSERT_TRUE(load.State.BotRegistry.contains("nova"));
  EXPECT_EQ(load.State.AgentProfiles.at("nova.acme").AgentSecret, "as_secret1");
  ASSERT_TRUE(load.State.ProfileAliases.contains("atlas.acme"));
  EXPECT_EQ(load.State.ProfileAliases.at("atlas.acme").AliasOf, "nova.acme");

  // The repaired entry infers nothing more from the same task.
  auto again = Repair(load.State.BotRegistry.at("nova"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Repaired);
}

TEST_F(RegistryRepairTest, ExistingCanonicalProfileWithASecretStaysUntouched) {
  PutProfile("atlas.acme");
  PutAgentFile("nova.acme.json", ProfileText("nova.acme", "", "as_newsecret"));
  std::string canonical = Get("user/.pellmor-io/agents/nova.acme.json");
  WriteRegistry({Entry()});

  auto result = Repair(Entry());
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(Get("user/.pellmor-io/agents/nova.acme.json"), canonical);
  EXPECT_THAT(Get("user/.pellmor-io/agents/atlas.acme.json"), HasSubstr("\"profile_kind\": \"alias\""));
  EXPECT_EQ(result->Entry.CredentialProfile, AgentPath("nova.acme"));
}

TEST_F(RegistryRepairTest, TwoEntriesOfTheSameBotMergeIntoOne) {
  // A stale second entry of the bot (same bot id, no bot agent id) ahead of
  // the one the task matched.
  PutProfile("atlas.acme");
  PutAgentFile("aries.acme.json", ProfileText("aries.acme", "", "as_aries"));
  WriteRegistry({Entry("aries", "aries.acme", "bot_1", ""), Entry()});

  auto result = Repair(Entry());
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_THAT(result->Entry.SlugAliases, ElementsAre("atlas", "aries"));
  EXPECT_THAT(result->Entry.HandleAliases, ElementsAre("atlas.acme", "aries.acme"));
  auto stored = DecodeFerlinsRegistryEntries(Get("team/registry.json"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].Name, "nova");
  for (const char* old : {"atlas.acme", "aries.acme"}) {
    EXPECT_THAT(Get(std::string("user/.pellmor-io/agents/") + old + ".json"), HasSubstr("\"alias_of\": \"nova.acme\""))
        << old;
  }
  EXPECT_TRUE(LoadProfileState(base::Background(), paths_, team_, "").Errors.empty());
}

TEST_F(RegistryRepairTest, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    std::function<BotRegistryEntry()> setUp;
    std::string error;
  } cases[] = {
      {"profile bound by enrollment",
       [this] {
         PutProfile("atlas.acme",
                      R"("agent_id": "ag_bot1", "credential_id": "cred_123", )"
                      R"("credential_kind": "ferlins_local_credential", "daemon_id": "dmn_123")");
         WriteRegistry({Entry()});
         return Entry();
       },
       "bound Ferlins profile rename requires CLI principal-binding repair"},
      {"alias path owned by another bot",
       [this] {
         PutProfile("atlas.acme");
         PutAgentFile("old.acme.json",
                        AliasText("other.acme", R"("bot_id": "bot_2", "bot_agent_id": "ag_bot2")"));
         BotRegistryEntry e = Entry();
         e.HandleAliases = {"old.acme"};
         WriteRegistry({e});
         return e;
       },
       R"(Ferlins alias profile "old.acme" already belongs to another bot)"},
      {"another bot owns the new slug",
       [this] {
         PutProfile("atlas.acme");
         PutProfile("zeta.acme");
         BotRegistryEntry other = Entry("zeta", "zeta.acme", "bot_2", "ag_bot2");
         other.SlugAliases = {"nova"};
         WriteRegistry({Entry(), other});
         return Entry();
       },
       R"(Ferlins registry label "nova" already belongs to another bot)"},
      {"no entry of the bot",
       [this] {
         PutProfile("atlas.acme");
         PutProfile("zeta.acme");
         WriteRegistry({Entry("zeta", "zeta.acme", "bot_2", "ag_bot2")});
         return Entry();
       },
       "Ferlins registry repair failed: bot was not found"},
      {"no registry file",
       [this] {
         PutProfile("atlas.acme");
         return Entry();
       },
       "Ferlins registry repair failed: bot was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(base::RemoveAll(team_));
    ASSERT_FALSE(base::RemoveAll(home_ + "/agents"));
    ASSERT_FALSE(base::Mkdir(team_, 0700));
    ASSERT_FALSE(base::Mkdir(home_ + "/agents", 0700));
    BotRegistryEntry entry = c.setUp();
    auto before = Snapshot();
    auto result = Repair(entry);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.error);
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(RegistryRepairTest, FailedSecondAliasWriteRestoresProfilesAndRegistry) {
  PutProfile("atlas.acme");
  BotRegistryEntry entry = Entry();
  entry.HandleAliases = {"old.acme"};
  WriteRegistry({entry});
  auto before = Snapshot();

  int writes = 0;
  base::ScopedOverride failThird(
      FerlinsWriteFile, [&](FerlinsFileWrite kind, const std::string& path, std::string_view data, mode_t mode) {
        // canonical, atlas.acme, then old.acme fails
        if (kind == FerlinsFileWrite::kRegistry) return WritePrivateFileAtomic(path, data, mode);
        if (++writes == 3) return base::Error::New("disk full");
        return WritePrivateFileAtomicExistingDir(path, data, mode);
      });
  auto result = Repair(entry);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "write Ferlins agent profile " + AgentPath("old.acme") + ": disk full");
  EXPECT_EQ(writes, 4);  // the three writes, then atlas.acme's restore
  EXPECT_EQ(Snapshot(), before);  // nova.acme removed, atlas.acme and the registry as they were

  // The registry restore itself: earlier bytes back, or the file removed
  // when there was none.
  Put("team/registry.json", "changed");
  ASSERT_FALSE(restoreFerlinsRegistryFile(Registry(), "old bytes", true));
  EXPECT_EQ(Get("team/registry.json"), "old bytes");
  ASSERT_FALSE(restoreFerlinsRegistryFile(Registry(), "", false));
  EXPECT_FALSE(base::Lstat(Registry()));
  EXPECT_FALSE(restoreFerlinsRegistryFile(Registry(), "", false));  // already gone
}

// An enrollment of the team bot holds the bot's primary profile lock and then
// waits for the registry lock; the repair must not hold the registry lock
// while it waits for that profile.
TEST_F(RegistryRepairTest, RepairAndTeamBotEnrollmentBothFinish) {
  PutProfile("atlas.acme");
  WriteRegistry({Entry()});

  std::promise<void> repairWaiting;
  std::atomic<bool> signalled{false};
  base::ScopedOverride noticeWait(FerlinsRepairLifecycleBackoff, [&](const base::Context& ctx, int) {
    if (!signalled.exchange(true)) repairWaiting.set_value();
    return !ctx.Wait(std::chrono::milliseconds(5));
  });

  std::promise<void> enrollmentHolds;
  std::promise<base::Error> enrollmentDone;
  std::thread enrollment([&] {
    auto lifecycle = acquireAgentEnrollmentLifecycleLock(paths_);
    auto primary = acquireAgentEnrollmentFerlinsProfileLocks(AgentPath("atlas.acme"));
    enrollmentHolds.set_value();
    if (!lifecycle || !primary) {
      enrollmentDone.set_value(base::Error::New("enrollment locks failed"));
      return;
    }
    if (repairWaiting.get_future().wait_for(kBound) != std::future_status::ready) {
      enrollmentDone.set_value(base::Error::New("repair never waited"));
      return;
    }
    auto registryLock = openFerlinsRegistryLock(fp::Join(team_, ".registry.lock"));
    base::Error err = registryLock ? lockFerlinsRegistryFile(*registryLock) : registryLock.error();
    (*primary)();
    enrollmentDone.set_value(err);
  });
  ASSERT_EQ(enrollmentHolds.get_future().wait_for(kBound), std::future_status::ready);

  std::promise<base::Result<FerlinsRegistryRepair>> repairDone;
  auto repairResult = repairDone.get_future();
  std::thread repair([&] { repairDone.set_value(Repair(Entry())); });

  auto enrolled = enrollmentDone.get_future();
  bool finished = enrolled.wait_for(kBound) == std::future_status::ready &&
                  repairResult.wait_for(kBound) == std::future_status::ready;
  if (!finished) {  // deadlocked: leave the threads to the process exit
    enrollment.detach();
    repair.detach();
    FAIL() << "repair and enrollment deadlocked";
  }
  enrollment.join();
  repair.join();
  EXPECT_FALSE(enrolled.get());
  auto result = repairResult.get();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(result->Repaired);
}

TEST_F(RegistryRepairTest, WaitForALifecycleLockHeldElsewhereEndsWithTheContext) {
  PutProfile("atlas.acme");
  WriteRegistry({Entry()});
  auto before = Snapshot();

  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    auto lock = acquireAgentEnrollmentLifecycleLock(paths_);
    char c = lock ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    (void)::read(go[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  struct childGuard {  // lets the child go and reaps it on every way out
    pid_t pid;
    int go;
    ~childGuard() {
      ::close(go);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } holder{child, go[1]};
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  ::close(ready[0]);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<void> waiting;
  std::atomic<bool> signalled{false};
  base::ScopedOverride noticeWait(FerlinsRepairLifecycleBackoff, [&](const base::Context& c2, int) {
    if (!signalled.exchange(true)) waiting.set_value();
    return !c2.Wait(std::chrono::milliseconds(10));
  });
  std::promise<base::Result<FerlinsRegistryRepair>> done;
  auto result = done.get_future();
  std::jthread repair([&, ctx = ctx] { done.set_value(Repair(Entry(), Task(), ctx)); });
  struct cancelOnExit {
    base::CancelFunc cancel;
    ~cancelOnExit() { cancel(); }
  } cancelGuard{cancel};
  ASSERT_EQ(waiting.get_future().wait_for(kBound), std::future_status::ready);
  EXPECT_NE(result.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  cancel();
  ASSERT_EQ(result.wait_for(kBound), std::future_status::ready);
  repair.join();

  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("context canceled"));
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace pellmorbus
