#include "internal/pellmorsync/engine/push.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/http.h"
#include "internal/pellmorsync/engine/pass_fixture.h"
#include "internal/pellmorsync/engine/push_journal.h"
#include "internal/pellmorsync/engine/push_recovery.h"
#include "internal/pellmorsync/engine/push_request.h"
#include "internal/pellmorsync/engine/refresh.h"
#include "internal/pellmorsync/files/sync_lock.h"
#include "internal/pellmorsync/seams.h"
#include "internal/testing/program.h"

namespace pellmorsync::detail {
namespace {

using pellmorbus::testing::FakeFault;
using pellmorbus::testing::FakeHTTPRequest;
using pellmorbus::testing::FakeHTTPResponse;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fp = base::filepath;

// Local edits of a mirrored library pushed through the local scan (the road
// the daemon takes every 2 s) or by a direct call, against the fake
// service's write-back. Retry waits go through the sleep seam and pass at
// once; the clock can be moved ahead.
class PushTest : public PassTest {
 protected:
  void SetUp() override {
    PassTest::SetUp();
    sleep_.emplace(pellmorsync::SleepContext, [](const base::Context&, std::chrono::nanoseconds) { return true; });
    clock_.emplace(pellmorsync::Now, [this] { return std::chrono::system_clock::now() + ahead_; });
  }
  void TearDown() override {
    clock_.reset();
    sleep_.reset();
    PassTest::TearDown();
  }
  void Agent() {
    auto cfg = readConfig(Paths());
    ASSERT_TRUE(cfg);
    cfg->PrincipalKind = "agent";
    ASSERT_FALSE(writeConfig(Paths(), *cfg));
  }

  std::string PathOf(const std::string& vid) { return PlacementOf(vid)->Path; }
  std::string File(const std::string& vid) { return *base::ReadFile(PathOf(vid)); }
  std::string Body(const std::string& vid) { return std::string(parseProjectionFile(File(vid)).body); }
  // Writes bytes into the placement's file in place, as an editor does.
  void Save(const std::string& vid, std::string_view bytes) {
    auto fd = base::Open(PathOf(vid), O_WRONLY | O_TRUNC);
    ASSERT_TRUE(fd) << fd.error().Message();
    ASSERT_FALSE(base::WriteAll(fd->get(), bytes));
  }
  // The file with text added at the end of its body.
  std::string Appended(const std::string& vid, const std::string& text) {
    std::string edited = File(vid) + text;
    Save(vid, edited);
    return edited;
  }

  RecoveryScanResult Scan() {
    auto res = RecoverDirtyProjections(base::Background(), Options());
    EXPECT_TRUE(res) << res.error().Message();
    return res ? *res : RecoveryScanResult{};
  }
  std::vector<FakeHTTPRequest> Patches() {
    std::vector<FakeHTTPRequest> out;
    for (auto& r : svc_->Requests()) {
      if (r.Method == "PATCH") out.push_back(r);
    }
    return out;
  }
  std::optional<snapshotPushJournalEntry> Journal(const std::string& vid) {
    auto j = readSnapshotPushJournal(vid, Paths());
    EXPECT_TRUE(j) << j.error().Message();
    return j && j->found ? std::optional(j->entry) : std::nullopt;
  }
  std::string Log() { return Get("user/.pellmor-io/logs/pellmord.jsonl"); }

