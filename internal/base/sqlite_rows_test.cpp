/*
 * Checks that ReadRows gathers rows in query order and that a failed step or a refused row fails
 * the whole read. One table of three rows serves the queries, which filter or transform it to
 * reach each outcome. One scan gives plain rows and the other a Result, so both branches of
 * ReadRows run.
 */
#include "internal/base/sqlite_rows.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/temp_dir_test_fixture.h"

namespace base::sqlite {
namespace {

class SqliteRowsTest : public base::testing::TempDirTest {
 protected:
  SqliteRowsTest() : TempDirTest("sqlite_rows_test_") {}
};

TEST_F(SqliteRowsTest, EveryRowInOrderAndAFailedStepFailsTheRead) {
  auto db = Database::Open(dir_ + "/db.sqlite");
  ASSERT_TRUE(db) << db.error().Message();
  // Rows go in as 2, 1, 3, so a list in key order comes from ORDER BY, not from insertion. An
  // Error is true when something failed, hence ASSERT_FALSE.
  ASSERT_FALSE(db->ExecScript("CREATE TABLE t (k INTEGER, v INTEGER);"
                              "INSERT INTO t VALUES (2, 20), (1, 10), (3, -9223372036854775808);"));
  auto pair = [](const Statement& s) { return std::pair(s.Int64(0), s.Int64(1)); };

  auto st = db->Query("SELECT k, v FROM t WHERE k < 3 ORDER BY k");
  ASSERT_TRUE(st) << st.error().Message();
  auto rows = ReadRows(*st, pair);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(*rows, (std::vector<std::pair<int64_t, int64_t>>{{1, 10}, {2, 20}}));

  // No k exceeds 9: the first Step gives false, and the read succeeds with an empty list.
  auto none = db->Query("SELECT k, v FROM t WHERE k > 9");
  ASSERT_TRUE(none) << none.error().Message();
  auto empty = ReadRows(*none, pair);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  // A scan that gives a Result: its rows, or its first error.
  auto checked = [](const Statement& s) -> Result<int64_t> {
    if (s.Int64(0) == 2) return std::unexpected(Error::New("row two refused"));
    return s.Int64(1);
  };
  auto some = db->Query("SELECT k, v FROM t WHERE k <> 2 ORDER BY k");
  ASSERT_TRUE(some) << some.error().Message();
  auto values = ReadRows(*some, checked);
  ASSERT_TRUE(values) << values.error().Message();
  // Written as a subtraction because 9223372036854775808 does not fit int64_t before the minus
  // applies.
  EXPECT_EQ(*values, (std::vector<int64_t>{10, -9223372036854775807 - 1}));
  auto all = db->Query("SELECT k, v FROM t ORDER BY k");
  ASSERT_TRUE(all) << all.error().Message();
  // Row 1 is accepted before row 2 is refused; the caller gets the error alone, without the row
  // already collected.
  auto refused = ReadRows(*all, checked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "row two refused");

  // abs() of the smallest integer fails on the third row's step.
  auto bad = db->Query("SELECT k, abs(v) FROM t ORDER BY k");
  ASSERT_TRUE(bad) << bad.error().Message();
  auto failed = ReadRows(*bad, pair);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("integer overflow"), std::string::npos) << failed.error().Message();
}

}  // namespace
}  // namespace base::sqlite
