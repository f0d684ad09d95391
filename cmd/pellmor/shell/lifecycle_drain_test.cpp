// The lifecycle drain of the commands: offline on a home without a daemon,
// through the real daemon (`bus run`), against stand-ins that answer as
// daemons of older versions did, and beside a daemon that holds its lock
// without answering. The test process is the drain's owner.
#include "cmd/pellmor/shell/lifecycle_drain.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/net.h"
#include "internal/base/sqlite.h"
#include "internal/pellmorbus/codex/lifecycle_drain.h"
#include "internal/pellmorbus/home/owner_capability.h"
#include "internal/pellmorbus/protocol/test_server.h"
#include "internal/pellmorbus/store/legacy_store_fixture.h"
#include "internal/pellmorbus/store/store.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/held_process.h"
#include "internal/testing/result.h"

namespace pellmor::cmd {
namespace {

using namespace std::chrono_literals;
using pellmorbus::testing::HeldProcess;
using pellmorbus::testing::SocketTestServer;

class LifecycleDrainTest : public PellmorProgramTest {
 protected:
  void SetUp() override {
    PellmorProgramTest::SetUp();
    paths_ = HomePaths();
  }

  // A call into the drain that must fail with message.
  struct RefusedCall {
    std::string name;
    std::function<base::Error()> run;
    std::string_view message;
  };
  void ExpectRefused(const std::vector<RefusedCall>& calls) {
    for (const RefusedCall& c : calls) EXPECT_EQ(c.run().Message(), c.message) << c.name;
  }

  // The home's directories and owner capability, as `bus init` leaves them.
  void OwnerHome() {
    ASSERT_FALSE(pellmorbus::EnsureBaseDirs(paths_));
    ASSERT_TRUE(pellmorbus::EnsureOwnerCapability(paths_));
  }
  // A store file as an older program wrote it (1 to 8), or only stamped
  // with a version this program does not know.
  void LegacyStore(int version, const std::string& sql = "") {
    ASSERT_FALSE(pellmorbus::EnsureBaseDirs(paths_));
    auto db = base::sqlite::Database::Open(paths_.History);
    ASSERT_TRUE(db) << db.error().Message();
    if (version <= 8) {
      ASSERT_FALSE(pellmorbus::testing::BuildLegacyStore(*db, version));
    }
    ASSERT_FALSE(db->ExecScript("PRAGMA user_version = " + std::to_string(version)));
    if (!sql.empty()) {
      ASSERT_FALSE(db->ExecScript(sql));
    }
    (void)db->Close();
  }
  // A daemon stand-in that answers listen.codex.drain with `answer` (a
  // result object, or an error record when it has "code").
  void OldDaemon(nlohmann::json answer) {
    server_.reset();
    (void)::unlink(paths_.Socket.c_str());
    server_.reset(new SocketTestServer(SocketTestServer::Unix(paths_.Socket, [answer](base::Conn& c) {
      base::LineReader reader(c);
      auto line = reader.ReadLine(1 << 20);
      if (!line) return;
      auto req = nlohmann::json::parse(*line, nullptr, false);
      nlohmann::json resp = {{"id", req.is_object() ? req.value("id", "") : ""}};
      if (answer.contains("code")) {
        resp["ok"] = false;
        resp["error"] = answer;
      } else {
        resp["ok"] = true;
        resp["result"] = answer;
      }
      (void)c.Write(resp.dump() + "\n");
    })));
  }

  void RemoveStore() {
    for (const char* suffix : {"", "-wal", "-shm"}) (void)::unlink((paths_.History + suffix).c_str());
  }

  std::string One(const std::string& sql) {
    auto db = base::sqlite::Database::Open(paths_.History, {.create = false});
    if (!db) return "<no store>";
    auto st = db->Query(sql);
    if (!st || !*st->Step()) return "<none>";
    return st->Text(0);
  }
  std::string Row() {
    return One("SELECT draining || '|' || admission_generation || '|' || drain_owner_pid || '|' || retain_for_repair "
               "|| '|' || repair_takeover_ready FROM codex_listen_control");
  }
  std::string Held(const std::string& generation, bool retained = false) {
    return "1|" + generation + "|" + std::to_string(::getpid()) + "|" + (retained ? "1" : "0") + "|0";
  }