  // pushLocalEdit on the placement's file, with the service's projection
  // as the one being written.
  base::Result<projectionWriteResult> PushNow(const std::string& vid, bool locked = true,
                                              const std::function<void(placementMeta&)>& tweak = nullptr,
                                              const std::function<void()>& beforePush = nullptr) {
    auto cfg = readConfig(Paths());
    auto creds = readCredentials(Paths());
    EXPECT_TRUE(cfg && creds);
    placementMeta placement = *PlacementOf(vid);
    if (tweak) tweak(placement);
    base::HTTPClient client(30s);
    auto fetched = fetchProjectionConditional(base::Background(), client, cfg->BaseURL, creds->APIKey,
                                              placement.Slug, "");
    EXPECT_TRUE(fetched) << fetched.error().Message();
    syncLock lock;
    if (locked) {
      auto held = acquireSyncLockContext(base::Background(), Paths());
      EXPECT_TRUE(held);
      lock = std::move(*held);
    }
    auto st = State();
    syncPass pass{.lock = &lock, .paths = Paths(), .state = st.get(), .cfg = *cfg, .creds = *creds,
                  .client = &client};
    projectionWrite write{
        .allocatedPath = placement.CanonicalPath,
        .row = snapshotRow{.VisibleInstanceID = vid,
                           .Section = placement.Section,
                           .Kind = "document",
                           .DocSlug = placement.Slug,
                           .AccessRole = fetched->projection.AccessRole,
                           .ReadOnly = fetched->projection.ReadOnly},
        .projection = fetched->projection,
        .snapshotID = "snap_direct",
        .flavor = flavorRender{.flavor = normalizeFlavor(cfg->FrontmatterFlavor, cfg->LinksFlavor)}};
    if (beforePush) beforePush();
    auto res = pushLocalEdit(base::Background(), placement.Path, pass, write, placement);
    (void)st->Close();
    return res;
  }

  std::chrono::seconds ahead_{0};
  std::optional<base::ScopedOverride<bool(const base::Context&, std::chrono::nanoseconds)>> sleep_;
  std::optional<base::ScopedOverride<std::chrono::system_clock::time_point()>> clock_;
};

TEST_F(PushTest, AnEditReachesTheServiceAndTheFileFollowsIt) {
  AddDoc("plan", {"# Plan\n"});
  MustOnce();
  Appended("vi_plan", "\nmy line\n");
  const std::string body = Body("vi_plan");
  RecoveryScanResult res = Scan();
  EXPECT_EQ(res.ProjectionRefreshes, 1);
  EXPECT_EQ(res.RecoveriesPreserved, 0);

  auto patches = Patches();
  ASSERT_EQ(patches.size(), 1u);
  auto sent = nlohmann::json::parse(patches[0].Body);
  EXPECT_EQ(sent["intended_markdown"], body);
  EXPECT_EQ(sent["base_revision"], 1);
  EXPECT_EQ(sent["base_markdown_sha256"], pellmorbus::testing::FakeLibrary::HashOf("# Plan\n"));
  EXPECT_FALSE(sent.contains("base_markdown"));
  EXPECT_EQ(Lib().Document("plan")->History.back(), body);
  EXPECT_EQ(PlacementOf("vi_plan")->Revision, 2);
  EXPECT_EQ(Body("vi_plan"), body);
  EXPECT_FALSE(Journal("vi_plan"));
  EXPECT_TRUE(Recoveries().empty());
  ExpectMirrored();
  EXPECT_THAT(Log(), HasSubstr("\"data\":{\"appliedVia\":\"reconcile\",\"revision\":2,\"slug\":\"plan\","
                               "\"visibleId\":\"vi_plan\"},\"level\":\"info\",\"msg\":\"sync_push.committed\""));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr(kPassKey)));

  // Nothing more to send.
  Scan();
  EXPECT_EQ(Patches().size(), 1u);
}

// An edit made while the service moved on carries its base, and the
// service merges it when the body under it did not change.
TEST_F(PushTest, AnEditOnAnOlderRevisionCarriesItsBase) {
  AddDoc("plan", {"# Plan\n"});
  MustOnce();
  const std::string edited = Appended("vi_plan", "\nmine\n");
  ASSERT_TRUE(Lib().UpdateDocument("plan", "# Plan\n"));  // a new revision, the same body
  MustOnce();
  auto patches = Patches();
  ASSERT_EQ(patches.size(), 1u);
  auto sent = nlohmann::json::parse(patches[0].Body);
  EXPECT_EQ(sent["base_revision"], 1);
  EXPECT_EQ(sent["base_markdown"], "# Plan\n");
  EXPECT_EQ(Lib().Document("plan")->Revision(), 3);
  EXPECT_EQ(PlacementOf("vi_plan")->Revision, 3);
  EXPECT_EQ(Body("vi_plan"), std::string(parseProjectionFile(edited).body));

  // Had the body changed too, the edit is a conflict: kept, and the file
  // shows the service's document.
  const std::string second = Appended("vi_plan", "more\n");
  ASSERT_TRUE(Lib().UpdateDocument("plan", "# Plan\n\nsomeone else\n"));
  MustOnce();
  EXPECT_EQ(Body("vi_plan"), "# Plan\n\nsomeone else\n");
  ASSERT_NO_FATAL_FAILURE(ExpectOneRecovery("push_conflict", second));
  EXPECT_FALSE(Journal("vi_plan"));
  EXPECT_THAT(Log(), HasSubstr("\"data\":{\"code\":\"SNAPSHOT_BASE_MISMATCH\",\"slug\":\"plan\",\"visibleId\":"
                               "\"vi_plan\"},\"level\":\"warn\",\"msg\":\"sync_push.conflict\""));
}

