/*
 * These tests drive the notification wait journal through begin, attempt, completion, read,
 * set-aside and prune, and check both the answers and the files left in the test home. Time is
 * passed in as offsets from one fixed instant, so age limits are tested to the nanosecond without
 * sleeping. Crashes are played by making one named journal step fail, and damaged files by writing
 * or renaming them by hand. A base::Error is true when something failed and a base::Result is true
 * when it holds a value, so ASSERT_FALSE around a write and ASSERT_TRUE around a begin both demand
 * success.
 */
#include "internal/pellmorbus/notify/journal_wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/dir.h"
#include "internal/base/path.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/notify/journal_test_fixture.h"
#include "internal/pellmorbus/notify/journal.h"

namespace pellmorbus {
namespace {

using namespace std::chrono_literals;
using Kinds = std::vector<std::string>;

// 2031-05-07T05:21:29Z. The attempt test records one second later and expects the text to end in
// 05:21:30.000000000Z, so a change here must be carried into the literal times below.
const base::TimePoint kWaitNow = base::TimePoint{} + std::chrono::seconds(1935897689);

// Holds profile, lease TTL and holder constant, so that tests differ only in time, kinds, timeout
// and bot. Each distinct bot or canonical kind set gets its own pending file; a timeout change
// stays within the same file.
class WaitJournal : public testing::JournalHomeTest {
 protected:
  // The default kinds are unsorted and hold a duplicate on purpose: each default begin also
  // exercises the reduction to {mention, reply}.
  base::Result<CloudNotificationWaitOperation> Begin(base::TimePoint now, Kinds kinds = {"reply", "mention", "reply"},
                                                     base::Duration timeout = 30s, std::string bot = "scout") {
    return BeginCloudNotificationWaitOperationForBotAndKinds(paths_, "docs.writer", bot, timeout, 600s,
                                                             "pellmor-daemon", kinds, now);
  }
  // Only the last path element, so expected names need not know the test home.
  std::string PendingName(const std::string& bot, const Kinds& kinds) {
    return base::filepath::Base(pendingCloudNotificationWaitOperationPath(paths_, "docs.writer", bot, kinds));
  }
};

TEST_F(WaitJournal, FileNamesAndCanonicalKinds) {
  // The length 13 is 7 + 1 + 5 bytes. Without it the string would end at the NUL and the hash
  // would cover "mention" alone.
  const std::string key = base::HexEncode(base::SHA1(std::string("mention\0reply", 13)));
  struct Case {
    std::string bot;
    Kinds kinds;
    std::string name;
  } cases[] = {
      {"", {}, "docs.writer.json"},
      {"scout", {}, "docs.writer__scout.json"},
      {"scout", {"reply", "mention", "reply"}, "docs.writer__scout__k_" + key + ".json"},
      {"scout", {"mention", "reply"}, "docs.writer__scout__k_" + key + ".json"},
      {"", {"mention", "reply", "mention"}, "docs.writer__k_" + key + ".json"},
  };
  for (const auto& c : cases) EXPECT_EQ(PendingName(c.bot, c.kinds), c.name);
  EXPECT_EQ(canonicalCloudNotificationKinds({"reply", "mention", "reply"}), (Kinds{"mention", "reply"}));

  auto op = Begin(kWaitNow);
  ASSERT_TRUE(op) << op.error().Message();
  EXPECT_EQ(op->Kinds, (Kinds{"mention", "reply"}));
  auto text = base::ReadFile(pendingCloudNotificationWaitOperationPath(paths_, "docs.writer", "scout", op->Kinds));
  ASSERT_TRUE(text);
  // ordered_json keeps the keys in file order; plain nlohmann::json would sort them and the order
  // check below would prove nothing.
  auto j = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"op_id", "kind", "profile", "bot_name", "kinds", "timeout_ms",
                                            "lease_ttl_ms", "lease_holder", "attempts", "created_at",
                                            "last_attempt_at"}));
  // The key is written even while there was no attempt, unlike bot_name and kinds, which are
  // dropped when empty.
  EXPECT_EQ(j["last_attempt_at"], "");
  EXPECT_TRUE(text->ends_with("}\n"));

  // Without bot and kinds the keys are left out.
  auto bare = Begin(kWaitNow, {}, 30s, "");
  ASSERT_TRUE(bare);
  auto bareText = base::ReadFile(paths_.OpsPending + "/notification-wait/docs.writer.json");
  ASSERT_TRUE(bareText);
  // The quotes matter in the kinds search on the next line: they look for the key itself, not for
  // the letters inside some other text.
  EXPECT_EQ(bareText->find("bot_name"), std::string::npos);
  EXPECT_EQ(bareText->find("\"kinds\""), std::string::npos);
}