  std::unique_ptr<SocketTestServer> server_;
  pellmorbus::Paths paths_;
  base::Context ctx_ = base::Background();
};


TEST_F(LifecycleDrainTest, WithoutADaemonTheStoreIsDrainedUnderTheProcessLock) {
  // No daemon and no store: opening creates the store with a drain this
  // process owns.
  auto lease = beginCodexListenLifecycleDrain(ctx_, paths_);
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_TRUE(lease->Generation.starts_with("gen_")) << lease->Generation;
  EXPECT_FALSE(lease->RetainedForRepair);
  EXPECT_EQ(Row(), Held(lease->Generation));
  // Reopening leaves the row open under another generation; the spent one
  // is refused.
  ASSERT_FALSE(endCodexListenLifecycleDrain(ctx_, lease->Generation, paths_));
  EXPECT_EQ(One("SELECT draining FROM codex_listen_control"), "0");
  EXPECT_NE(One("SELECT admission_generation FROM codex_listen_control"), lease->Generation);
  EXPECT_EQ(endCodexListenLifecycleDrain(ctx_, lease->Generation, paths_).Message(),
            "native Codex lifecycle drain changed; refusing to reopen another generation");
  // Offering a drain that was reopened meanwhile fails at once.
  EXPECT_EQ(pellmorbus::offerCodexListenLifecycleDrainForRepair(ctx_, lease->Generation, paths_,
                                                                {.tries = 5, .pause = 1h})
                .Message(),
            "native Codex lifecycle drain changed before repair takeover was offered");

  // A drain handed to a child: the parent's cancel no longer matches, while
  // reopening by generation still does.
  auto second = beginCodexListenLifecycleDrain(ctx_, paths_);
  ASSERT_TRUE(second) << second.error().Message();
  HeldProcess child;
  ASSERT_TRUE(child.Ready());
  auto adopted = pellmorbus::adoptCodexListenLifecycleDrain(ctx_, second->Generation, ::getpid(), child.pid(), "",
                                                            paths_);
  ASSERT_TRUE(adopted) << adopted.error().Message();
  EXPECT_FALSE(*adopted);
  EXPECT_EQ(cancelOwnedCodexListenLifecycleDrain(ctx_, second->Generation, paths_).Message(),
            "native Codex lifecycle drain owner changed; refusing to reopen it");
  ASSERT_FALSE(endCodexListenLifecycleDrain(ctx_, second->Generation, paths_));

  // Cancelling one's own drain; offering one for takeover.
  auto third = beginCodexListenLifecycleDrain(ctx_, paths_);
  ASSERT_TRUE(third) << third.error().Message();
  ASSERT_FALSE(cancelOwnedCodexListenLifecycleDrain(ctx_, third->Generation, paths_));
  EXPECT_EQ(One("SELECT draining FROM codex_listen_control"), "0");
  auto fourth = beginCodexListenLifecycleDrain(ctx_, paths_);
  ASSERT_TRUE(fourth) << fourth.error().Message();
  ASSERT_FALSE(pellmorbus::retainCodexListenLifecycleDrainForRepair(ctx_, fourth->Generation, paths_));
  ASSERT_FALSE(pellmorbus::offerCodexListenLifecycleDrainForRepair(ctx_, fourth->Generation, paths_));
  EXPECT_EQ(One("SELECT retain_for_repair || repair_takeover_ready FROM codex_listen_control"), "11");
  // A child that expects a controlled hand-over finds no start-up markers.
  auto controlled = pellmorbus::adoptCodexListenLifecycleDrain(ctx_, fourth->Generation, ::getpid(), ::getpid(),
                                                               "9.9.9", paths_);
  ASSERT_FALSE(controlled);
  EXPECT_TRUE(base::Is(controlled.error(), pellmorbus::ErrCodexAdmissionDrained)) << controlled.error().Message();

  // Nothing held: the operations do nothing.
  for (base::Error err : {endCodexListenLifecycleDrain(ctx_, "", paths_),
                          cancelOwnedCodexListenLifecycleDrain(ctx_, "", paths_),
                          pellmorbus::retainCodexListenLifecycleDrainForRepair(ctx_, "", paths_),
                          pellmorbus::offerCodexListenLifecycleDrainForRepair(ctx_, "", paths_)}) {
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST_F(LifecycleDrainTest, ThroughTheRunningDaemon) {
  ASSERT_NO_FATAL_FAILURE(InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}}));
  StartDaemon();
  auto lease = beginCodexListenLifecycleDrain(ctx_, paths_);
  ASSERT_TRUE(lease) << lease.error().Message();
  // The daemon made the test process the owner, from its peer credentials.
  EXPECT_EQ(Row(), Held(lease->Generation));
  auto again = beginCodexListenLifecycleDrain(ctx_, paths_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Generation, lease->Generation);
  ASSERT_FALSE(endCodexListenLifecycleDrain(ctx_, lease->Generation, paths_));
  EXPECT_EQ(One("SELECT draining FROM codex_listen_control"), "0");
  // A refusal of the live daemon comes back at once, with its message.
  EXPECT_EQ(endCodexListenLifecycleDrain(ctx_, lease->Generation, paths_).Message(),
            "native Codex lifecycle drain changed; refusing to reopen another generation");