TEST_F(PushTest, ARejectedEditIsNotSentAgainUntilItChanges) {
  AddDoc("plan", {"# Plan\n"});
  MustOnce();
  const std::string edited = Appended("vi_plan", "\nmine\n");
  svc_->ScriptAnswer("PATCH /docs/plan", FakeHTTPResponse{422, {}, R"({"code":"INVALID_MARKDOWN"})"});
  Scan();
  EXPECT_EQ(Patches().size(), 1u);
  EXPECT_EQ(File("vi_plan"), edited);  // a person's file keeps the edit
  ASSERT_NO_FATAL_FAILURE(ExpectOneRecovery("push_rejected", edited));
  EXPECT_FALSE(Journal("vi_plan"));
  EXPECT_THAT(Log(), HasSubstr("\"data\":{\"code\":\"INVALID_MARKDOWN\",\"slug\":\"plan\",\"status\":422,"
                               "\"visibleId\":\"vi_plan\"},\"level\":\"warn\",\"msg\":\"sync_push.rejected\""));

  Scan();
  Scan();
  EXPECT_EQ(Patches().size(), 1u);
  EXPECT_EQ(File("vi_plan"), edited);

  Appended("vi_plan", "!");
  Scan();
  EXPECT_EQ(Patches().size(), 2u);
  EXPECT_EQ(Lib().Document("plan")->History.back(), "# Plan\n\nmine\n!");
  ExpectMirrored();
}

// A transient answer waits in the journal: the server's Retry-After, else
// 10 s doubling; a call before then sends nothing.
TEST_F(PushTest, ATransientAnswerDefersThePush) {
  AddDoc("plan", {"# Plan\n"});
  AddDoc("notes", {"# Notes\n"});
  MustOnce();
  auto waitOf = [&](const std::string& vid) {
    auto entry = Journal(vid);
    EXPECT_TRUE(entry);
    return entry ? std::chrono::ceil<std::chrono::seconds>(entry->NextAttemptAt - pellmorsync::Now()) : 0s;
  };
  Appended("vi_plan", "\nmine\n");
  svc_->ScriptAnswer("PATCH /docs/plan", FakeHTTPResponse{503, {{"Retry-After", "120"}}, R"({"code":"BUSY"})"});
  Scan();
  EXPECT_EQ(Patches().size(), 1u);
  EXPECT_GE(waitOf("vi_plan"), 119s);
  EXPECT_LE(waitOf("vi_plan"), 120s);
  EXPECT_TRUE(Recoveries().empty());
  EXPECT_THAT(Log(), HasSubstr("\"data\":{\"attempts\":1,\"code\":\"BUSY\",\"nextAttemptAt\":"));

  ahead_ = 60s;  // before the time: nothing is sent
  Scan();
  EXPECT_EQ(Patches().size(), 1u);
  ahead_ = 121s;  // after it: the same request, applied
  Scan();
  EXPECT_EQ(Patches().size(), 2u);
  EXPECT_EQ(Patches()[0].Body, Patches()[1].Body);
  EXPECT_FALSE(Journal("vi_plan"));
  EXPECT_EQ(Lib().Document("plan")->History.back(), "# Plan\n\nmine\n");

  // Three 500s on each call: 10 s, then 20 s.
  Appended("vi_notes", "\nmine\n");
  for (auto delay : {10s, 20s}) {
    svc_->ScriptAnswer("PATCH /docs/notes", FakeHTTPResponse{500, {}, "{}"}, 3);
    size_t before = Patches().size();
    Scan();
    EXPECT_EQ(Patches().size(), before + 3);
    EXPECT_GE(waitOf("vi_notes"), delay - 1s);
    EXPECT_LE(waitOf("vi_notes"), delay);
    ahead_ += delay + 1s;
  }
  Scan();
  EXPECT_FALSE(Journal("vi_notes"));
  EXPECT_TRUE(Recoveries().empty());
}

