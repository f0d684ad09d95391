// Native Codex rows left by a daemon that went away, and what the next real
// daemon (`bus run`) makes of them: the store is prepared through a
// connection of the test's own, then read back the same way.
#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/program_test_fixture.h"
#include "internal/base/sqlite.h"
#include "internal/pellmorbus/store/codex_test_records.h"
#include "internal/testing/daemon_process.h"
#include "internal/testing/program.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using Outcome = pellmorbus::testing::ProgramOutcome;
using pellmorbus::CodexListenBinding;
using pellmorbus::testing::CodexTestAttempt;
using pellmorbus::testing::CodexTestBinding;

// Prepares rows in the daemon's SQLite store before the daemon runs, starts the real program on
// them, and checks the result both through direct SQL and through the program's own commands.
// OpenStore writes well-formed fixtures through the store's interface, while Rows opens a separate
// connection for each query and flattens the result to strings that compare in one step. Both work
// on the file under home_, so InitHome has to come first and fixtures have to be complete before
// StartDaemon.
class CodexStartupProgramTest : public PellmorProgramTest {
 protected:
  std::string StorePath() { return home_ + "/bus/history.sqlite"; }

  // The caller owns the returned store and closes it before the daemon starts. A failed open
  // aborts the whole test program, because a helper that returns a value cannot use ASSERT and
  // there is no Store to hand back.
  pellmorbus::Store OpenStore() {
    auto s = pellmorbus::OpenStoreFile(ctx_, StorePath());
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) std::abort();
    return std::move(*s);
  }

  // Each row of a query, its columns joined by "|".
  std::vector<std::string> Rows(const std::string& sql, base::sqlite::Args args = {}) {
    std::vector<std::string> out;
    // With create off, a missing store is reported as an error instead of being replaced by a new
    // empty database.
    auto db = base::sqlite::Database::Open(StorePath(), {.create = false});
    EXPECT_TRUE(db) << db.error().Message();
    if (!db) return out;
    auto st = db->Query(sql, args);
    EXPECT_TRUE(st) << st.error().Message();
    while (st) {
      auto row = st->Step();
      // A failed step and the end of the rows both end the loop, so a read error shows up as
      // missing rows in the caller's comparison.
      if (!row || !*row) break;
      std::string line;
      // Empty columns keep their place: the values "active", "", "" and "" give "active|||".
      for (int i = 0; i < st->ColumnCount(); ++i) line += (i ? "|" : "") + st->Text(i);
      out.push_back(line);
    }
    return out;
  }

  base::Context ctx_ = base::Background();
};