TEST_F(WaitJournal, ReuseRetirementAndParameterChanges) {
  auto first = Begin(kWaitNow);
  ASSERT_TRUE(first);
  // The attempt is stored in the pending file, which is how the reuse below can see a count of 1
  // although it never receives this returned copy.
  auto attempted = RecordCloudNotificationWaitOperationAttempt(paths_, *first, kWaitNow + 1s);
  ASSERT_TRUE(attempted) << attempted.error().Message();
  EXPECT_EQ(attempted->Attempts, 1);
  EXPECT_EQ(attempted->LastAttemptAt, "2031-05-07T05:21:30.000000000Z");

  // Exactly one hour old still counts as fresh, and {mention, reply} is the same request as the
  // default kinds, so the operation and its idempotency key are kept.
  auto reused = Begin(kWaitNow + 1h, {"mention", "reply"});
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->OpID, first->OpID);
  EXPECT_EQ(reused->Attempts, 1) << "attempts are kept";

  // One nanosecond past the hour retires the operation. The new one starts at zero attempts, while
  // the done record keeps the count of the old one.
  auto retired = Begin(kWaitNow + 1h + 1ns);
  ASSERT_TRUE(retired);
  EXPECT_NE(retired->OpID, first->OpID);
  EXPECT_EQ(retired->Attempts, 0);
  auto done = ReadDoneCloudNotificationWaitOperation(paths_, first->OpID);
  ASSERT_TRUE(done && *done) << "the retired operation was completed";
  EXPECT_EQ((*done)->Attempts, 1);

  // Only 1 ns after the previous begin, so age cannot be the cause: 31 s against the stored 30 s
  // is what forces the new operation.
  auto changed = Begin(kWaitNow + 1h + 2ns, {"reply", "mention"}, 31s);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->OpID, retired->OpID) << "another timeout is another operation";

  // The stale copy is no longer the pending operation.
  auto stale = RecordCloudNotificationWaitOperationAttempt(paths_, *retired, kWaitNow);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "notification wait operation mismatch");

  // Timeouts are whole milliseconds, negative ones zero.
  auto fine = Begin(kWaitNow, {}, 1900us, "");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->TimeoutMs, 1);
  auto same = Begin(kWaitNow, {}, 1ms, "");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->OpID, fine->OpID);
  auto negative = Begin(kWaitNow, {}, -5s, "");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->TimeoutMs, 0);
}

TEST_F(WaitJournal, InterruptedCompletionLeavesADoneTwin) {
  auto op = Begin(kWaitNow);
  ASSERT_TRUE(op);
  {
    // The completion writes the done record and then fails before the pending file is removed, as
    // if the process had died between the two steps. The block ends the override, so later calls
    // run undisturbed.
    base::ScopedOverride fail(CloudOperationJournalStep, [](std::string_view step) {
      return step == "wait.remove_pending" ? base::Error::New("crash") : base::Error();
    });
    EXPECT_TRUE(CompleteCloudNotificationWaitOperation(paths_, *op, kWaitNow));
  }
  // With a done record present the attempt must be refused: counting it would revive a finished
  // operation and its idempotency key. The same call also clears the leftover pending file.
  auto attempt = RecordCloudNotificationWaitOperationAttempt(paths_, *op, kWaitNow);
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error().Message(), "notification wait operation already completed");
  auto left = ReadPendingCloudNotificationWaitOperationForBotAndKinds(paths_, "docs.writer", "scout", op->Kinds);
  ASSERT_TRUE(left);
  EXPECT_FALSE(*left) << "the attempt removed the leftover";

  // A begin meeting a done twin removes it and starts anew.
  auto second = Begin(kWaitNow);
  ASSERT_TRUE(second);
  {
    base::ScopedOverride fail(CloudOperationJournalStep, [](std::string_view step) {
      return step == "wait.remove_pending" ? base::Error::New("crash") : base::Error();
    });
    EXPECT_TRUE(CompleteCloudNotificationWaitOperation(paths_, *second, kWaitNow));
  }
  // Same target, parameters and time as the second operation, which would normally mean reuse; the
  // done twin alone makes the op id differ.
  auto third = Begin(kWaitNow);
  ASSERT_TRUE(third);
  EXPECT_NE(third->OpID, second->OpID);
}