// The lost answer: the service applied the edit but the connection reset.
// The edit is kept as push_unknown with what replays it; the next call
// sends the same bytes under the same key, the service answers from its
// store without applying twice, and the recovery is settled.
TEST_F(PushTest, ALostAnswerIsReplayedAndSettled) {
  AddDoc("plan", {"# Plan\n"});
  MustOnce();
  const std::string edited = Appended("vi_plan", "\nmine\n");
  svc_->InjectFault("PATCH /docs/plan", FakeFault::kDropAfterEffect, 3);
  RecoveryScanResult lost = Scan();
  EXPECT_EQ(lost.RecoveriesPreserved, 1);
  EXPECT_EQ(File("vi_plan"), edited);
  auto entry = Journal("vi_plan");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->State, kPushJournalUnknown);
  auto st = State();
  auto pending = st->listRecoveries(base::Background(), false);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  const recoveryItem item = pending->front();
  (void)st->Close();
  EXPECT_EQ(item.Reason, "push_unknown");
  EXPECT_EQ(entry->UnknownRecoveryID, item.ID);
  auto sidecar = nlohmann::json::parse(*base::ReadFile(recoverySidecarPath(item.ArtifactPath)));
  EXPECT_EQ(sidecar["idempotencyKey"], entry->IdempotencyKey);
  EXPECT_EQ(sidecar["pushRequest"]["intended_markdown"], "# Plan\n\nmine\n");
  EXPECT_EQ(sidecar["localSha256"], base::SHA256Hex(edited));
  EXPECT_THAT(Log(), HasSubstr("\"msg\":\"sync_push.unknown\""));

  Scan();
  auto patches = Patches();
  ASSERT_EQ(patches.size(), 4u);
  for (const auto& p : patches) {
    EXPECT_EQ(p.Body, entry->RequestBody);
    EXPECT_EQ(p.Header("Idempotency-Key"), entry->IdempotencyKey);
  }
  EXPECT_EQ(Lib().Push().Applied().size(), 1u);
  EXPECT_FALSE(Journal("vi_plan"));
  EXPECT_TRUE(Recoveries().empty());  // resolved
  EXPECT_FALSE(base::Lstat(item.ArtifactPath));
  EXPECT_FALSE(base::Lstat(recoverySidecarPath(item.ArtifactPath)));
  ExpectMirrored();
}

TEST_F(PushTest, AnEditAlreadyOnTheServiceIsANoop) {
  AddDoc("plan", {"# Plan\n"});
  MustOnce();
  Appended("vi_plan", "\nsame\n");
  ASSERT_TRUE(Lib().UpdateDocument("plan", "# Plan\n\nsame\n"));
  Scan();
  EXPECT_EQ(Patches().size(), 1u);
  EXPECT_EQ(Lib().Document("plan")->Revision(), 2);
  EXPECT_EQ(PlacementOf("vi_plan")->Revision, 2);
  EXPECT_TRUE(Recoveries().empty());
  EXPECT_FALSE(Journal("vi_plan"));
  EXPECT_THAT(Log(), HasSubstr("\"data\":{\"appliedVia\":\"noop\",\"revision\":2,\"slug\":\"plan\","
                               "\"visibleId\":\"vi_plan\"},\"level\":\"info\",\"msg\":\"sync_push.committed\""));
}

