#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <fmt/format.h>

#include "internal/base/base_seams.h"
#include "internal/base/dir.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/protocol/registry.h"
#include "internal/pellmorbus/store/codex_admission.h"
#include "internal/pellmorbus/store/store_test_fixture.h"
#include "internal/testing/result.h"

namespace pellmorbus {
namespace {

using testing::At;
using testing::HomeStoreTest;
using testing::StoreTest;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "<popen failed>";
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(StoreTest, FreshStoreHasTheWholeSchema) {
  ASSERT_FALSE(Exists("user/.pellmor-io"));
  Store store = OpenOrDie();
  EXPECT_EQ(Perm("user/.pellmor-io/bus"), 0700u);
  EXPECT_EQ(Perm("user/.pellmor-io/bus/history.sqlite"), 0600u);
  EXPECT_EQ(*store.SchemaVersion(ctx_), 9);

  EXPECT_EQ(Rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"codex_listen_attempts", "codex_listen_bindings", "codex_listen_control",
                                      "codex_listen_homes", "events", "message_recipients", "messages", "outbox",
                                      "released_transient_runtimes", "sessions", "transient_runtimes"}));
  EXPECT_EQ(Rows("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
                 "ORDER BY name"),
            (std::vector<std::string>{"idx_codex_listen_attempts_binding_phase|codex_listen_attempts",
                                      "idx_message_recipients_bot_identity|message_recipients",
                                      "idx_message_recipients_claimed|message_recipients",
                                      "idx_message_recipients_open|message_recipients",
                                      "idx_messages_bot_identity|messages",
                                      "idx_messages_profile_page|messages",
                                      "idx_messages_sender_page|messages",
                                      "idx_outbox_sender_bot_identity|outbox",
                                      "idx_sessions_bot_identity|sessions",
                                      "idx_transient_runtimes_bot_identity|transient_runtimes",
                                      "idx_transient_runtimes_profile_role|transient_runtimes"}));
  auto control = Rows("SELECT id, admission_generation, draining FROM codex_listen_control");
  ASSERT_EQ(control.size(), 1u);
  EXPECT_TRUE(control[0].starts_with("1|gen_")) << control[0];
  EXPECT_TRUE(control[0].ends_with("|0")) << control[0];
  // Column order of a new store is the creation order.
  EXPECT_EQ(Rows("SELECT name FROM pragma_table_info('message_recipients')").size(), 13u);
  EXPECT_EQ(Rows("SELECT name FROM pragma_table_info('messages')").front(), "id");

  ASSERT_FALSE(store.Close());
  // The file checked from outside with the sqlite3 shell, when it is there.
  if (Shell("command -v sqlite3").empty()) GTEST_SKIP() << "no sqlite3 shell";
  EXPECT_EQ(Shell("sqlite3 '" + path_ + "' 'PRAGMA journal_mode; PRAGMA user_version;'"), "wal\n9\n");
}

TEST_F(StoreTest, ReopeningChangesNothing) {
  {
    Store store = OpenOrDie();
  }
  const std::string before = One("SELECT admission_generation || '|' || updated_at FROM codex_listen_control");
  Store again = OpenOrDie();
  EXPECT_EQ(One("SELECT admission_generation || '|' || updated_at FROM codex_listen_control"), before);
  auto existing = OpenExistingStoreFile(ctx_, path_);
  ASSERT_TRUE(existing.has_value()) << existing.error().Message();
  auto ro = OpenExistingStoreReadOnlyFile(ctx_, path_);
  ASSERT_TRUE(ro.has_value()) << ro.error().Message();
  EXPECT_EQ(*ro->SchemaVersion(ctx_), 9);
  EXPECT_EQ(*StoreSchemaVersionOfFile(ctx_, path_), 9);
}