TEST_F(WaitJournal, InvalidOperationsAndFiles) {
  struct Case {
    const char* name;
    Kinds kinds;
    base::Duration ttl;
    std::string holder;
  } cases[] = {
      {"empty kind", {""}, 600s, "pellmor-daemon"},
      {"unknown kind", {"suggestion"}, 600s, "pellmor-daemon"},
      {"bad cursor", {"native_cursor:ncur_x"}, 600s, "pellmor-daemon"},
      {"short ttl", {}, 999ms, "pellmor-daemon"},
      {"long ttl", {}, 3600001ms, "pellmor-daemon"},
      {"long holder", {}, 600s, std::string(201, 'h')},
      {"two-line holder", {}, 600s, "a\nb"},
      {"secret holder", {}, 600s, "pcp_aaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  for (const auto& c : cases) {
    auto r = BeginCloudNotificationWaitOperationForBotAndKinds(paths_, "docs.writer", "", 1s, c.ttl, c.holder,
                                                               c.kinds, kWaitNow);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "invalid notification wait operation") << c.name;
  }
  // The directory may be absent or empty; either shows that validation came before the first
  // write. This must run before the valid begin further down, which does create a file.
  auto dir = base::ReadDir(paths_.OpsPending + "/notification-wait");
  EXPECT_TRUE(!dir || dir->empty()) << "nothing was written";
  // Upper-case letters are refused in the profile and, on the next line, in the bot name.
  EXPECT_FALSE(BeginCloudNotificationWaitOperationForBotAndKinds(paths_, "Docs.writer", "", 1s, 600s, "h", {}, kWaitNow));
  EXPECT_FALSE(BeginCloudNotificationWaitOperationForBotAndKinds(paths_, "docs.writer", "Scout", 1s, 600s, "h", {}, kWaitNow));
  EXPECT_TRUE(BeginCloudNotificationWaitOperationForBotAndKinds(
      paths_, "docs.writer", "", 1s, 600s, "h", {"native_codex_v1", "native_cursor:ncur_0123456789abcdef01234567"},
      kWaitNow));

  // A minimal valid record: no bot, no kinds, zero timeout, a TTL of exactly one second, and a
  // creation time with a zone offset rather than Z. The steps below change one field at a time
  // from here.
  CloudNotificationWaitOperation op{.OpID = "op_abcdefghijklmnopqrstuv", .Kind = "notification.wait",
                                    .Profile = "docs.writer", .TimeoutMs = 0, .LeaseTTLMs = 1000,
                                    .LeaseHolder = "h", .CreatedAt = "2031-05-07T05:21:29+02:00"};
  EXPECT_FALSE(validateCloudNotificationWaitOperation(op));
  op.LastAttemptAt = "2031-05-07T05:21:29Z";
  EXPECT_TRUE(validateCloudNotificationWaitOperation(op)) << "a last attempt without attempts";
  op.Attempts = 1;
  EXPECT_FALSE(validateCloudNotificationWaitOperation(op));
  // The same kinds sorted would pass. Validation refuses the order instead of repairing it.
  op.Kinds = {"reply", "mention"};
  EXPECT_TRUE(validateCloudNotificationWaitOperation(op)) << "kinds not in canonical form";

  const std::string path = pendingCloudNotificationWaitOperationPath(paths_, "docs.writer", "big", {});
  // One byte more than 64 KiB. Spaces are not a JSON document either, so the expected message
  // shows that size is judged before the content is parsed.
  ASSERT_FALSE(WritePrivateFileAtomic(path, std::string(65537, ' '), 0600));
  auto large = ReadPendingCloudNotificationWaitOperationForBotAndKinds(paths_, "docs.writer", "big", {});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().Message(), "private cloud metadata is too large");
  // A file of another target under this name.
  op.Kinds.clear();
  op.Attempts = 0;
  op.LastAttemptAt.clear();
  op.BotName = "other";
  ASSERT_FALSE(writePendingCloudNotificationWaitOperation(paths_, op, true));
  // The rename replaces the oversized file. The record still names bot "other" while its file name
  // says "big", and the reader compares the two.
  ASSERT_FALSE(base::Rename(pendingCloudNotificationWaitOperationPath(paths_, "docs.writer", "other", {}), path));
  auto other = ReadPendingCloudNotificationWaitOperationForBotAndKinds(paths_, "docs.writer", "big", {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "notification wait operation mismatch");
}