// An entry journalled under another sign-in is never sent: it becomes a
// recovery and the file shows the service's document.
TEST_F(PushTest, AnotherSignInsEntryIsKeptAndNotSent) {
  AddDoc("plan", {"# Plan\n"});
  MustOnce();
  auto cfg = readConfig(Paths());
  ASSERT_TRUE(cfg);
  cfg->HumanID = "usr_first";
  ASSERT_FALSE(writeConfig(Paths(), *cfg));
  const std::string edited = Appended("vi_plan", "\nmine\n");
  snapshotPushRequest req{.IntendedMarkdown = "# Plan\n\nmine\n", .BaseRevision = 1,
                          .BaseMarkdownSHA256 = pellmorbus::testing::FakeLibrary::HashOf("# Plan\n")};
  ASSERT_TRUE(loadOrCreateSnapshotPushJournal("vi_plan", "plan", edited, req,
                                              snapshotPushIdempotencyKey("vi_plan", 1, "", req.IntendedMarkdown),
                                              Paths(), *cfg));
  cfg->HumanID = "usr_second";
  ASSERT_FALSE(writeConfig(Paths(), *cfg));

  auto res = PushNow("vi_plan");
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->written);
  EXPECT_TRUE(res->recoveryPreserved);
  EXPECT_TRUE(Patches().empty());
  EXPECT_FALSE(Journal("vi_plan"));
  ASSERT_NO_FATAL_FAILURE(ExpectOneRecovery("push_unknown", edited));
  EXPECT_EQ(Body("vi_plan"), "# Plan\n");
  EXPECT_THAT(Log(), HasSubstr("\"currentHumanId\":\"usr_second\""));
  EXPECT_THAT(Log(), HasSubstr("\"journalHumanId\":\"usr_first\""));
}

TEST_F(PushTest, AnAgentsInvalidEditIsRestoredAndKept) {
  AddDoc("plan", {"# Plan\n"});
  MustOnce();
  Agent();
  const std::string edited = Appended("vi_plan", "\nbad \xff byte\n");
  Scan();
  EXPECT_TRUE(Patches().empty());
  EXPECT_EQ(Body("vi_plan"), "# Plan\n");  // an agent's file is put back
  ASSERT_NO_FATAL_FAILURE(ExpectOneRecovery("push_rejected", edited));
  EXPECT_THAT(Log(), HasSubstr("\"data\":{\"code\":\"INVALID_UTF8\",\"slug\":\"plan\",\"visibleId\":\"vi_plan\"}"));
}

TEST_F(PushTest, AnAgentsDenialOfAnUnreadableDocumentIsReportedAndKeepsTheFile) {
  AddDoc("plan", {"# Plan\n"});
  MustOnce();
  Agent();
  const std::string edited = Appended("vi_plan", "\nmine\n");
  Lib().Push().SetRefusal("plan", 403, "FORBIDDEN");
  auto res = PushNow("vi_plan", true, nullptr,
                     [&] { svc_->ScriptAnswer("GET /docs/plan", FakeHTTPResponse{403, {}, "no"}); });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->deniedStatus, 403);
  EXPECT_EQ(res->deniedBody, R"({"code":"FORBIDDEN","error":"write-back refused"})");
  EXPECT_TRUE(res->dirtyDeferred);
  EXPECT_TRUE(res->recoveryPreserved);
  EXPECT_FALSE(res->written);
  EXPECT_EQ(File("vi_plan"), edited);
  ASSERT_NO_FATAL_FAILURE(ExpectOneRecovery("push_denied", edited));
  EXPECT_FALSE(Journal("vi_plan"));
  EXPECT_THAT(Log(), HasSubstr("\"data\":{\"code\":\"FORBIDDEN\",\"restored\":false,\"slug\":\"plan\",\"status\":403,"
                               "\"visibleId\":\"vi_plan\"},\"level\":\"warn\",\"msg\":\"sync_push.denied\""));
}