TEST_F(StoreTest, NewerStoreIsRefusedAndLeftAlone) {
  ASSERT_EQ(::mkdir(P("user/.pellmor-io").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(P("user/.pellmor-io/bus").c_str(), 0700), 0);
  ExecRaw("PRAGMA user_version = 10");
  auto open = OpenStoreFile(ctx_, path_);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().Message(), "pellmor bus sqlite schema version 10 is newer than supported version 9");
  auto existing = OpenExistingStoreFile(ctx_, path_);
  ASSERT_FALSE(existing.has_value());
  EXPECT_EQ(existing.error().Message(), "pellmor bus sqlite schema version 10 is newer than supported version 9");
  auto ro = OpenExistingStoreReadOnlyFile(ctx_, path_);
  ASSERT_FALSE(ro.has_value());
  EXPECT_EQ(ro.error().Message(),
            "pellmor bus sqlite history schema 10 needs migration before read-only inspection (current 9)");
  EXPECT_EQ(One("PRAGMA user_version"), "10");
  EXPECT_EQ(One("SELECT COUNT(*) FROM sqlite_master"), "0");
  EXPECT_EQ(*StoreSchemaVersionOfFile(ctx_, path_), 10);
}

TEST_F(StoreTest, MissingAndUninitialisedFiles) {
  auto v = StoreSchemaVersionOfFile(ctx_, path_);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 0);
  EXPECT_FALSE(Exists("user/.pellmor-io/bus"));
  EXPECT_FAILS_AS(OpenExistingStoreFile(ctx_, path_), ErrStoreNotInitialized);
  EXPECT_FAILS_AS(OpenExistingStoreReadOnlyFile(ctx_, path_), ErrStoreNotInitialized);
  EXPECT_FALSE(Exists("user/.pellmor-io/bus/history.sqlite"));

  // A version-0 file (what the native Codex initialiser leaves: its own tables
  // and a control row) is refused by the existing-store opens and completed
  // by OpenStore, keeping the control row.
  ASSERT_EQ(::mkdir(P("user/.pellmor-io").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(P("user/.pellmor-io/bus").c_str(), 0700), 0);
  for (const auto& stmt : StoreSchemaStatements()) {
    if (stmt.find("codex_listen_") != std::string::npos) ExecRaw(stmt);
  }
  ExecRaw("INSERT INTO codex_listen_control (id, admission_generation, draining, updated_at) "
          "VALUES (1, 'gen_keepkeepkeepkeepkeep', 1, 'x')");
  auto existing = OpenExistingStoreFile(ctx_, path_);
  ASSERT_FALSE(existing.has_value());
  EXPECT_EQ(existing.error().Message(), "pellmor bus sqlite history is not initialized");
  Store store = OpenOrDie();
  EXPECT_EQ(*store.SchemaVersion(ctx_), 9);
  EXPECT_EQ(One("SELECT admission_generation || draining || updated_at FROM codex_listen_control"),
            "gen_keepkeepkeepkeepkeep1x");
  EXPECT_EQ(One("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), "11");
}

// A store file that cannot be opened or read at all (not a database, a
// malformed one) is told from a store that opens but refuses (a newer schema)
// and from one that is only busy; the read-only check of the home's store
// says the same of the file and makes nothing beside it.
TEST_F(HomeStoreTest, AStoreFileThatCannotBeOpenedIsToldFromOtherFailures) {
  auto files = [&] {
    std::string out;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      out += Exists("user/.pellmor-io/bus/history.sqlite" + std::string(suffix)) ? "1" : "0";
    }
    return out;
  };
  // Open in another connection, with its -wal and -shm beside it.
  const std::string open = files();
  EXPECT_FALSE(UnreadableStoreError(ctx_, paths_));
  EXPECT_EQ(files(), open);
  ASSERT_FALSE(store_->Close());
  store_.reset();
  {
    auto holder = base::sqlite::Database::Open(path_, {.create = false});
    ASSERT_TRUE(holder) << holder.error().Message();
    ASSERT_TRUE(holder->Exec("PRAGMA journal_mode = DELETE"));
    ASSERT_TRUE(holder->Exec("BEGIN EXCLUSIVE"));
    auto other = base::sqlite::Database::Open(path_, {.create = false, .busy_timeout = std::chrono::milliseconds(0)});
    ASSERT_TRUE(other) << other.error().Message();
    auto busy = other->PragmaInt("user_version");
    ASSERT_FALSE(busy);
    EXPECT_TRUE(base::Is(busy.error(), base::sqlite::ErrBusy)) << busy.error().Message();
    EXPECT_FALSE(StoreFileUnreadable(busy.error()));
  }
  ExecRaw("PRAGMA user_version = 10");
  auto newer = OpenStoreFile(ctx_, path_);
  ASSERT_FALSE(newer);
  EXPECT_FALSE(StoreFileUnreadable(newer.error())) << newer.error().Message();
  EXPECT_FALSE(UnreadableStoreError(ctx_, paths_));

  struct Damage {
    const char* name;
    int64_t at;  // where junk overwrites the file
  };
  for (const Damage& d : {Damage{"not a database", 0}, Damage{"malformed", 100}}) {
    SCOPED_TRACE(d.name);
    ASSERT_FALSE(base::RemoveAll(path_));
    store_.emplace(OpenOrDie());
    ASSERT_FALSE(store_->Close());
    store_.reset();
    {
      auto fd = base::Open(path_, O_WRONLY, 0);
      ASSERT_TRUE(fd) << fd.error().Message();
      ASSERT_EQ(::pwrite(fd->get(), std::string(4000, 'z').data(), 4000, d.at), 4000);
    }
    const std::string before = *base::ReadFile(path_);
    const std::string around = files();
    auto opened = OpenStoreFile(ctx_, path_);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(StoreFileUnreadable(opened.error())) << opened.error().Message();
    base::Error told = UnreadableStoreError(ctx_, paths_);
    EXPECT_TRUE(told && StoreFileUnreadable(told)) << told.Message();
    EXPECT_EQ(*base::ReadFile(path_), before);
    EXPECT_EQ(files(), around);
  }
  ASSERT_FALSE(base::RemoveAll(path_));
  EXPECT_FALSE(UnreadableStoreError(ctx_, paths_)) << "a missing store is made at first use";
  EXPECT_FALSE(Exists("user/.pellmor-io/bus/history.sqlite"));
}

// A named pipe or a socket in the store's place is a damaged store, told at
// once: nothing opens it (a read-only open of a pipe waits for a writer),
// and no look or barrier waits on it or makes a file beside it.
TEST_F(HomeStoreTest, AStorePathThatIsNoRegularFileIsDamagedAndNeverWaitedOn) {
  ASSERT_FALSE(store_->Close());
  store_.reset();
  ASSERT_FALSE(base::RemoveAll(path_));
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  base::Error told = UnreadableStoreError(ctx_, paths_);
  EXPECT_TRUE(told && StoreFileUnreadable(told)) << told.Message();
  EXPECT_EQ(told.Message(), path_ + " is a named pipe, not a regular file");
  auto state = CodexListenDrainStateAtPath(ctx_, paths_);
  ASSERT_FALSE(state);
  EXPECT_TRUE(StoreFileUnreadable(state.error())) << state.error().Message();
  auto lease = BeginCodexListenDrainAtPathWithOwnerState(ctx_, ::getpid(), At(1), paths_);
  ASSERT_FALSE(lease);
  EXPECT_TRUE(StoreFileUnreadable(lease.error())) << lease.error().Message();
  auto opened = OpenStoreFile(ctx_, path_);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(StoreFileUnreadable(opened.error())) << opened.error().Message();
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(Exists("user/.pellmor-io/bus/history.sqlite" + std::string(suffix))) << suffix;
  }
}