TEST_F(CodexStartupProgramTest, StartupRecoversEveryPhaseLeftInFlight) {
  ASSERT_NO_FATAL_FAILURE(InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}}));
  struct Case {
    std::string phase;  // "" for an attempt row that is gone
    // Holds phase|evidence_code; empty means that no attempt row may exist at all.
    std::string attempt_after;
    std::string binding_after;  // state|current attempt|code|message; CUR is the attempt id
  };
  const std::string uncertain = "error|CUR|NEEDS_ATTENTION|native Codex delivery outcome is uncertain after daemon restart";
  const std::string lost =
      "error|CUR|NEEDS_ATTENTION|notification lease expired or was revoked while Codex was handling it; inspect the "
      "thread before re-arming";
  // The position in this table numbers the fixtures: case 3 becomes sess_3, handle acme.p103,
  // attempt op_c3 and a thread id ending in 0103.
  const std::vector<Case> cases = {
      {"pre_accept", "abandoned|startup_pre_accept_safe_retry", "active|||"},
      {"submitting", "uncertain|startup_outcome_uncertain", uncertain},
      {"accepted", "accepted|", "active|CUR||"},
      {"content_admitted", "uncertain|startup_outcome_uncertain", uncertain},
      {"output_started", "uncertain|startup_outcome_uncertain", uncertain},
      // Codex holds the content: the attempt stays current and its lease
      // keeper renews at once; these fixtures have no message to renew, so
      // the keeper finds the lease lost and fences.
      {"output_complete", "uncertain|lease_renew_failed", lost},
      {"effect_seen", "uncertain|lease_renew_failed", lost},
      {"completed", "completed|", "active|||"},
      {"abandoned", "abandoned|", "active|||"},
      {"uncertain", "uncertain|", "error|CUR|NEEDS_ATTENTION|native Codex delivery outcome needs inspection"},
      {"", "", "error|CUR|NEEDS_ATTENTION|native Codex attempt metadata is missing or invalid"},
  };
  {
    pellmorbus::Store store = OpenStore();
    // Every case gets a binding and an attempt of its own, so one daemon start covers the whole
    // table and no outcome can affect another.
    for (size_t i = 0; i < cases.size(); i++) {
      char thread[64];
      std::snprintf(thread, sizeof thread, "0190b6f8-7c1d-7a2e-9f00-0000000001%02zu", i);
      CodexListenBinding b = CodexTestBinding("sess_" + std::to_string(i), "acme.p" + std::to_string(100 + i), thread);
      ASSERT_FALSE(store.PutCodexListenBinding(ctx_, b));
      ASSERT_FALSE(store.PutCodexListenAttempt(ctx_, b, CodexTestAttempt(b, "op_c" + std::to_string(i))));
    }
    // Closing explicitly lets the test assert that the close succeeded before a second connection
    // edits the same file.
    ASSERT_FALSE(store.Close());
  }
  {
    auto db = base::sqlite::Database::Open(StorePath(), {.create = false});
    ASSERT_TRUE(db) << db.error().Message();
    // The setting belongs to this connection alone. With enforcement off, deleting an attempt
    // neither fails on a reference to it nor cascades to other rows.
    ASSERT_TRUE(db->Exec("PRAGMA foreign_keys = OFF"));
    for (size_t i = 0; i < cases.size(); i++) {
      const std::string id = "op_c" + std::to_string(i);
      if (cases[i].phase.empty()) {
        ASSERT_TRUE(db->Exec("DELETE FROM codex_listen_attempts WHERE attempt_id = ?", {id}));
      } else {
        ASSERT_TRUE(db->Exec("UPDATE codex_listen_attempts SET phase = ? WHERE attempt_id = ?", {cases[i].phase, id}));
      }
    }
  }

  StartDaemon();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].phase.empty() ? "missing attempt" : cases[i].phase);
    const std::string id = "op_c" + std::to_string(i);
    std::string want = cases[i].binding_after;
    // For case 1, "error|CUR|..." becomes "error|op_c1|..."; expectations without the marker stay
    // as they are.
    if (auto pos = want.find("CUR"); pos != std::string::npos) want.replace(pos, 3, id);
    // A keeper's outcome comes after start-up, in the daemon's own time.
    if (cases[i].binding_after == lost) {
      // Only the two keeper cases are polled. The others are read once below, so their recovery
      // must be stored by the time StartDaemon returns.
      EXPECT_TRUE(pellmorbus::testing::WaitUntil([&] {
        return Rows("SELECT state, current_attempt_id, last_error_code, last_error_message FROM "
                    "codex_listen_bindings WHERE binding_id = ?",
                    {"sess_" + std::to_string(i)}) == std::vector<std::string>{want};
      }));
    }
    EXPECT_EQ(Rows("SELECT state, current_attempt_id, last_error_code, last_error_message FROM codex_listen_bindings "
                   "WHERE binding_id = ?",
                   {"sess_" + std::to_string(i)}),
              std::vector<std::string>{want});
    const std::vector<std::string> attempt =
        Rows("SELECT phase, evidence_code FROM codex_listen_attempts WHERE attempt_id = ?", {id});
    // A deleted attempt must yield no rows, which differs from one row with an empty evidence
    // code, such as "completed|".
    EXPECT_EQ(attempt, cases[i].attempt_after.empty() ? std::vector<std::string>{}
                                                      : std::vector<std::string>{cases[i].attempt_after});
  }
  // The daemon is up and serving.
  EXPECT_EQ(Run({"bus", "health"}).code, 0);
}

TEST_F(CodexStartupProgramTest, ListenClaimRefusesAHandleBoundToACodexThread) {
  ASSERT_NO_FATAL_FAILURE(InitHome({{.handle = "acme.alpha", .bot_name = "alpha"},
                                    {.handle = "acme.beta", .bot_name = "beta"}}));
  {
    pellmorbus::Store store = OpenStore();
    // The fixture's default binding has to carry the handle acme.alpha, since the refusal below
    // depends on it.
    ASSERT_FALSE(store.PutCodexListenBinding(ctx_, CodexTestBinding()));
    ASSERT_FALSE(store.Close());
  }
  StartDaemon();
  Outcome refused = Run({"listen", "claim", "acme.alpha", "--session", "sess-a"});
  EXPECT_EQ(refused.code, 1);
  // The refusal is checked in both forms: the JSON code on standard output and the readable line
  // with the suggested command on standard error.
  EXPECT_EQ(refused.Out()["error"]["code"], "MANAGED_HANDLE") << refused.out;
  EXPECT_NE(refused.err.find("MANAGED_HANDLE: handle acme.alpha is daemon-managed; use " +
                             DaemonCommand("run acme.alpha") + "\n"),
            std::string::npos)
      << refused.err;
  // An unbound handle beside it is claimed as usual.
  Outcome claimed = Run({"listen", "claim", "acme.beta", "--session", "sess-b"});
  ASSERT_EQ(claimed.code, 0) << claimed.err;
  EXPECT_EQ(claimed.Out()["result"]["claimed_by"], "sess-b");
}

}  // namespace
}  // namespace pellmor::cmd