// What stops a begin goes aside, and the begin after it succeeds: the
// target's file when it is another target's record, the done record of its
// operation when that does not decode; a file that reads stays. The start's
// sweep moves only the bad files of the directory.
TEST_F(WaitJournal, UnreadableFilesAreSetAsideSoTheNextBeginSucceeds) {
  // The kinds are those of the default begin in canonical form, so this addresses the same pending
  // file as Begin for that bot.
  auto setAside = [&](const std::string& bot) {
    auto r = SetAsideUnreadableCloudNotificationWaitOperation(paths_, "docs.writer", bot, {"mention", "reply"});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<SetAsideFile>{};
  };
  auto op = Begin(kWaitNow);
  ASSERT_TRUE(op);
  EXPECT_TRUE(setAside("scout").empty());

  // The done record of the pending operation, cut short.
  const std::string done = doneCloudNotificationWaitOperationPath(paths_, op->OpID);
  // Nothing has been completed in this test yet, so the done directory may not exist.
  ASSERT_FALSE(base::MkdirAll(base::filepath::Dir(done), 0700));
  ASSERT_FALSE(WritePrivateFileAtomic(done, R"({"op_id":)", 0600));
  ASSERT_FALSE(Begin(kWaitNow));
  auto aside = setAside("scout");
  ASSERT_EQ(aside.size(), 1u);
  // Only the done record moves. The pending file reads well and stays, which is why the next begin
  // gets the same op id back.
  EXPECT_EQ(aside[0].Path, done);
  EXPECT_TRUE(IsSetAsideName(base::filepath::Base(aside[0].AsidePath))) << aside[0].AsidePath;
  auto reused = Begin(kWaitNow);
  ASSERT_TRUE(reused) << reused.error().Message();
  EXPECT_EQ(reused->OpID, op->OpID);

  // Another target's record under this target's name.
  const std::string pending = pendingCloudNotificationWaitOperationPath(paths_, "docs.writer", "scout", op->Kinds);
  // This takes the file away from "scout" and gives "other" a well-formed record whose bot name is
  // wrong.
  ASSERT_FALSE(base::Rename(pending, pendingCloudNotificationWaitOperationPath(paths_, "docs.writer", "other", op->Kinds)));
  auto otherOp = Begin(kWaitNow, {"reply", "mention"}, 30s, "other");
  ASSERT_FALSE(otherOp);
  aside = setAside("other");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].Reason, "notification wait operation mismatch");
  otherOp = Begin(kWaitNow, {"reply", "mention"}, 30s, "other");
  ASSERT_TRUE(otherOp) << otherOp.error().Message();
  EXPECT_NE(otherOp->OpID, op->OpID);

  // At start: the cut file goes, the good one and what is not a record stay.
  auto good = Begin(kWaitNow, {}, 30s, "good");
  ASSERT_TRUE(good);
  const std::string cut = pendingCloudNotificationWaitOperationPath(paths_, "docs.writer", "cut", {});
  ASSERT_FALSE(WritePrivateFileAtomic(cut, R"({"op_id":"op_)", 0600));
  const std::string dir = base::filepath::Dir(cut);
  // Its content is as broken as the cut file's, so it is the name that keeps the sweep away from
  // it. An unfinished temporary file is not a record.
  ASSERT_FALSE(WritePrivateFileAtomic(dir + "/.docs.writer__cut.json.12.tmp", "{", 0600));
  auto swept = SetAsideUnreadablePendingCloudNotificationWaitOperations(paths_);
  ASSERT_TRUE(swept) << swept.error().Message();
  // The count also covers the file of "other" made above, which reads and must stay.
  ASSERT_EQ(swept->size(), 1u);
  EXPECT_EQ((*swept)[0].Path, cut);
  EXPECT_TRUE(base::Lstat(pendingCloudNotificationWaitOperationPath(paths_, "docs.writer", "good", {})));
  EXPECT_TRUE(base::Lstat(dir + "/.docs.writer__cut.json.12.tmp"));
  swept = SetAsideUnreadablePendingCloudNotificationWaitOperations(paths_);
  ASSERT_TRUE(swept);
  EXPECT_TRUE(swept->empty()) << "a set-aside name is no record";
}

TEST_F(WaitJournal, PruningDropsOldDoneRecords) {
  // Created one hour and completed one second beyond the retention period, so both times are past
  // the limit when pruning runs at kWaitNow.
  auto old = Begin(kWaitNow - kDoneCloudOperationRetention - 1h);
  ASSERT_TRUE(old);
  ASSERT_FALSE(CompleteCloudNotificationWaitOperation(paths_, *old, kWaitNow - kDoneCloudOperationRetention - 1s));
  auto fresh = Begin(kWaitNow);
  ASSERT_TRUE(fresh);
  ASSERT_FALSE(CompleteCloudNotificationWaitOperation(paths_, *fresh, kWaitNow));
  auto pruned = PruneDoneCloudOperations(paths_, kWaitNow);
  ASSERT_TRUE(pruned) << pruned.error().Message();
  EXPECT_EQ(pruned->wait, 1);
  auto gone = ReadDoneCloudNotificationWaitOperation(paths_, old->OpID);
  // A pruned record reads as success with an empty optional, not as an error.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto kept = ReadDoneCloudNotificationWaitOperation(paths_, fresh->OpID);
  ASSERT_TRUE(kept && *kept);
}

}  // namespace
}  // namespace pellmorbus