// The barrier a daemon opens on its own store never makes one: a store
// moved from under it, or a file no store was made in, is not initialized.
TEST_F(HomeStoreTest, TheDaemonsBarrierMakesNoStore) {
  ASSERT_FALSE(store_->Close());
  store_.reset();
  ASSERT_FALSE(base::RemoveAll(path_));
  auto files = [&] {
    std::string out;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      out += Exists("user/.pellmor-io/bus/history.sqlite" + std::string(suffix)) ? "1" : "0";
    }
    return out;
  };
  auto lease = BeginCodexListenDrainOnStoreAtPath(ctx_, ::getpid(), At(1), paths_);
  ASSERT_FALSE(lease);
  EXPECT_TRUE(base::Is(lease.error(), ErrStoreNotInitialized)) << lease.error().Message();
  EXPECT_EQ(files(), "0000");

  // An empty file, as a start killed before the set-up leaves it.
  ASSERT_FALSE(base::WriteNewFileAndRename(path_ + ".tmp", path_, "", 0600));
  lease = BeginCodexListenDrainOnStoreAtPath(ctx_, ::getpid(), At(2), paths_);
  ASSERT_FALSE(lease);
  EXPECT_TRUE(base::Is(lease.error(), ErrStoreNotInitialized)) << lease.error().Message();
  EXPECT_EQ(base::Lstat(path_)->size, 0);
  EXPECT_EQ(files(), "1000");

  // On the store the daemon's start made, it closes admission.
  store_.emplace(OpenOrDie());
  ASSERT_FALSE(store_->Close());
  store_.reset();
  lease = BeginCodexListenDrainOnStoreAtPath(ctx_, ::getpid(), At(3), paths_);
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_TRUE(lease->Generation.starts_with("gen_"));
  EXPECT_TRUE(CodexListenDrainStateAtPath(ctx_, paths_)->Draining);
  EXPECT_EQ(files(), "1000");
}