  auto owned = beginCodexListenLifecycleDrain(ctx_, paths_);
  ASSERT_TRUE(owned) << owned.error().Message();
  ASSERT_FALSE(cancelOwnedCodexListenLifecycleDrain(ctx_, owned->Generation, paths_));
  EXPECT_EQ(One("SELECT draining FROM codex_listen_control"), "0");
}

TEST_F(LifecycleDrainTest, DaemonsOfOlderVersions) {
  ASSERT_NO_FATAL_FAILURE(OwnerHome());
  const nlohmann::json invalidOperation = {{"code", "VALIDATION_ERROR"}, {"message", "invalid operation"},
                                           {"retryable", false}};
  // Before the drain operation and before native Codex listening: nothing
  // to drain.
  ASSERT_NO_FATAL_FAILURE(LegacyStore(5));
  OldDaemon(invalidOperation);
  auto none = beginCodexListenLifecycleDrain(ctx_, paths_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, CodexListenDrainLease{});
  server_.reset();
  RemoveStore();

  // A store of schema 8 under a daemon that drained it: migrated, and the
  // command holds the drain retained under a fresh generation.
  const std::string oldGen = "gen_olddaemonolddaemon01";
  ASSERT_NO_FATAL_FAILURE(LegacyStore(8, "INSERT INTO codex_listen_control (id, admission_generation, draining, "
                                         "drain_owner_pid, updated_at) VALUES (1, '" + oldGen + "', 1, 77, 'x')"));
  OldDaemon({{"draining", true}, {"generation", oldGen}, {"retained_for_repair", false}});
  auto migrated = beginCodexListenLifecycleDrain(ctx_, paths_);
  ASSERT_TRUE(migrated) << migrated.error().Message();
  EXPECT_NE(migrated->Generation, oldGen);
  EXPECT_TRUE(migrated->RetainedForRepair);
  EXPECT_EQ(One("PRAGMA user_version"), "9");
  EXPECT_EQ(Row(), Held(migrated->Generation, true));
  // With native Codex tables in the store, "invalid operation" is an error.
  OldDaemon(invalidOperation);
  auto refused = beginCodexListenLifecycleDrain(ctx_, paths_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "VALIDATION_ERROR: invalid operation");
  server_.reset();
  RemoveStore();

  // A daemon that drained without a generation: promoted after migration;
  // without `draining` true there is no evidence.
  ASSERT_NO_FATAL_FAILURE(LegacyStore(6, "INSERT INTO codex_listen_control (id, admission_generation, draining, "
                                         "updated_at) VALUES (1, '" + oldGen + "', 1, 'x')"));
  for (const nlohmann::json& answer : {nlohmann::json::object(), nlohmann::json{{"draining", false}},
                                       nlohmann::json{{"draining", "true"}}}) {
    OldDaemon(answer);
    auto missing = beginCodexListenLifecycleDrain(ctx_, paths_);
    ASSERT_FALSE(missing) << answer.dump();
    EXPECT_EQ(missing.error().Message(), "legacy native Codex drain returned no durable admission evidence");
  }
  EXPECT_EQ(One("PRAGMA user_version"), "6");
  OldDaemon({{"draining", true}});
  auto promoted = beginCodexListenLifecycleDrain(ctx_, paths_);
  ASSERT_TRUE(promoted) << promoted.error().Message();
  EXPECT_TRUE(promoted->RetainedForRepair);
  EXPECT_EQ(Row(), Held(promoted->Generation, true));

  // The daemon's own refusals.
  OldDaemon({{"code", "IN_FLIGHT"}, {"message", "work"}, {"retryable", false}});
  EXPECT_FAILS_AS(beginCodexListenLifecycleDrain(ctx_, paths_), pellmorbus::ErrCodexNotificationWorkInFlight);
  OldDaemon({{"code", "CONFLICT"}, {"message", "busy"}, {"retryable", false}});
  EXPECT_FAILS_AS(beginCodexListenLifecycleDrain(ctx_, paths_), pellmorbus::ErrCodexAdmissionDrained);
  OldDaemon({{"draining", true}, {"generation", "gen_bad"}});
  EXPECT_FAILS_WITH(beginCodexListenLifecycleDrain(ctx_, paths_),
            "native Codex drain returned an invalid generation");
}

TEST_F(LifecycleDrainTest, ANewerStoreIsRefusedBeforeAnythingIsWritten) {
  ASSERT_NO_FATAL_FAILURE(OwnerHome());
  ASSERT_NO_FATAL_FAILURE(LegacyStore(10));
  const std::string gen = "gen_newernewernewer01";
  ExpectRefused({
      {"offline opening", [&] { return base::ErrorOf(beginCodexListenLifecycleDrain(ctx_, paths_)); },
       "offline native Codex drain schema 10 is newer than supported schema 9"},
      {"live opening",
       [&] {
         OldDaemon({{"draining", true}, {"generation", gen}});
         base::Error err = base::ErrorOf(beginCodexListenLifecycleDrain(ctx_, paths_));
         server_.reset();
         return err;
       },
       "live native Codex drain schema 10 is newer than supported schema 9"},
      {"adoption",
       [&] { return base::ErrorOf(pellmorbus::adoptCodexListenLifecycleDrain(ctx_, gen, 1, ::getpid(), "", paths_)); },
       "inherited native Codex drain schema 10 is newer than supported schema 9"},
      {"orphan adoption",
       [&] {
         return base::ErrorOf(
             pellmorbus::adoptOrphanedControlledCodexListenDrainWithProcessLock(ctx_, "1.0.0", ::getpid(), paths_));
       },
       "controlled native Codex drain schema 10 is newer than supported schema 9"},
  });
  EXPECT_EQ(One("PRAGMA user_version"), "10");
  EXPECT_EQ(One("SELECT COUNT(*) FROM sqlite_master"), "0");
}

TEST_F(LifecycleDrainTest, ADaemonHoldingItsLockWithoutAnsweringIsWaitedForThenRefused) {
  base::ScopedOverride limits(codexLifecycleDrainLimits, [] {
    return CodexLifecycleDrainLimits{.firstCall = 200ms, .retryCall = 50ms, .openLoop = 300ms,
                                     .reopenLoop = 300ms, .pause = 20ms};
  });
  ASSERT_NO_FATAL_FAILURE(OwnerHome());
  // A starting daemon: the lock held (its descriptor kept open for the
  // child's life), no socket.
  HeldProcess daemon([this] {
    auto lock = pellmorbus::detail::acquireDaemonLock(paths_);
    if (!lock) return false;
    (void)new base::Fd(std::move(*lock));
    return true;
  });
  ASSERT_TRUE(daemon.Ready());
  ExpectRefused({
      {"opening", [&] { return base::ErrorOf(beginCodexListenLifecycleDrain(ctx_, paths_)); },
       pellmorbus::kDrainDaemonStartingOpen},
      {"reopening", [&] { return endCodexListenLifecycleDrain(ctx_, "gen_startingstarting01", paths_); },
       pellmorbus::kDrainDaemonStartingReopen},
      {"cancelling", [&] { return cancelOwnedCodexListenLifecycleDrain(ctx_, "gen_startingstarting01", paths_); },
       pellmorbus::kDrainDaemonStartingReopen},
      {"adoption",
       [&] {
         return pellmorbus::adoptCodexListenLifecycleDrain(ctx_, "gen_startingstarting01", 1, ::getpid(), "", paths_)
             .error();
       },
       pellmorbus::kDrainAdoptLockHeld},
      {"orphan adoption",
       [&] {
         return base::ErrorOf(
             pellmorbus::adoptOrphanedControlledCodexListenDrainWithProcessLock(ctx_, "1.0.0", ::getpid(), paths_));
       },
       pellmorbus::kDrainDaemonStartingAdoptOrphan},
      {"orphan adoption waiting for the start-up",
       [&] {
         return base::ErrorOf(adoptOrphanedControlledCodexListenDrainAfterStartup(
             ctx_, "1.0.0", [] { return base::Result<bool>(true); }, paths_));
       },
       pellmorbus::kDrainDaemonStartingAdoptOrphan},
  });
  // Once the drain is no longer orphaned, the wait ends without adopting.
  auto settled = adoptOrphanedControlledCodexListenDrainAfterStartup(
      ctx_, "1.0.0", [] { return base::Result<bool>(false); }, paths_);
  ASSERT_TRUE(settled) << settled.error().Message();
  EXPECT_FALSE(settled->Adopted);
  // Nothing was written behind the lock holder's back.
  EXPECT_EQ(One("SELECT 1"), "<no store>");

  // The pauses of the retry loops end with the caller's context.
  base::ScopedOverride patient(codexLifecycleDrainLimits, [] {
    return CodexLifecycleDrainLimits{.firstCall = 200ms, .retryCall = 50ms, .openLoop = 1h, .reopenLoop = 1h,
                                     .pause = 1h};
  });
  auto cancelled = base::WithCancel(base::Background());
  cancelled.cancel();
  EXPECT_FAILS_AS(beginCodexListenLifecycleDrain(cancelled.ctx, paths_), base::ErrCanceled);
  EXPECT_TRUE(base::Is(endCodexListenLifecycleDrain(cancelled.ctx, "gen_startingstarting01", paths_),
                       base::ErrCanceled));
  EXPECT_FAILS_AS(adoptOrphanedControlledCodexListenDrainAfterStartup(
                      cancelled.ctx, "1.0.0", [] { return base::Result<bool>(true); }, paths_),
                  base::ErrCanceled);
}

TEST_F(LifecycleDrainTest, OverTCPAnUnreachableDaemonFailsAtOnce) {
  auto lease = beginCodexListenLifecycleDrain(ctx_, paths_);
  ASSERT_TRUE(lease) << lease.error().Message();
  // A loopback port nobody listens on.
  auto listener = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  pellmorbus::Paths tcp = paths_;
  tcp.BusTCPAddr = listener->Address();
  listener->Close();
  for (base::Error err : {endCodexListenLifecycleDrain(ctx_, lease->Generation, tcp),
                          cancelOwnedCodexListenLifecycleDrain(ctx_, lease->Generation, tcp)}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().find("native Codex"), std::string::npos) << err.Message();
  }
  // No offline path: the drain is still held.
  EXPECT_EQ(Row(), Held(lease->Generation));
}

}  // namespace
}  // namespace pellmor::cmd
