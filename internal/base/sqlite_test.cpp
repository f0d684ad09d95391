#include "internal/base/sqlite.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "internal/base/temp_dir_test_fixture.h"
#include "internal/testing/result.h"

namespace base::sqlite {
namespace {

class SqliteTest : public base::testing::TempDirTest {
 protected:
  SqliteTest() : TempDirTest("sqlite_test_") {}
  // The base runs first because path_ is built from dir_.
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = dir_ + "/db.sqlite";
  }

  Database OpenOrDie(OpenOptions options = {}) {
    auto db = Database::Open(path_, options);
    EXPECT_TRUE(db.has_value()) << db.error().Message();
    return std::move(*db);
  }

  std::string path_;
};

TEST_F(SqliteTest, TypedBindsRoundTrip) {
  Database db = OpenOrDie();
  // The columns have no declared type, so SQLite applies no conversion and each value keeps the
  // storage class it was bound with.
  ASSERT_FALSE(db.ExecScript("CREATE TABLE t (a, b, c, d, e)"));
  // The length is explicit because the second byte is NUL: built from the bare literal, the string
  // would end after "a".
  const std::string blob("a\0b\xff", 4);
  // Pasted into the SQL, this text would close the string and drop the table. Finding the row by
  // it below shows that it travels as data.
  const std::string text = "x'); DROP TABLE t; --";
  auto n = db.Exec("INSERT INTO t (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)",
                   {text, Blob{blob}, std::numeric_limits<int64_t>::min(), 2.5, std::nullopt});
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(*n, 1);

  auto st = db.Query("SELECT a, b, c, d, e FROM t WHERE a = ?", {text});
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto row = st->Step();
  // Two checks in one: has_value() says the step did not fail, and the inner bool says a row is
  // there.
  ASSERT_TRUE(row.has_value() && *row);
  EXPECT_EQ(st->ColumnType(0), Type::kText);
  EXPECT_EQ(st->Text(0), text);
  EXPECT_EQ(st->ColumnType(1), Type::kBlob);
  EXPECT_EQ(st->BlobBytes(1), blob);
  EXPECT_EQ(st->Int64(2), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(st->Double(3), 2.5);
  EXPECT_TRUE(st->IsNull(4));
  EXPECT_EQ(st->OptionalText(4), std::nullopt);
  EXPECT_EQ(st->ColumnName(2), "c");
  // Only one row matches, so this step succeeds and gives false, the end of the rows.
  row = st->Step();
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(*row);

  // Optional texts bind as NULL or text.
  std::optional<std::string> none;
  std::optional<std::string> some = "v";
  ASSERT_TRUE(db.Exec("INSERT INTO t (a, e) VALUES (?, ?)", {none, some}).has_value());
  auto count = db.Query("SELECT COUNT(*) FROM t WHERE a IS NULL AND e = 'v'");
  ASSERT_TRUE(count.has_value());
  ASSERT_TRUE(*count->Step());
  EXPECT_EQ(count->Int64(0), 1);
}

TEST_F(SqliteTest, ConstraintErrorsAreMatchableAndCarryExtendedCode) {
  Database db = OpenOrDie();
  ASSERT_FALSE(db.ExecScript("CREATE TABLE t (id TEXT PRIMARY KEY, v TEXT NOT NULL)"));
  ASSERT_TRUE(db.Exec("INSERT INTO t (id, v) VALUES (?, ?)", {"a", "1"}).has_value());

  auto dup = db.Exec("INSERT INTO t (id, v) VALUES (?, ?)", {"a", "2"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(Is(dup.error(), ErrConstraint));
  EXPECT_FALSE(Is(dup.error(), ErrBusy));
  // SQLite keeps the primary code in the low byte of the extended one:
  // SQLITE_CONSTRAINT_PRIMARYKEY is 1555, and 1555 & 255 is 19, SQLITE_CONSTRAINT.
  EXPECT_EQ(PrimaryCode(dup.error()), SQLITE_CONSTRAINT);
  EXPECT_EQ(ExtendedCode(dup.error()), SQLITE_CONSTRAINT_PRIMARYKEY);
  // SQLite words a duplicate primary key as a UNIQUE failure, so only the extended code tells the
  // two apart.
  EXPECT_NE(dup.error().Message().find("UNIQUE constraint failed: t.id"), std::string::npos)
      << dup.error().Message();

  // The id "b" is new, so NOT NULL is the only constraint this row can break; nullptr binds as
  // NULL.
  auto null = db.Exec("INSERT INTO t (id, v) VALUES (?, ?)", {"b", nullptr});
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(ExtendedCode(null.error()), SQLITE_CONSTRAINT_NOTNULL);

  // A syntax error surfaces when the statement is prepared, before any step, and carries the
  // generic SQLITE_ERROR.
  auto syntax = db.Prepare("SELEC 1");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(PrimaryCode(syntax.error()), SQLITE_ERROR);
  EXPECT_FALSE(Is(syntax.error(), ErrConstraint));
}

TEST_F(SqliteTest, TransactionGuardRollsBackUnlessCommitted) {
  Database db = OpenOrDie();
  ASSERT_FALSE(db.ExecScript("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = Transaction::Begin(db);
    ASSERT_TRUE(tx.has_value());
    EXPECT_TRUE(db.InTransaction());
    ASSERT_TRUE(db.Exec("INSERT INTO t (v) VALUES (?)", {1}).has_value());
    // Leaves scope without Commit.
  }
  EXPECT_FALSE(db.InTransaction());
  {
    // A deferred transaction takes no write lock at BEGIN; the insert below acquires it.
    auto tx = Transaction::Begin(db, Transaction::Mode::kDeferred);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.Exec("INSERT INTO t (v) VALUES (?)", {2}).has_value());
    ASSERT_FALSE(tx->Commit());
    EXPECT_FALSE(tx->active());
    EXPECT_FALSE(tx->Rollback());  // nothing left to roll back
  }
  auto st = db.Query("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(*st->Step());
  // Had the first block's insert survived, the list would hold 1 as well as 2.
  EXPECT_EQ(st->Text(0), "2");
}

// The write generation moves with every write of the connection itself,
// whatever it wrote, and with every rollback; reads and other connections'
// writes leave it alone.
TEST_F(SqliteTest, WriteGenerationMovesWithOwnWritesOnly) {
  Database db = OpenOrDie();
  Database other = OpenOrDie();
  ASSERT_FALSE(db.ExecScript("CREATE TABLE t (v INTEGER)"));
  struct Step {
    const char* what;
    std::function<void()> run;
    bool moves;
  };
  // The lambda holds a reference to the connection and runs later, so the connection must outlive
  // the table of steps. A failing ASSERT inside it leaves only the lambda, and the loop still
  // compares the generations.
  auto exec = [](Database& on, const char* sql) { return [&on, sql] { ASSERT_FALSE(on.ExecScript(sql)) << sql; }; };
  // The order matters: the temporary row needs the temporary table made before it, and the other
  // connection can write because each earlier transaction has ended.
  const Step steps[] = {
      {"insert", exec(db, "INSERT INTO t VALUES (1)"), true},
      {"select", exec(db, "SELECT * FROM t"), false},
      {"read transaction", exec(db, "BEGIN; SELECT * FROM t; COMMIT"), false},
      {"data_version", [&] { ASSERT_TRUE(db.PragmaInt("data_version").has_value()); }, false},
      {"user_version", exec(db, "PRAGMA user_version = 3"), true},
      {"schema", exec(db, "CREATE INDEX t_v ON t (v)"), true},
      {"temporary table", exec(db, "CREATE TEMP TABLE x (v INTEGER)"), true},
      {"temporary row", exec(db, "INSERT INTO temp.x VALUES (1)"), true},
      {"update in a transaction", exec(db, "BEGIN; UPDATE t SET v = 2; COMMIT"), true},
      {"rolled back", exec(db, "BEGIN; DELETE FROM t; ROLLBACK"), true},
      {"another connection's write", exec(other, "INSERT INTO t VALUES (5)"), false},
      {"read after it", exec(db, "SELECT * FROM t"), false},
  };
  for (const auto& step : steps) {
    const uint64_t before = db.WriteGeneration();
    step.run();
    // Only whether the number changed is compared, not by how much.
    EXPECT_EQ(db.WriteGeneration() != before, step.moves) << step.what;
  }
  // The guard's rollback of a transaction left without Commit moves it too.
  uint64_t before = 0;
  {
    auto tx = Transaction::Begin(db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.Exec("INSERT INTO t (v) VALUES (?)", {7}).has_value());
    // Read after the insert but before the scope ends, so the rollback alone accounts for the
    // change checked below.
    before = db.WriteGeneration();
  }
  EXPECT_NE(db.WriteGeneration(), before);
}

TEST_F(SqliteTest, BusyTimeoutGivesMatchableBusyError) {
  Database a = OpenOrDie();
  // Under WAL a writer and readers can work side by side, which the read further down relies on.
  ASSERT_FALSE(a.SetPragma("journal_mode", "WAL"));
  ASSERT_FALSE(a.ExecScript("CREATE TABLE t (v INTEGER)"));
  // A short timeout keeps the test quick; the default would wait five seconds for the lock.
  Database b = OpenOrDie({.busy_timeout = std::chrono::milliseconds(20)});

  // The default mode is immediate, so a holds the write lock from here on, even though it writes
  // nothing.
  auto hold = Transaction::Begin(a);
  ASSERT_TRUE(hold.has_value());
  auto blocked = Transaction::Begin(b);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(Is(blocked.error(), ErrBusy));
  EXPECT_EQ(PrimaryCode(blocked.error()), SQLITE_BUSY);
  // Readers are not blocked by the writer under WAL.
  auto read = b.Query("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->Step().has_value());
  ASSERT_FALSE(hold->Commit());
  // The commit freed the lock. The temporary transaction is rolled back at the end of the
  // statement.
  EXPECT_TRUE(Transaction::Begin(b).has_value());
}

// A connection told to keep its -wal writes none of its pages back into the
// database file, not even past the automatic checkpoint's size or when it
// closes; what it committed stays readable from the -wal. Without it the
// close writes them back and removes the -wal.
TEST_F(SqliteTest, KeepWalOnCloseLeavesTheDatabaseFileAsItIs) {
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "checkpointed");
    // Both rounds use the same path, so leftovers of the first must go, -wal and -shm included.
    // Removing a file that is not there is no error.
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + "-wal");
    std::filesystem::remove(path_ + "-shm");
    Database db = OpenOrDie();
    ASSERT_FALSE(db.SetPragma("journal_mode", "WAL"));
    ASSERT_FALSE(db.ExecScript("CREATE TABLE t (v BLOB)"));
    // Moves the new table into the database file and empties the -wal, so the bytes taken next are
    // a settled base and the inserts alone are what could change them.
    ASSERT_TRUE(db.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    const std::string before = bytes(path_);
    if (keep) {
      ASSERT_FALSE(db.KeepWalOnClose());
    }
    // More pages than the automatic checkpoint lets the -wal hold.
    for (int i = 0; i < 1200; ++i) {
      // Each insert commits by itself and adds at least one frame, so 1200 of them pass the
      // automatic checkpoint's 1000.
      ASSERT_TRUE(db.Exec("INSERT INTO t (v) VALUES (zeroblob(4000))"));
    }
    // The comparison must come after the close, since closing the last connection is what normally
    // writes the -wal back and deletes it.
    ASSERT_FALSE(db.Close());
    EXPECT_EQ(bytes(path_) == before, keep);
    EXPECT_EQ(std::filesystem::exists(path_ + "-wal"), keep);
    Database again = OpenOrDie();
    auto rows = again.Query("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(rows.has_value()) << rows.error().Message();
    // value_or(false) makes a failed step and a missing row fail alike.
    ASSERT_TRUE(rows->Step().value_or(false));
    EXPECT_EQ(rows->Int64(0), 1200);
  }
}

TEST_F(SqliteTest, OpenModes) {
  // Without create a missing file is an error, and nothing is created.
  auto missing = Database::Open(path_, {.create = false});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(PrimaryCode(missing.error()), SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(path_));

  {
    Database db = OpenOrDie();
    ASSERT_FALSE(db.ExecScript("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7);"));
  }

  Database ro = OpenOrDie({.read_only = true});
  auto write = ro.Exec("INSERT INTO t (v) VALUES (?)", {1});
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(Is(write.error(), ErrReadOnly));

  // URI form: percent-escaped path and mode=ro.
  std::string uri = "file://" + dir_ + "/d%62.sqlite?mode=ro";
  // In the URI, %62 is hexadecimal for "b", so d%62.sqlite names the db.sqlite filled above. The
  // options leave read_only unset; mode=ro alone makes the connection read-only.
  auto byuri = Database::Open(uri, {.uri = true});
  ASSERT_TRUE(byuri.has_value()) << byuri.error().Message();
  auto st = byuri->Query("SELECT v FROM t");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Int64(0), 7);
  EXPECT_FAILS_AS(byuri->Exec("DELETE FROM t"), ErrReadOnly);
}

TEST_F(SqliteTest, PragmasRefuseAnythingButPlainValues) {
  Database db = OpenOrDie();
  ASSERT_FALSE(db.SetPragma("user_version", 9));
  auto v = db.PragmaInt("user_version");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 9);
  ASSERT_FALSE(db.SetPragma("journal_mode", "WAL"));
  auto mode = db.PragmaText("journal_mode");
  ASSERT_TRUE(mode.has_value());
  // SQLite reports the mode in lower case, however it was set.
  EXPECT_EQ(*mode, "wal");
  ASSERT_FALSE(db.SetPragma("foreign_keys", "ON"));
  EXPECT_EQ(*db.PragmaInt("foreign_keys"), 1);
  // A schema prefix is accepted in the name: the dot does not count as a stray character.
  ASSERT_FALSE(db.SetPragma("main.synchronous", "NORMAL"));

  // Refused in turn for a second statement, quotes, emptiness, a space, and a word that starts
  // like a number but is no integer. EXPECT_TRUE here expects an error.
  for (std::string_view bad : {"1; DROP TABLE x", "'x'", "", "a b", "9e9"}) {
    EXPECT_TRUE(db.SetPragma("user_version", bad)) << bad;
  }
  EXPECT_TRUE(db.SetPragma("user_version; DROP", "1"));
  EXPECT_FALSE(db.PragmaInt("x y").has_value());
}

TEST_F(SqliteTest, PrepareAndBindRefuseMisuse) {
  Database db = OpenOrDie();
  // One call prepares one statement: a second one is refused, while a trailing semicolon and
  // blanks are accepted.
  EXPECT_FALSE(db.Prepare("SELECT 1; SELECT 2").has_value());
  EXPECT_TRUE(db.Prepare("SELECT 1;  ").has_value());
  // The argument count must match the parameters exactly; one too few and one too many both fail.
  EXPECT_FALSE(db.Query("SELECT ?", {}).has_value());
  EXPECT_FALSE(db.Query("SELECT 1", {1}).has_value());

  // A default-constructed Database has no connection and answers ErrClosed, just as one closed
  // explicitly does.
  Database closed;
  EXPECT_TRUE(Is(closed.ExecScript("SELECT 1"), ErrClosed));
  Database open = OpenOrDie();
  EXPECT_FALSE(open.Close());
  EXPECT_FAILS_AS(open.Exec("SELECT 1"), ErrClosed);
}

TEST_F(SqliteTest, StatementResetRunsAgain) {
  Database db = OpenOrDie();
  ASSERT_FALSE(db.ExecScript("CREATE TABLE t (v INTEGER)"));
  auto ins = db.Prepare("INSERT INTO t (v) VALUES (?)");
  ASSERT_TRUE(ins.has_value());
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(ins->Bind(1, i));
    ASSERT_FALSE(ins->Run());
    // SQLite takes new bindings only on a reset statement, so this must precede the next round's
    // Bind.
    ASSERT_FALSE(ins->Reset());
  }
  EXPECT_EQ(db.LastInsertRowID(), 3);
  auto st = db.Query("SELECT SUM(v) FROM t");
  ASSERT_TRUE(*st->Step());
  // The rows hold 0, 1 and 2, which add up to 3.
  EXPECT_EQ(st->Int64(0), 3);
}

}  // namespace
}  // namespace base::sqlite