// A store whose checkpoint stopped part-way (the disk filled up): the main
// file holds the first pages of the -wal's newer store, so that alone it is
// malformed; with its -wal it is sound. The look reads it as SQLite does,
// with its -wal, and makes no -shm beside it; the barrier's look too.
TEST_F(HomeStoreTest, AStoreSoundWithItsWalIsNotCalledDamaged) {
  ASSERT_FALSE(store_->Close());
  store_.reset();
  ASSERT_FALSE(base::RemoveAll(path_));
  const std::string main = path_, wal = path_ + "-wal";
  {
    // Every page of the store in its -wal, none checkpointed yet: the files
    // as a writer killed right after its commits leaves them.
    store_.emplace(OpenOrDie());
    auto raw = base::sqlite::Database::Open(path_, {.create = false});
    ASSERT_TRUE(raw) << raw.error().Message();
    ASSERT_TRUE(raw->Exec("PRAGMA wal_autocheckpoint = 0"));
    // Tables enough that the schema outgrows the first page.
    for (int t = 0; t < 60; ++t) {
      ASSERT_TRUE(raw->Exec(fmt::format("CREATE TABLE filler_{} (x BLOB, {})", t, std::string(200, 'y') + "_column")));
    }
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(raw->Exec("INSERT INTO filler_0 (x) VALUES (randomblob(3000))"));
    ASSERT_FALSE(base::WriteNewFileAndRename(P("main.tmp"), P("main.copy"), *base::ReadFile(main), 0600));
    ASSERT_FALSE(base::WriteNewFileAndRename(P("wal.tmp"), P("wal.copy"), *base::ReadFile(wal), 0600));
    ASSERT_FALSE(raw->Close());
    ASSERT_FALSE(store_->Close());
    store_.reset();
  }
  ASSERT_FALSE(base::RemoveAll(main));
  ASSERT_FALSE(base::RemoveAll(wal));
  ASSERT_FALSE(base::RemoveAll(path_ + "-shm"));
  std::string db = *base::ReadFile(P("main.copy"));
  const std::string log = *base::ReadFile(P("wal.copy"));
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(log[at])) << 24) | (uint32_t(uint8_t(log[at + 1])) << 16) |
           (uint32_t(uint8_t(log[at + 2])) << 8) | uint32_t(uint8_t(log[at + 3]));
  };
  const size_t page = be32(8);
  ASSERT_GT(page, 0u);
  // The checkpoint copies the newest frame of each page in page order and
  // stopped after the first.
  std::map<uint32_t, size_t> newest;
  for (size_t at = 32; at + 24 + page <= log.size(); at += 24 + page) newest[be32(at)] = at + 24;
  ASSERT_GT(newest.size(), 4u);
  for (uint32_t pgno : {1u}) {
    if (db.size() < pgno * page) db.resize(pgno * page, '\0');
    db.replace((pgno - 1) * page, page, log.substr(newest[pgno], page));
  }
  ASSERT_FALSE(base::WriteNewFileAndRename(main + ".tmp", main, db, 0600));
  ASSERT_FALSE(base::WriteNewFileAndRename(wal + ".tmp", wal, log, 0600));
  {
    // Alone, the main file is not a sound store.
    auto alone = base::sqlite::Database::Open(SqliteReadOnlyDSN(main) + "&immutable=1",
                                              {.create = false, .read_only = true, .uri = true});
    ASSERT_TRUE(alone) << alone.error().Message();
    auto count = alone->Exec("SELECT COUNT(*) FROM sqlite_master");
    ASSERT_FALSE(count) << "the main file alone reads";
    ASSERT_TRUE(StoreFileUnreadable(count.error())) << count.error().Message();
    ASSERT_FALSE(alone->Close());
  }
  const std::string before = *base::ReadFile(main);
  // The look reads the two files in a folder of its own beside them, never
  // in the system's temporary folder, and takes away what a look that was
  // killed left there.
  ASSERT_FALSE(base::MkdirAll(P("tmp"), 0700));
  SetEnv("TMPDIR", P("tmp"));
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string left = paths_.Bus + "/.history.sqlite.look-" + std::to_string(ended) + "-AbCdEf";
  ASSERT_FALSE(base::MkdirAll(left, 0700));
  ASSERT_FALSE(base::Link(main, left + "/history.sqlite"));
  EXPECT_FALSE(UnreadableStoreError(ctx_, paths_)) << UnreadableStoreError(ctx_, paths_).Message();
  EXPECT_FALSE(Exists("user/.pellmor-io/bus/.history.sqlite.look-" + std::to_string(ended) + "-AbCdEf"))
      << "what a killed look left stays";
  auto tmp = base::ReadDir(P("tmp"));
  ASSERT_TRUE(tmp);
  EXPECT_TRUE(tmp->empty()) << "the look used the system's temporary folder";
  auto bus = base::ReadDir(paths_.Bus);
  ASSERT_TRUE(bus);
  for (const auto& entry : *bus) {
    EXPECT_FALSE(entry.name.starts_with(".history.sqlite.look-")) << entry.name;
  }
  auto state = CodexListenDrainStateAtPath(ctx_, paths_);
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_FALSE(state->Draining);
  EXPECT_FALSE(Exists("user/.pellmor-io/bus/history.sqlite-shm")) << "the look made a -shm";
  EXPECT_TRUE(*base::ReadFile(main) == before) << "the look wrote the main file";
  EXPECT_TRUE(*base::ReadFile(wal) == log) << "the look wrote the -wal";
  // And the store opened as the daemon opens it has every row.
  store_.emplace(OpenOrDie());
  EXPECT_EQ(One("SELECT COUNT(*) FROM filler_0"), "40");
}

