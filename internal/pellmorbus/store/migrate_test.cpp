/*
 * Builds store files of older schema versions, migrates them through the ordinary open calls or
 * the drain entry points, and compares the resulting rows, indexes and error texts. Raw SQL
 * prepares the state a test needs before a migration and reads the tables afterwards, so the
 * checks do not rest on the store's own queries alone. The drain tests run refusals before the one
 * successful call and read user_version in between, because a refused call must leave the old
 * version in place for the next step. Process identity, liveness and adoption are replaced by
 * scoped overrides where a test needs fixed answers, and the last test runs the real process
 * checks.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/sys.h"
#include "internal/base/text.h"
#include "internal/pellmorbus/process_stat.h"
#include "internal/pellmorbus/store/legacy_store_fixture.h"
#include "internal/pellmorbus/store/migrate.h"
#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/testing/result.h"
#include "internal/testing/sqlite_scans.h"

namespace pellmorbus {
namespace {

using testing::At;
using testing::StoreTest;

// The id of the message that a legacy store holds. The listing index test writes the same id out
// in its SQL, so the two must change together.
constexpr char kMsg[] = "msg_oldmessageoldmessageold01";

// Long enough to pass the check on a generation's form, which "gen_x" fails in LiveDrainMigration.
constexpr char kGen[] = "gen_drainingdrainingdrain";

// Gives each test one store file that is reached in two ways: the open calls take path_, the drain
// entry points take paths_, and both name the same file.
class MigrateTest : public StoreTest {
 protected:
  // The base fixture goes first, since the directories and path_ build on it. mkdir creates one
  // level at a time, so the parent must come before "bus".
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_EQ(::mkdir(P("user/.pellmor-io").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(P("user/.pellmor-io/bus").c_str(), 0700), 0);
    paths_.History = path_;
  }

  // The builder returns an error that is false on success. A failed assertion here leaves only
  // this helper, and the calling test goes on.
  void Build(int version) {
    auto db = Raw();
    ASSERT_FALSE(testing::BuildLegacyStore(db, version));
  }

  // Inserts a binding with only the fields that the tests vary. The thread id follows from the
  // binding id, so "b1" gets "thread-b1" and two bindings never share a thread unless they share
  // an id.
  void Binding(const std::string& id, const std::string& profile, const std::string& home, const std::string& state,
               const std::string& created, const std::string& updated) {
    ExecRaw("INSERT INTO codex_listen_bindings (binding_id, profile, origin, credential_ref, pellmor_home, "
            "pellmor_path, helper_generation, codex_home, codex_path, socket_path, socket_uid, socket_mode, "
            "socket_device, socket_inode, app_server_user_agent, thread_id, generation, state, "
            "notification_cutoff_at, created_at, updated_at) VALUES (?, ?, 'o', 'c', 'h', 'p', 'g', ?, 'cp', 's', "
            "0, 0, 0, 0, 'ua', ?, 'gen_b', ?, 'x', ?, ?)",
            {id, profile, home, "thread-" + id, state, created, updated});
  }

  // Inserts an attempt and makes it the binding's current one. The binding must exist already,
  // because the UPDATE otherwise matches no row and the attempt is left without a binding that
  // points to it.
  void Attempt(const std::string& id, const std::string& binding, const std::string& phase) {
    ExecRaw("INSERT INTO codex_listen_attempts (attempt_id, binding_id, binding_generation, delivery_attempt, "
            "message_id, notification_id, claim_id, operation_id, client_user_message_id, selector_hash, phase, "
            "created_at, updated_at) VALUES (?, ?, 'gen_b', 1, 'm', 'n', 'c', 'o', ?, ?, ?, 'x', 'x')",
            {id, binding, "cu-" + id, "sh-" + id, phase});
    ExecRaw("UPDATE codex_listen_bindings SET current_attempt_id = ? WHERE binding_id = ?", {id, binding});
  }

  // The old message survived: readable, with its refs and thread, and usable.
  void ExpectOldMessageIntact(Store& store) {
    // The claim at the end changes the message's delivery state, so a test calls this once per
    // store, after checks that need the message unclaimed.
    auto e = store.GetMessage(ctx_, "alpha.bot", kMsg);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    EXPECT_EQ(e->body.content, "old body");
    EXPECT_EQ(e->thread_id, "th");
    EXPECT_EQ(e->refs, (Refs{{"doc_slug", std::string("d1")}}));
    // The row was written without a bot id, and it reads back as an empty string, not as an error.
    EXPECT_EQ(e->bot_id, "");
    ClaimRequest claim{"alpha.bot", kMsg, "owner:alpha.bot"};
    EXPECT_TRUE(store.ClaimMessage(ctx_, claim).has_value());
  }

  // Only History is set here, and it equals path_.
  Paths paths_;
};

// Runs the whole chain of steps, from the oldest version to the current one, in a single open.
TEST_F(MigrateTest, FirstVersionMigratesToCurrent) {
  Build(1);
  Store store = OpenOrDie();
  EXPECT_EQ(*store.SchemaVersion(ctx_), 9);
  ExpectOldMessageIntact(store);
  // Version 1 has no host column, so "tmux" and "path" are the values that the migration gives to
  // a runtime row written before those columns existed. Compare the version 5 store below, whose
  // own values are kept.
  EXPECT_EQ(Rows("SELECT host, runtime_launch_mode, zelk_binary, bot_id FROM transient_runtimes"),
            std::vector<std::string>{"tmux|path||"});
  EXPECT_EQ(One("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), "11");
  EXPECT_EQ(One("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), "11");
  EXPECT_EQ(Rows("SELECT name FROM pragma_table_info('codex_listen_control')").size(), 15u);
  EXPECT_EQ(Rows("SELECT name FROM pragma_table_info('codex_listen_bindings')").size(), 31u);
  // A version 1 store has no codex tables, yet the control table must hold its single row after
  // the open.
  EXPECT_EQ(One("SELECT COUNT(*) FROM codex_listen_control"), "1");
  EXPECT_EQ(One("SELECT sender_bot_id FROM outbox"), "");
  EXPECT_EQ(Perm("user/.pellmor-io/bus/history.sqlite"), 0600u);
}

// Takes the other open call, the one for a file that must exist already, and expects the same
// migration from it.
TEST_F(MigrateTest, MiddleVersionMigratesThroughOpenExisting) {
  Build(5);
  auto store = OpenExistingStoreFile(ctx_, path_);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_EQ(*store->SchemaVersion(ctx_), 9);
  ExpectOldMessageIntact(*store);
  // These values were stored by version 5 itself. A step that wrote the version 1 defaults over
  // them would show "tmux|path" here.
  EXPECT_EQ(Rows("SELECT host, runtime_launch_mode FROM transient_runtimes"),
            std::vector<std::string>{"zelk|login_shell"});
  EXPECT_EQ(One("SELECT COUNT(*) FROM codex_listen_homes"), "0");
}

// A store written before the listing indexes existed, by an older version
// or by the current one, gains them when it is opened as the daemon opens
// it, and keeps every message: the listings answer what they did, now
// through the indexes.
TEST_F(MigrateTest, OlderStoresGainTheListingIndexesAndKeepTheirMessages) {
  // Repeats the fields that ExpectOldMessageIntact compares, for the version 9 round, where no
  // legacy builder supplies the message.
  const std::string oldMessage =
      "INSERT INTO messages (id, source, kind, thread_id, sender, profile, bot_name, body_format, body_content, "
      "refs_json, created_at, retention_bucket) VALUES ('msg_oldmessageoldmessageold01', 'local', 'message', 'th', "
      "'@s.bot', 'alpha.bot', 'alpha', 'markdown', 'old body', '{\"doc_slug\":\"d1\"}', "
      "'2020-01-01T00:00:00.000000000Z', 'default')";
  // The oldest version, the last one before the current, and the current one, which has no version
  // step left to run and must still gain the indexes.
  for (int version : {1, 8, 9}) {
    SCOPED_TRACE(version);
    // Each round starts from no file. The -wal and -shm files go too, since SQLite could otherwise
    // take a log left by the previous round for part of the new database. The result is dropped
    // because a file may not exist, as in the first round.
    for (const char* suffix : {"", "-wal", "-shm"}) (void)base::Unlink(path_ + suffix);
    if (version < 9) {
      Build(version);
    } else {
      // The current version as the program wrote it before the indexes.
      ASSERT_FALSE(OpenOrDie().Close());
      ExecRaw("DROP INDEX idx_messages_profile_page");
      ExecRaw("DROP INDEX idx_messages_sender_page");
      ExecRaw(oldMessage);
      ExecRaw("INSERT INTO message_recipients (message_id, profile, handle, delivery_state) VALUES "
              "('msg_oldmessageoldmessageold01', 'alpha.bot', 'alpha.bot', 'unclaimed')");
    }
    // More of alpha's history and another profile's, written as any version
    // wrote them.
    for (int i = 0; i < 4; ++i) {
      // Rows 0 and 2 go to alpha.bot, rows 1 and 3 to beta.bot, dated 2020-01-02 to 2020-01-05.
      // All are later than the old message of 2020-01-01, which fixes the order expected below.
      const std::string id = "msg_oldhistoryoldhistory00" + std::to_string(i);
      const std::string profile = i % 2 ? "beta.bot" : "alpha.bot";
      ExecRaw("INSERT INTO messages (id, source, kind, sender, profile, bot_name, body_format, body_content, "
              "refs_json, created_at, retention_bucket) VALUES (?, 'local', 'message', '@s.bot', ?, 'b', "
              "'markdown', 'kept', '{}', ?, 'default')",
              {id, profile, "2020-01-0" + std::to_string(2 + i) + "T00:00:00.000000000Z"});
      ExecRaw("INSERT INTO message_recipients (message_id, profile, handle, delivery_state) VALUES (?, ?, ?, 'acked')",
              {id, profile, profile});
    }
    // Without this check the test could pass on a store that had the indexes before it was opened.
    ASSERT_EQ(One("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_messages_profile_page', "
                  "'idx_messages_sender_page')"),
              "0");

    testing::SQLiteScanRecorder scans;
    Store store = OpenOrDie();
    EXPECT_EQ(*store.SchemaVersion(ctx_), 9);
    // Compares the full SQL text, because an index of the right name with other columns or another
    // column order would not serve the listings in the same way.
    EXPECT_EQ(Rows("SELECT name || ':' || sql FROM sqlite_master WHERE name IN ('idx_messages_profile_page', "
                   "'idx_messages_sender_page') ORDER BY name"),
              (std::vector<std::string>{
                  "idx_messages_profile_page:CREATE INDEX idx_messages_profile_page ON messages (profile, created_at, id)",
                  "idx_messages_sender_page:CREATE INDEX idx_messages_sender_page ON messages (sender, created_at, id)"}));
    EXPECT_EQ(One("SELECT COUNT(*) FROM messages"), "5");
    // Drops what was recorded while the store was opened and migrated, so that only the two
    // listings below supply statements for the plans.
    scans.Clear();
    auto inbox = store.ListInboxMessages(ctx_, InboxFilter{.profile = "alpha.bot"});
    ASSERT_TRUE(inbox.has_value()) << inbox.error().Message();
    std::vector<std::string> ids;
    for (const auto& e : *inbox) ids.push_back(e.id);
    // Oldest first: the old message of January 1, then rows 0 and 2 of January 2 and 4. Rows 1 and
    // 3 belong to beta.bot and are left out.
    EXPECT_EQ(ids, (std::vector<std::string>{kMsg, "msg_oldhistoryoldhistory000", "msg_oldhistoryoldhistory002"}));
    auto sent = store.ListSentMessages(ctx_, "s.bot", 0, "");
    ASSERT_TRUE(sent.has_value()) << sent.error().Message();
    // The old message and the four added rows, whatever their profile: they share the sender
    // "@s.bot", which the listing finds when given "s.bot".
    EXPECT_EQ(sent->size(), 5u);
    std::vector<std::string> plans;
    for (const std::string& sql : scans.Statements()) {
      // Keeps the listing queries and asks SQLite for the first row of each plan. The expected
      // list has one entry per listing in call order, so an extra or missing query fails as well
      // as a full table scan.
      if (sql.starts_with("SELECT m.id")) plans.push_back(testing::QueryPlan(path_, sql).front());
    }
    EXPECT_EQ(plans, (std::vector<std::string>{"SEARCH m USING INDEX idx_messages_profile_page (profile=?)",
                                               "SEARCH m USING INDEX idx_messages_sender_page (sender=?)"}));
    ExpectOldMessageIntact(store);
  }
}

// Upgrades the last version before the current one, whose new table of homes is filled from the
// bindings already stored.
TEST_F(MigrateTest, PreviousVersionFillsCodexHomes) {
  Build(8);
  // b1 and b2 share a home, so they must merge into one row: first seen is the earlier creation,
  // 2020-01-01 from b2, and last seen the later update, 2020-02-01 from b1.
  Binding("b1", "a.bot", "/codex/one", "active", "2020-01-02", "2020-02-01");
  Binding("b2", "b.bot", "/codex/one", "stopped", "2020-01-01", "2020-01-15");
  Binding("b3", "c.bot", "/codex/two", "active", "2021-01-01", "2021-03-01");
  ExecRaw("INSERT INTO codex_listen_control (id, admission_generation, updated_at) VALUES (1, 'gen_a', 'x')");
  // The read-only open refuses an older store and leaves it alone.
  auto ro = OpenExistingStoreReadOnlyFile(ctx_, path_);
  ASSERT_FALSE(ro.has_value());
  EXPECT_EQ(ro.error().Message(),
            "pellmor bus sqlite history schema 8 needs migration before read-only inspection (current 9)");
  // Still 8 after the refused read-only open, so asking for the version does not migrate either.
  EXPECT_EQ(*StoreSchemaVersionAtPath(ctx_, paths_), 8);

  Store store = OpenOrDie();
  ExpectOldMessageIntact(store);
  EXPECT_EQ(Rows("SELECT codex_home, first_seen_at, last_seen_at FROM codex_listen_homes ORDER BY codex_home"),
            (std::vector<std::string>{"/codex/one|2020-01-01|2020-02-01", "/codex/two|2021-01-01|2021-03-01"}));
  // Version 8 bindings are left as they are.
  EXPECT_EQ(One("SELECT group_concat(state) FROM codex_listen_bindings"), "active,stopped,active");
}

// Version 6 did not record what a running listener needs to be matched again, so an active binding
// must be restarted, while a stopped one stays as it was.
TEST_F(MigrateTest, VersionSixResetsCodexStateOfTheOlderProgram) {
  Build(6);
  Binding("b1", "a.bot", "/codex", "active", "c", "u");
  Binding("b2", "b.bot", "/codex", "stopped", "c", "u");
  ExecRaw("INSERT INTO codex_listen_control (id, admission_generation, draining, updated_at) VALUES "
          "(1, 'gen_a', 1, 'x')");
  Store store = OpenOrDie();
  EXPECT_EQ(Rows("SELECT binding_id, state, last_error_code FROM codex_listen_bindings ORDER BY binding_id"),
            (std::vector<std::string>{"b1|restart_required|CODEX_CHANGED", "b2|stopped|"}));
  EXPECT_EQ(One("SELECT last_error_message FROM codex_listen_bindings WHERE binding_id = 'b1'"),
            "native Codex trust generations were not recorded by schema v6; resume and re-arm native Codex "
            "listening");
  // The drain survives without an owner: pid 0, retained for repair and ready to be taken over.
  EXPECT_EQ(Rows("SELECT draining, retain_for_repair, repair_takeover_ready, drain_owner_pid, "
                 "manual_repair_generation FROM codex_listen_control"),
            std::vector<std::string>{"1|1|1|0|"});
}

// A column's presence, not the version number alone, decides here: the steps must skip columns
// that exist, and a drain that already has an owner recorded must not be reset.
TEST_F(MigrateTest, VersionSixWithDrainColumnsKeepsItsDrain) {
  Build(6);
  // An in-between version 6 that already had the drain columns (and one of
  // the binding columns).
  ExecRaw("ALTER TABLE codex_listen_bindings ADD COLUMN codex_generation TEXT NOT NULL DEFAULT ''");
  for (const char* col : {"drain_owner_pid INTEGER NOT NULL DEFAULT 0", "drain_owner_identity TEXT NOT NULL DEFAULT ''",
                          "startup_reset_generation TEXT NOT NULL DEFAULT ''",
                          "startup_reset_version TEXT NOT NULL DEFAULT ''",
                          "retain_for_repair INTEGER NOT NULL DEFAULT 0",
                          "repair_takeover_ready INTEGER NOT NULL DEFAULT 0"}) {
    ExecRaw(std::string("ALTER TABLE codex_listen_control ADD COLUMN ") + col);
  }
  // Owner 42 and "start:7" must come through unchanged with both repair flags at 0, where the
  // plain version 6 store above ends with 1, 1 and pid 0.
  ExecRaw("INSERT INTO codex_listen_control (id, admission_generation, draining, drain_owner_pid, "
          "drain_owner_identity, updated_at) VALUES (1, 'gen_a', 1, 42, 'start:7', 'x')");
  Store store = OpenOrDie();
  EXPECT_EQ(Rows("SELECT draining, retain_for_repair, repair_takeover_ready, drain_owner_pid, drain_owner_identity "
                 "FROM codex_listen_control"),
            std::vector<std::string>{"1|0|0|42|start:7"});
}

TEST_F(MigrateTest, AFailedStepLeavesTheStoreAtItsOldVersion) {
  Build(1);
  // A column that step 2 to 3 adds exists already: that step fails, and the
  // step before it is undone with it.
  ExecRaw("ALTER TABLE outbox ADD COLUMN sender_bot_id TEXT NOT NULL DEFAULT ''");
  auto open = OpenStoreFile(ctx_, path_);
  ASSERT_FALSE(open.has_value());
  EXPECT_NE(open.error().Message().find("duplicate column name: sender_bot_id"), std::string::npos)
      << open.error().Message();
  // SQLite keeps user_version in the database header, so a rollback restores it together with the
  // tables.
  EXPECT_EQ(One("PRAGMA user_version"), "1");
  // The host column comes from the step that had already succeeded, so its absence shows that the
  // rollback covers the whole chain and not just the failing step.
  EXPECT_EQ(One("SELECT COUNT(*) FROM pragma_table_info('transient_runtimes') WHERE name = 'host'"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'codex_%'"), "0");
}

TEST_F(MigrateTest, LiveDrainMigration) {
  // The generation's form is checked before the file is looked at, which is why this error comes
  // first although no store exists yet.
  EXPECT_EQ(MigrateStoreForLiveCodexDrainAtPath(ctx_, "gen_x", paths_).Message(),
            "invalid live native Codex drain generation");
  // A missing file counts as schema 0. The call refuses it and must not create it, as the next
  // check confirms.
  EXPECT_EQ(MigrateStoreForLiveCodexDrainAtPath(ctx_, kGen, paths_).Message(),
            "live native Codex drain schema 0 cannot be migrated to 9");
  EXPECT_FALSE(Exists("user/.pellmor-io/bus/history.sqlite"));
  Build(8);
  ExecRaw("INSERT INTO codex_listen_control (id, admission_generation, draining, drain_owner_pid, "
          "manual_repair_generation, updated_at) VALUES (1, ?, 1, 77, 'gen_m', 'x')",
          {kGen});
  // Well formed but not the generation that holds the drain, so the call gets past the form check
  // and fails as a conflict. The version and the missing homes table then show that nothing of the
  // migration was kept.
  base::Error moved = MigrateStoreForLiveCodexDrainAtPath(ctx_, "gen_othergenerationother", paths_);
  EXPECT_TRUE(base::Is(moved, ErrCodexListenBindingConflict)) << moved.Message();
  EXPECT_EQ(One("PRAGMA user_version"), "8");
  EXPECT_EQ(One("SELECT COUNT(*) FROM sqlite_master WHERE name = 'codex_listen_homes'"), "0");

  ASSERT_FALSE(MigrateStoreForLiveCodexDrainAtPath(ctx_, kGen, paths_));
  EXPECT_EQ(One("PRAGMA user_version"), "9");
  // Owner 77 and manual repair generation "gen_m" are cleared and both repair flags set, so the
  // drain no longer belongs to the daemon and waits for a repair to take it over.
  EXPECT_EQ(Rows("SELECT draining, retain_for_repair, repair_takeover_ready, drain_owner_pid, "
                 "manual_repair_generation FROM codex_listen_control"),
            std::vector<std::string>{"1|1|1|0|"});
  // The call cannot be repeated: once the store is at the current version, even the right
  // generation is refused.
  EXPECT_EQ(MigrateStoreForLiveCodexDrainAtPath(ctx_, kGen, paths_).Message(),
            "live native Codex drain schema 9 cannot be migrated to 9");
}

TEST_F(MigrateTest, OfflineDrainMigration) {
  // Makes identities predictable: pid 4242 gets "start:4242", the value stored in the drain row
  // below, and pid 100 gets "start:100".
  base::ScopedOverride identity(ProcessBirthIdentity,
                                [](pid_t pid) -> base::Result<std::string> { return "start:" + std::to_string(pid); });
  bool foreign_alive = true;
  // Captures foreign_alive by reference, so that changing the variable later in the test lets the
  // drain's owner die.
  base::ScopedOverride alive(CodexLifecycleProcessAlive, [&](pid_t, const std::string&) { return foreign_alive; });
  EXPECT_FAILS_WITH(MigrateStoreForOfflineCodexDrainAtPath(ctx_, 0, At(0), paths_),
            "invalid offline native Codex drain owner");
  Build(7);
  Binding("b1", "a.bot", "/codex", "active", "c", "u");
  Binding("b2", "b.bot", "/codex", "active", "c", "u");
  // The two phases that matter to an offline drain: work not yet accepted, which can be abandoned
  // and tried again, and work already admitted, which blocks the drain.
  Attempt("att_pre", "b1", "pre_accept");
  Attempt("att_busy", "b2", "content_admitted");
  ExecRaw("INSERT INTO codex_listen_control (id, admission_generation, draining, drain_owner_pid, "
          "drain_owner_identity, updated_at) VALUES (1, 'gen_a', 1, 4242, 'start:4242', 'x')");

  // A living foreign owner holds the drain: nothing changes.
  auto held = MigrateStoreForOfflineCodexDrainAtPath(ctx_, 100, At(0), paths_);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().Message(), "native Codex notification admission is already drained");
  EXPECT_EQ(One("PRAGMA user_version"), "7");
  // The attempt must not be abandoned when the drain is refused, since its owner may still be
  // working on it.
  EXPECT_EQ(One("SELECT phase FROM codex_listen_attempts WHERE attempt_id = 'att_pre'"), "pre_accept");

  // The owner is gone, but another binding's work is in flight.
  foreign_alive = false;
  auto busy = MigrateStoreForOfflineCodexDrainAtPath(ctx_, 100, At(0), paths_);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().Message(), "native Codex notification work is in flight");
  EXPECT_EQ(One("PRAGMA user_version"), "7");

  // With the admitted attempt finished, only att_pre is left open, and that one does not stand in
  // the way.
  ExecRaw("UPDATE codex_listen_attempts SET phase = 'completed' WHERE attempt_id = 'att_busy'");
  auto done = MigrateStoreForOfflineCodexDrainAtPath(ctx_, 100, At(0), paths_);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_TRUE(done->retained_for_repair);
  EXPECT_TRUE(done->generation.starts_with("gen_"));
  EXPECT_EQ(One("PRAGMA user_version"), "9");
  // The new generation replaces gen_a and process 100 replaces 4242. Takeover stays at 0, unlike
  // after the live migration, because this drain has a living owner.
  EXPECT_EQ(Rows("SELECT admission_generation, draining, retain_for_repair, repair_takeover_ready, drain_owner_pid, "
                 "drain_owner_identity, updated_at FROM codex_listen_control"),
            std::vector<std::string>{done->generation + "|1|1|0|100|start:100|" + BusTime(At(0))});
  EXPECT_EQ(Rows("SELECT attempt_id, phase, evidence_code FROM codex_listen_attempts ORDER BY attempt_id"),
            (std::vector<std::string>{"att_busy|completed|", "att_pre|abandoned|offline_drain_pre_accept_safe_retry"}));
  // Both bindings are released, the one whose attempt was completed and the one whose attempt was
  // abandoned.
  EXPECT_EQ(One("SELECT COUNT(*) FROM codex_listen_bindings WHERE current_attempt_id <> ''"), "0");
  EXPECT_FAILS_WITH(MigrateStoreForOfflineCodexDrainAtPath(ctx_, 100, At(0), paths_),
            "offline native Codex drain schema 9 cannot be migrated to 9");

  // The store is at version 9 by now, yet the error is about the identity: the owner is identified
  // before the schema is checked, and an empty identity is refused like a failed read.
  base::ScopedOverride no_identity(ProcessBirthIdentity, [](pid_t) -> base::Result<std::string> { return ""; });
  EXPECT_FAILS_WITH(MigrateStoreForOfflineCodexDrainAtPath(ctx_, 100, At(0), paths_),
            "identify offline native Codex drain owner: empty process birth identity");
}

TEST_F(MigrateTest, OrphanedAndHandOffDrainsAreAdoptedAfterMigration) {
  // No file exists yet, and the answer is "not found" rather than an error.
  EXPECT_FALSE(LegacyOrphanedControlledCodexListenDrainVersionAtPath(ctx_, paths_)->found);
  Build(8);
  // The reset generation equals the admission generation, which ties the controlled start to this
  // drain. The spaces around the version are there for the comparison below.
  ExecRaw("INSERT INTO codex_listen_control (id, admission_generation, draining, retain_for_repair, "
          "startup_reset_generation, startup_reset_version, updated_at) VALUES (1, ?, 1, 1, ?, ' 1.2.3 ', 'x')",
          {kGen, kGen});
  auto legacy = LegacyOrphanedControlledCodexListenDrainVersionAtPath(ctx_, paths_);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_TRUE(legacy->found);
  EXPECT_EQ(legacy->version, " 1.2.3 ");

  int adopted = 0;
  // Stands in for the adoption step and checks what reaches it. The caller passes " 1.2.3" further
  // down and "1.2.3" must arrive here, so the requested version is trimmed on the way.
  base::ScopedOverride adopt(AdoptOrphanedControlledCodexListenDrain,
                             [&](const std::string& version, pid_t pid, Time, const std::string& path)
                                 -> base::Result<AdoptedCodexDrain> {
                               ++adopted;
                               EXPECT_EQ(version, "1.2.3");
                               EXPECT_EQ(pid, 55);
                               EXPECT_EQ(path, paths_.History);
                               return AdoptedCodexDrain{kGen, true, true};
                             });
  EXPECT_FAILS_WITH(MigrateAndAdoptOrphanedControlledCodexListenDrainAtPath(ctx_, "", 55, At(0), paths_),
            "controlled repair version and owner are required");
  // The stored version is compared as stored: " 1.2.3 " differs from "1.2.3".
  auto other = MigrateAndAdoptOrphanedControlledCodexListenDrainAtPath(ctx_, "1.2.3", 55, At(0), paths_);
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), ErrCodexAdmissionDrained));
  EXPECT_EQ(One("PRAGMA user_version"), "8");
  ExecRaw("UPDATE codex_listen_control SET startup_reset_version = '1.2.3'");
  auto result = MigrateAndAdoptOrphanedControlledCodexListenDrainAtPath(ctx_, " 1.2.3", 55, At(0), paths_);
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_TRUE(result->adopted);
  // The call with no version and the one with a differing version failed before the adoption step,
  // so it ran once.
  EXPECT_EQ(adopted, 1);
  EXPECT_EQ(One("PRAGMA user_version"), "9");
  // A version 9 store has nothing to adopt.
  EXPECT_FALSE(MigrateAndAdoptOrphanedControlledCodexListenDrainAtPath(ctx_, "1.2.3", 55, At(0), paths_)->adopted);
  EXPECT_FALSE(LegacyOrphanedControlledCodexListenDrainVersionAtPath(ctx_, paths_)->found);
}

TEST_F(MigrateTest, HandOffDrainOfVersionSeven) {
  Build(7);
  ExecRaw("INSERT INTO codex_listen_control (id, admission_generation, draining, retain_for_repair, "
          "startup_reset_generation, startup_reset_version, updated_at) VALUES (1, ?, 1, 1, ?, '2.0.0', 'x')",
          {kGen, kGen});
  // Answers true only if generation, parent, owner and version all arrive in their places, so
  // swapped pids would make the successful call below fail.
  base::ScopedOverride adopt(AdoptControlledCodexListenDrain,
                             [&](const std::string& generation, pid_t parent, pid_t owner, const std::string& version,
                                 Time, const std::string&) -> base::Result<bool> {
                               return generation == kGen && parent == 10 && owner == 11 && version == "2.0.0";
                             });
  EXPECT_EQ(MigrateAndAdoptControlledCodexListenDrainAtPath(ctx_, kGen, 0, 11, "2.0.0", At(0), paths_)
                .error()
                .Message(),
            "controlled legacy handoff generation, owners, and version are required");
  // Another generation is answered with false and no error, whereas the right generation with
  // another version, tried next, fails as drained admission. Neither migrates the store.
  EXPECT_FALSE(*MigrateAndAdoptControlledCodexListenDrainAtPath(ctx_, "gen_notthedraingeneration", 10, 11, "2.0.0",
                                                                 At(0), paths_));
  EXPECT_FAILS_AS(MigrateAndAdoptControlledCodexListenDrainAtPath(ctx_, kGen, 10, 11, "3.0.0", At(0), paths_),
                  ErrCodexAdmissionDrained);
  EXPECT_EQ(One("PRAGMA user_version"), "7");
  EXPECT_TRUE(*MigrateAndAdoptControlledCodexListenDrainAtPath(ctx_, kGen, 10, 11, "2.0.0", At(0), paths_));
  EXPECT_EQ(One("PRAGMA user_version"), "9");
  // A migrated drain row keeps its fields apart from the new columns.
  EXPECT_EQ(Rows("SELECT draining, retain_for_repair, startup_reset_version, manual_repair_generation "
                 "FROM codex_listen_control"),
            std::vector<std::string>{"1|1|2.0.0|"});
}

TEST(ProcessIdentityTest, BirthIdentityAndLiveness) {
  auto mine = ProcessBirthIdentity(::getpid());
  ASSERT_TRUE(mine.has_value()) << mine.error().Message();
  // The kernel ends this file with a newline, which must be trimmed before the text can stand
  // inside the identity.
  std::string boot(base::TrimSpace(*base::ReadFile("/proc/sys/kernel/random/boot_id")));
  EXPECT_TRUE(mine->starts_with("linux:" + boot + ":")) << *mine;
  // The part after the last colon is the process start time. A pid that is used again after the
  // boot gets another start time, so the identity tells the two processes apart.
  EXPECT_EQ(mine->substr(mine->rfind(':') + 1), std::to_string(*detail::readProcStatStartTime(::getpid())));
  EXPECT_EQ(*ProcessBirthIdentity(::getpid()), *mine);
  EXPECT_TRUE(CodexLifecycleProcessAlive(::getpid(), *mine));
  // With no recorded identity there is nothing to compare, and a running pid is enough.
  EXPECT_TRUE(CodexLifecycleProcessAlive(::getpid(), ""));
  // The pid runs but the identity differs, so the process that was recorded counts as gone.
  EXPECT_FALSE(CodexLifecycleProcessAlive(::getpid(), "start:1"));
  {
    // An identity that cannot be read counts as alive.
    base::ScopedOverride unreadable(ProcessBirthIdentity, [](pid_t) -> base::Result<std::string> {
      return std::unexpected(base::Error::New("unreadable"));
    });
    // The recorded identity does not match this process either, so the answer is true only because
    // the current one cannot be read. A drain is thus not taken from an owner whose state is
    // unknown.
    EXPECT_TRUE(CodexLifecycleProcessAlive(::getpid(), "linux:other:1"));
  }
  // A child that has exited and been reaped is gone.
  pid_t child = ::fork();
  // _exit skips the exit handlers and stream buffers that the child copied from the test process.
  if (child == 0) ::_exit(0);
  int status = 0;
  // The wait reaps the child. Until then it would remain as a zombie that still holds its pid.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(CodexLifecycleProcessAlive(child, ""));
  // Pid 0 is the value of a drain without an owner, and it must not count as a living process.
  EXPECT_FALSE(CodexLifecycleProcessAlive(0, ""));
}

}  // namespace
}  // namespace pellmorbus