TEST_F(PushTest, NothingIsSentWithoutTheLockAnEligiblePlacementOrAnEdit) {
  AddDoc("plan", {"# Plan\n"});
  MustOnce();
  auto unlocked = PushNow("vi_plan", false);
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error().Message(), "pushLocalEdit requires the caller-held sync lock");
  auto obsidian = PushNow("vi_plan", true, [](placementMeta& p) { p.LinksFlavor = "obsidian"; });
  ASSERT_FALSE(obsidian);
  EXPECT_EQ(obsidian.error().Message(), "pushLocalEdit requires a canonical, write-eligible existing placement");

  for (bool deleted : {false, true}) {
    if (deleted) {
      ASSERT_FALSE(base::Unlink(PathOf("vi_plan")));
    }
    auto res = PushNow("vi_plan");
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_FALSE(res->written || res->dirtyDeferred || res->recoveryPreserved) << deleted;
  }
  EXPECT_TRUE(Patches().empty());
  EXPECT_FALSE(Journal("vi_plan"));
}

// In an OKF root only body edits go to the service; a frontmatter change
// is kept as a recovery and the file gets the service's frontmatter back.
TEST_F(PushTest, InAnOKFRootOnlyTheBodyIsPushed) {
  auto replaceFirst = [](std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::function<std::string(const std::string&)> edit;
    bool pushed;
  };
  std::vector<Case> cases = {
      {"only the revision line", [&](const std::string& f) { return replaceFirst(f, "  revision: 1\n", "  revision: 7\n"); },
       false},
      {"the body and a new key",
       [&](const std::string& f) { return replaceFirst(f, "x-pellmor:\n", "tags: x\nx-pellmor:\n") + "mine\n"; }, true},
      {"the closing fence deleted",
       [&](const std::string& f) {
         size_t close = f.find("\n---\n", 3);
         EXPECT_NE(close, std::string::npos);
         return f.substr(0, close + 1) + f.substr(close + 5);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto cfg = readConfig(Paths());
    ASSERT_TRUE(cfg);
    cfg->FrontmatterFlavor = "okf";
    ASSERT_FALSE(writeConfig(Paths(), *cfg));
    AddDoc("plan", {"# Plan\n"});
    MustOnce();
    const std::string before = File("vi_plan");
    ASSERT_THAT(before, HasSubstr("x-pellmor:\n"));
    const std::string edited = c.edit(before);
    Save("vi_plan", edited);
    Scan();
    EXPECT_EQ(Patches().size(), c.pushed ? 1u : 0u);
    auto kept = Recoveries();
    EXPECT_EQ(kept.size(), 1u) << ::testing::PrintToString(kept);
    ASSERT_EQ(kept.count("frontmatter_not_syncable"), 1u);
    EXPECT_EQ(kept.find("frontmatter_not_syncable")->second, edited);
    if (c.pushed) {
      EXPECT_EQ(Lib().Document("plan")->History.back(), "# Plan\nmine\n");
      EXPECT_THAT(File("vi_plan"), ::testing::Not(HasSubstr("tags: x")));
    } else {
      EXPECT_EQ(File("vi_plan"), before);
    }
    ExpectMirrored();
  }
}

// A push cut at any file step is finished by the next call; one cut after
// its request was journalled and before it was sent is replayed with the
// very same bytes under the same key. Each edit is applied once.
TEST_F(PushTest, APushCutAtAnyStepIsFinishedByTheNextCall) {
  UseMemoryFs();
  AddDoc("plan", {"# Plan\n"});
  MustOnce();
  bool completed = false;
  int replayedUnsent = 0;
  for (int k = 1; k < 200 && !completed; ++k) {
    SCOPED_TRACE("crash at step " + std::to_string(k));
    Appended("vi_plan", "line " + std::to_string(k) + "\n");
    const std::string body = Body("vi_plan");
    const size_t sent = Patches().size();
    int code = Exit(Spawn({"--op", "push", "--slug", "plan", "--crash-at", std::to_string(k)}, "probe"));
    ASSERT_TRUE(code == 0 || code == kProbeCrashed) << Get("probe.err");
    completed = code == 0;
    std::optional<snapshotPushJournalEntry> entry = Journal("vi_plan");
    const bool unsent = entry && Patches().size() == sent;
    Scan();
    if (unsent) {
      ++replayedUnsent;
      auto patches = Patches();
      ASSERT_EQ(patches.size(), sent + 1);
      EXPECT_EQ(patches.back().Body, entry->RequestBody);
      EXPECT_EQ(patches.back().Header("Idempotency-Key"), entry->IdempotencyKey);
    }
    EXPECT_EQ(Lib().Push().Applied().size(), static_cast<size_t>(k));
    EXPECT_EQ(Lib().Document("plan")->History.back(), body);
    EXPECT_FALSE(Journal("vi_plan"));
    ExpectMirrored();
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(replayedUnsent, 0);
}

// Never lose a local edit: an editor keeps appending unique token lines to
// the writable files (in place, by rename-over, or through a descriptor kept
// from an earlier save) while the service edits, removes, refuses and drops
// connections at random and the engine runs passes, refreshes and scans,
// some of them in a child process that dies at a random file step.
// After a quiet pass and scan every token is in a file, in a revision the
// service kept, or in a recovery, and no edit was applied twice.
// PELLMOR_SYNC_SOAK_ROUNDS runs more rounds; PELLMOR_SYNC_SOAK_SEED repeats one.
TEST_F(PushTest, NoLocalEditIsEverLost) {
  auto envNumber = [](const char* name, uint64_t fallback) {
    const char* v = ::getenv(name);
    return v && *v ? std::stoull(v) : fallback;
  };
  const uint64_t seed = envNumber("PELLMOR_SYNC_SOAK_SEED", std::random_device{}());
  const int rounds = static_cast<int>(envNumber("PELLMOR_SYNC_SOAK_ROUNDS", 40));
  SCOPED_TRACE("seed " + std::to_string(seed));
  UseMemoryFs();
  constexpr int kDocs = 30;
  for (int i = 0; i < kDocs; ++i) AddDoc("d" + std::to_string(i), {"# D" + std::to_string(i) + "\n"});
  MustOnce();
  const std::string mine = fp::Join(root_, "My Files");

  std::mutex mu;
  std::vector<std::string> tokens;         // every token written
  std::vector<std::string> removedBodies;  // what the service held of removed documents
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::counting_semaphore<> saves(0);  // each round lets the editor save a few times while the engine runs
  std::thread editor([&] {
    std::mt19937_64 rng(seed + 1);
    std::map<std::string, base::Fd> kept;
    int n = 0;
    for (;;) {
      saves.acquire();
      if (stop.load()) break;
      auto entries = base::ReadDir(mine);
      if (!entries || entries->empty()) continue;
      const auto& e = (*entries)[rng() % entries->size()];
      if (e.name.starts_with(".") || !e.name.ends_with(".md")) continue;
      const std::string path = fp::Join(mine, e.name);
      auto data = base::ReadFile(path);
      if (!data) continue;
      if (!parseProjectionFile(*data).ok) ++torn;  // every file the editor reads is whole
      const int mode = static_cast<int>(rng() % 3);
      const std::string token = "token-" + std::to_string(n++) + " by save " + std::to_string(mode) + "\n";
      const std::string next = *data + token;
      bool saved = false;
      switch (mode) {
        case 0: {
          auto fd = base::Open(path, O_WRONLY | O_TRUNC);
          saved = fd && !base::WriteAll(fd->get(), next);
          break;
        }
        case 1: {
          const std::string tmp = fp::Join(mine, ".editor-save.tmp");
          auto fd = base::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
          saved = fd && !base::WriteAll(fd->get(), next) && ::rename(tmp.c_str(), path.c_str()) == 0;
          // The editor's own descriptor of the file it replaced writes nowhere now.
          if (saved) kept.erase(path);
          break;
        }
        default: {
          // Through the descriptor of an earlier save: the editor's buffer
          // is what that descriptor holds, which the engine may have
          // retired meanwhile.
          auto it = kept.find(path);
          if (it == kept.end()) {
            auto fd = base::Open(path, O_RDWR);
            if (!fd) break;
            it = kept.emplace(path, std::move(*fd)).first;
          }
          const int fd = it->second.get();
          std::string own;
          char buf[65536];
          for (ssize_t got; (got = ::pread(fd, buf, sizeof buf, static_cast<off_t>(own.size()))) > 0;) {
            own.append(buf, static_cast<size_t>(got));
          }
          own += token;
          saved = ::pwrite(fd, own.data(), own.size(), 0) == static_cast<ssize_t>(own.size()) &&
                  ::ftruncate(fd, static_cast<off_t>(own.size())) == 0;
          break;
        }
      }
      if (saved) {
        std::lock_guard lock(mu);
        tokens.push_back(token);
      }
    }
  });

  std::mt19937_64 rng(seed);
  for (int r = 0; r < rounds; ++r) {
    const std::string slug = "d" + std::to_string(rng() % kDocs);
    switch (rng() % 8) {
      case 0:
        (void)Lib().UpdateDocument(slug, "# " + slug + "\n\nservice edit " + std::to_string(r) + "\n");
        break;
      case 1:
        svc_->ScriptAnswer("PATCH /docs/" + slug, FakeHTTPResponse{409, {}, R"({"code":"SNAPSHOT_BASE_MISMATCH"})"});
        break;
      case 2:
        svc_->ScriptAnswer("PATCH /docs/" + slug, FakeHTTPResponse{403, {}, R"({"code":"FORBIDDEN"})"});
        break;
      case 3:
        svc_->InjectFault("PATCH /docs/" + slug, FakeFault::kDropAfterEffect, 1 + static_cast<int>(rng() % 3));
        break;
      case 4:
        if (rng() % 4 == 0) {
          if (auto doc = Lib().Document(slug)) {
            std::lock_guard lock(mu);
            removedBodies.insert(removedBodies.end(), doc->History.begin(), doc->History.end());
          }
          Lib().RemoveDocument(slug);
        }
        break;
      default:
        break;
    }
    saves.release(1 + static_cast<std::ptrdiff_t>(rng() % 3));
    switch (rng() % 4) {
      case 0:
        (void)RunOnce();
        break;
      case 3: {
        // A pass or a scan in another process that dies at a file step;
        // the next operation replays what it left.
        const char* op = rng() % 2 ? "once" : "scan";
        int code = Exit(Spawn({"--op", op, "--crash-at", std::to_string(1 + rng() % 60)}, "probe"));
        EXPECT_TRUE(code == 0 || code == kProbeCrashed || code == 1) << Get("probe.err");
        break;
      }
      case 1:
        (void)RecoverDirtyProjections(base::Background(), Options());
        break;
      default:
        (void)RefreshProjection(base::Background(), Options(),
                                LiveEvent{.Type = "local_projection_changed", .Slug = slug});
        break;
    }
  }
  stop.store(true);
  saves.release(1000);
  editor.join();

  // Quiet: every deferral due, nothing refused.
  ahead_ += std::chrono::hours(2);
  MustOnce();
  Scan();
  MustOnce();

  std::string everything;
  for (const std::string& f : Files(root_)) everything += *base::ReadFile(fp::Join(root_, f));
  for (int i = 0; i < kDocs; ++i) {
    if (auto doc = Lib().Document("d" + std::to_string(i))) {
      for (const auto& md : doc->History) everything += md;
    }
  }
  for (const auto& md : removedBodies) everything += md;
  auto st = State();
  auto all = st->listRecoveries(base::Background(), true);
  ASSERT_TRUE(all);
  for (const auto& rec : *all) {
    if (auto bytes = readRecoveryArtifact(st->paths, rec)) everything += *bytes;
  }
  (void)st->Close();
  std::set<std::string> keys;
  for (const auto& a : Lib().Push().Applied()) EXPECT_TRUE(keys.insert(a.IdempotencyKey).second) << "applied twice";
  EXPECT_EQ(torn.load(), 0);
  EXPECT_FALSE(tokens.empty());
  for (const std::string& t : tokens) EXPECT_NE(everything.find(t), std::string::npos) << "lost " << t;
}

}  // namespace
}  // namespace pellmorsync::detail