TEST(StoreTimeTest, BusTimeAndLeaseTest) {
  // 05:06:07.08 at UTC+2 is 03:06:07.08 UTC.
  auto t = ParseStoreTime("2025-03-04T05:06:07.08+02:00");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(BusTime(*t), "2025-03-04T03:06:07.080000000Z");
  EXPECT_EQ(BusTime(*t).size(), 30u);
  EXPECT_EQ(BusTime(*ParseStoreTime("1700-01-01T00:00:00Z")), "1700-01-01T00:00:00.000000000Z");
  EXPECT_EQ(BusTime(*ParseStoreTime("2261-12-31T23:59:59.999999999Z")), "2261-12-31T23:59:59.999999999Z");
  EXPECT_EQ(BusTime(*ParseStoreTime("2025-03-04T05:06:07-01:30")), "2025-03-04T06:36:07.000000000Z");
  for (std::string_view bad : {"", "2025-03-04", "2025-03-04T05:06:07", "2025-02-30T00:00:00Z",
                               "2025-03-04 05:06:07Z", "2025-03-04T05:06:07.Z", "soon"}) {
    EXPECT_FALSE(ParseStoreTime(bad).has_value()) << bad;
  }

  const Time now = At(0);
  EXPECT_TRUE(LeaseExpired(std::nullopt, now));
  EXPECT_TRUE(LeaseExpired("not a time", now));
  EXPECT_TRUE(LeaseExpired(BusTime(now), now));
  EXPECT_FALSE(LeaseExpired(BusTime(now + std::chrono::nanoseconds(1)), now));
  EXPECT_TRUE(LeaseExpired(BusTime(now - std::chrono::seconds(1)), now));
}