namespace base::sqlite {
namespace {

TEST_F(SqliteTest, CachedStatementsAreReusedSafely) {
  Database db = OpenOrDie();
  ASSERT_FALSE(db.ExecScript("CREATE TABLE t (v INTEGER)"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db.Exec("INSERT INTO t (v) VALUES (?)", {i}).has_value());
  // The same text in use twice at once: each use has its own statement.
  auto a = db.Query("SELECT v FROM t WHERE v >= ? ORDER BY v", {3});
  auto b = db.Query("SELECT v FROM t WHERE v >= ? ORDER BY v", {1});
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(*a->Step());
  ASSERT_TRUE(*b->Step());
  // Different first rows show that neither query disturbed the other's binding or position.
  EXPECT_EQ(a->Int64(0), 3);
  EXPECT_EQ(b->Int64(0), 1);
  // A statement given back half-read is reset with its bindings cleared.
  a = Statement();
  auto c = db.Query("SELECT v FROM t WHERE v >= ? ORDER BY v", {4});
  ASSERT_TRUE(*c->Step());
  EXPECT_EQ(c->Int64(0), 4);
  // The statement taken back from the cache is not lent to a second user
  // while the first still reads it.
  auto d = db.Query("SELECT v FROM t WHERE v >= ? ORDER BY v", {0});
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(*d->Step());
  EXPECT_EQ(d->Int64(0), 0);
  // Row 4 was the only match for c, so its next step ends the rows, even though d has stepped the
  // same text in between.
  EXPECT_FALSE(*c->Step());
  *d = Statement();
  *b = Statement();
  // Each round's statement is given back when the round ends, so the next round can take it up
  // with a new value; the first row must follow that value.
  for (int v : {2, 3}) {
    auto again = db.Query("SELECT v FROM t WHERE v >= ? ORDER BY v", {v});
    ASSERT_TRUE(again.has_value() && *again->Step());
    EXPECT_EQ(again->Int64(0), v);
  }
  // A statement may outlive its database's close; it is finalized when it
  // goes, and the connection only then.
  ASSERT_FALSE(db.Close());
  EXPECT_FALSE(db.Query("SELECT 1").has_value());
  *c = Statement();
}

}  // namespace
}  // namespace base::sqlite