TEST(StoreDSNTest, ConnectionStrings) {
  EXPECT_EQ(SqliteDSN("/h/bus/history.sqlite"), "file:///h/bus/history.sqlite?_pragma=busy_timeout%3D5000");
  EXPECT_EQ(SqliteReadOnlyDSN("/h/bus/history.sqlite"),
            "file:///h/bus/history.sqlite?_pragma=busy_timeout%3D5000&mode=ro");
  EXPECT_EQ(SqliteDSN("/a b/c?d#e%f/x+y@z"), "file:///a%20b/c%3Fd%23e%25f/x+y@z?_pragma=busy_timeout%3D5000");
  EXPECT_EQ(SqliteDSN("C:/x/h.sqlite"), "file:///C:/x/h.sqlite?_pragma=busy_timeout%3D5000");
}

TEST_F(StoreTest, OpensPathsThatNeedEscaping) {
  path_ = P("odd dir?#%/bus/history.sqlite");
  Store store = OpenOrDie();
  EXPECT_TRUE(Exists("odd dir?#%/bus/history.sqlite"));
  EXPECT_EQ(*store.SchemaVersion(ctx_), 9);
}

TEST_F(StoreTest, BackfillFillsOnlyEmptyIdentityColumns) {
  Store store = OpenOrDie();
  LocalMessageInput in;
  in.from_profile = "alpha.bot";
  in.recipients = {testing::Recipient("beta.bot", "beta"), testing::Recipient("beta.bot", "beta-old")};
  in.body_content = "hi";
  in.idempotency_key = "op_backfillbackfillbackfill";
  in.created_at = At(0);
  auto sent = store.InsertLocalMessages(ctx_, in);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  const std::string first = sent->messages[0].id;
  // A row whose bot_id was already set keeps it.
  ExecRaw("UPDATE messages SET bot_id = 'kept' WHERE id = ?", {first});
  ExecRaw("INSERT INTO sessions (session_id, profile, bot_name, scope_type, scope_id, tmux_session, pane_target, "
          "generation, runtime, state, last_nudge_json, created_at, updated_at) VALUES "
          "('sess_1', 'beta.bot', 'beta-old', 't', 'i', 's', 'p', 'g', 'r', 'alive', '{}', 'c', 'u')");

  BotsByName bots;
  bots["beta"] = BotRegistryEntry{.Name = "beta", .BotAgentID = "agent-b", .Handle = "beta.bot",
                                  .SlugAliases = {"beta-old"}};
  bots["alpha"] = BotRegistryEntry{.Name = "alpha", .BotID = "bot-a", .Handle = "alpha.bot"};
  ASSERT_FALSE(store.BackfillBotIdentityColumns(ctx_, bots));
  EXPECT_EQ(Rows("SELECT bot_name, bot_id, bot_agent_id FROM messages ORDER BY bot_name"),
            (std::vector<std::string>{"beta|kept|agent-b", "beta-old||agent-b"}));
  EXPECT_EQ(Rows("SELECT bot_id, bot_agent_id FROM message_recipients ORDER BY message_id = ? DESC", {first}),
            (std::vector<std::string>{"|agent-b", "|agent-b"}));
  EXPECT_EQ(One("SELECT bot_agent_id FROM sessions"), "agent-b");
  EXPECT_EQ(One("SELECT sender_bot_id || '/' || sender_bot_agent_id FROM outbox"), "bot-a/");
  EXPECT_FALSE(store.BackfillBotIdentityColumns(ctx_, {}));

  // Each bot knows only one of its identities, so the other column stays
  // empty for good: the next start's backfill rewrites none of those rows.
  ExecRaw("CREATE TABLE rewritten (tbl TEXT)");
  for (const char* table : {"messages", "message_recipients", "sessions", "outbox"}) {
    ExecRaw(fmt::format("CREATE TRIGGER rewrite_{0} AFTER UPDATE ON {0} BEGIN INSERT INTO rewritten VALUES ('{0}'); END",
                        table));
  }
  ASSERT_FALSE(store.BackfillBotIdentityColumns(ctx_, bots));
  EXPECT_EQ(One("SELECT count(*) FROM rewritten"), "0");
}

}  // namespace
}  // namespace pellmorbus
